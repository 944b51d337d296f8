#include "settings/FolderLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>

#include "settings/FileError.h"
#include "support/ChildProcess.h"
#include "support/TempAppDir.h"

namespace {

/// flock(1) on the folder's lock file, without waiting: the exit status (0 when it got it).
int TryLockFromAnotherProgram(const TempAppDir& app)
{
    const std::string command = "flock -n '" + app.Path(kFolderLockFileName) + "' true";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Takes the folder's lock in a forked child: 0 when it got it, 1 when refused with the
/// message that names the folder, 2 for any other outcome.
int TryLockInChild(const TempAppDir& app)
{
    return RunInChild([&] {
        try {
            const FolderLock lock(app.Paths());
            return 0;
        }
        catch (const FileError& e) {
            return std::string(e.what()) == FolderBusyMessage(app.Root()) ? 1 : 2;
        }
    });
}

}  // namespace

// Held by one holder or by several nested in one process, the folder is refused to every other
// process until the last holder ends.
TEST(FolderLock, OtherProcessesAreRefusedWhileItIsHeld)
{
    TempAppDir app;
    EXPECT_EQ(TryLockFromAnotherProgram(app), 0);
    {
        std::optional<FolderLock> outer(app.Paths());
        EXPECT_EQ(TryLockFromAnotherProgram(app), 1);
        EXPECT_EQ(TryLockInChild(app), 1);
        {
            const FolderLock nested(app.Paths());  // the marking at the end of a run
            EXPECT_EQ(TryLockInChild(app), 1);
        }
        EXPECT_EQ(TryLockFromAnotherProgram(app), 1);
        outer.reset();
        EXPECT_EQ(TryLockInChild(app), 0);
        EXPECT_EQ(TryLockFromAnotherProgram(app), 0);
    }
    // Another folder is another lock.
    TempAppDir second;
    const FolderLock first(app.Paths());
    EXPECT_EQ(TryLockInChild(second), 0);
    EXPECT_EQ(TryLockInChild(app), 1);
}

// Held by another process, the folder is refused at once, with the folder's name.
TEST(FolderLock, HeldByAnotherProcessIsRefusedAtOnceNamingTheFolder)
{
    TempAppDir app;
    EXPECT_NE(FolderBusyMessage(app.Root()).find(app.Root()), std::string::npos);
    const int status = RunInChild([&] {
        const FolderLock lock(app.Paths());
        // flock(1), a third process, is refused while this child holds the folder.
        const std::string command = "flock -n '" + app.Path(kFolderLockFileName) + "' true";
        const int inner = std::system(command.c_str());
        return WIFEXITED(inner) && WEXITSTATUS(inner) == 1 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TryLockInChild(app), 0);  // the child's lock ended with it
}

TEST(FolderLock, AMissingFolderGivesAFileError)
{
    TempAppDir app;
    AppPaths missing{app.Path("no/such/folder/")};
    try {
        const FolderLock lock(missing);
        ADD_FAILURE() << "no error";
    }
    catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(missing.File(kFolderLockFileName)), std::string::npos) << e.what();
    }
}
