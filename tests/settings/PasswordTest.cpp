// The database password is read from the environment once and then leaves it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "settings/AppPaths.h"
#include "support/ChildProcess.h"
#include "support/TempAppDir.h"

namespace {

/// What a child started now sees as VELMORA_PASSWORD ("<unset>" when it has none).
std::string PasswordSeenByAChild()
{
    // The shell prints <unset> only for a variable that does not exist; an empty one prints
    // nothing. That lets the test tell a removed variable from an emptied one. The environment is
    // copied at the moment of the call.
    ChildStreams streams;
    streams.outputPipe = true;
    ChildProcess child;
    try {
        child =
            SpawnChild({"/bin/sh", "-c", "printf %s \"${VELMORA_PASSWORD-<unset>}\""}, CurrentEnvironment(), streams);
    }
    catch (const std::runtime_error&) {
        // Matches none of the expected texts, so a child that cannot start shows up as a failed
        // comparison.
        return "<no child>";
    }
    std::string out;
    char buffer[256];
    // Reads until the child's end of the pipe is closed, and only then waits for it: WaitFor
    // closes the pipe, and output not yet read would be lost.
    for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    WaitFor(child);
    return out;
}

}  // namespace

TEST(Password, IsTakenFromTheEnvironmentOnceAndNoChildInheritsIt)
{
    ::setenv("VELMORA_PASSWORD", "s3cret-for-the-test", 1);
    // ASSERT because the rest depends on it: if the child could not see a variable that is set, a
    // later <unset> would prove nothing.
    ASSERT_EQ(PasswordSeenByAChild(), "s3cret-for-the-test");  // the check itself sees it

    EXPECT_EQ(TakePasswordFromEnvironment(), std::optional<std::string>("s3cret-for-the-test"));
    EXPECT_EQ(std::getenv("VELMORA_PASSWORD"), nullptr);
    EXPECT_EQ(PasswordSeenByAChild(), "<unset>");
    // A second reading finds nothing: the settings then fall back to their default.
    EXPECT_EQ(TakePasswordFromEnvironment(), std::nullopt);

    ::setenv("VELMORA_PASSWORD", "", 1);
    // An empty value counts as no password but is still removed, so the child sees <unset> and not
    // an empty text.
    EXPECT_EQ(TakePasswordFromEnvironment(), std::nullopt);
    EXPECT_EQ(PasswordSeenByAChild(), "<unset>");
}

TEST(Password, TheApplicationFolderKeepsDatabaseAndUserButNeverThePassword)
{
    TempAppDir app;
    app.Write("Velmora.ini",
              "[Options]\r\nITEM_PER_PAGE=4\r\n[Connection]\r\nDatabase=db.example:/srv/velmora/QUENDAL.GDB\r\n"
              "User=AGENCY\r\nPassword=from-the-file\r\n");
    ::unsetenv("VELMORA_DATABASE");
    ::unsetenv("VELMORA_USER");
    ::unsetenv("VELMORA_PASSWORD");
    // With no arguments given and the three variables cleared above, database and user can only
    // come from the file.
    const ConnectionSettings kept = ResolveConnectionSettings(app.Paths(), std::nullopt, std::nullopt);
    EXPECT_EQ(kept.database, "db.example:/srv/velmora/QUENDAL.GDB");
    EXPECT_EQ(kept.user, "AGENCY");
    // The file does have a Password line, so getting the default shows that the line is ignored.
    EXPECT_EQ(kept.password, kDefaultPassword);
    // The command line and the environment still come first.
    const ConnectionSettings given =
        ResolveConnectionSettings(app.Paths(), std::string("/tmp/other.gdb"), std::string("ANNA"));
    EXPECT_EQ(given.database, "/tmp/other.gdb");
    EXPECT_EQ(given.user, "ANNA");
    // Reading changed nothing in the file.
    EXPECT_EQ(app.Read("Velmora.ini"),
              "[Options]\r\nITEM_PER_PAGE=4\r\n[Connection]\r\nDatabase=db.example:/srv/velmora/QUENDAL.GDB\r\n"
              "User=AGENCY\r\nPassword=from-the-file\r\n");
}

TEST(Password, TheUserLastLoggedInIsKeptForAMenuLaunchAndNothingElseInTheFileChanges)
{
    struct Case {
        const char* what;
        const char* before;
        const char* after;
    };
    // The last case has bare LF line ends. Rewriting an INI file turns them into CR LF, so
    // unchanged bytes show that keeping the same user writes nothing.
    const Case cases[] = {
        {"another user kept",
         "[Options]\r\nITEM_PER_PAGE=4\r\n[Connection]\r\nDatabase=db.example:velmora\r\nUser=AGENCY\r\n",
         "[Options]\r\nITEM_PER_PAGE=4\r\n[Connection]\r\nDatabase=db.example:velmora\r\nUser=DESK_2\r\n"},
        {"no user kept yet", "[Options]\r\nITEM_PER_PAGE=4\r\n",
         "[Options]\r\nITEM_PER_PAGE=4\r\n[Connection]\r\nUser=DESK_2\r\n"},
        {"the same user", "[Connection]\nUser=DESK_2\n", "[Connection]\nUser=DESK_2\n"},
    };
    ::unsetenv("VELMORA_USER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir app;
        app.Write("Velmora.ini", c.before);
        KeepConnectionUser(app.Paths(), "DESK_2");
        EXPECT_EQ(app.Read("Velmora.ini"), c.after);
        // Reads the user back the way a later start would. VELMORA_USER is cleared before the loop
        // because it would come before the file.
        EXPECT_EQ(ResolveConnectionSettings(app.Paths(), std::nullopt, std::nullopt).user, "DESK_2");
    }
    // A folder without settings gets none made for it.
    TempAppDir bare;
    KeepConnectionUser(bare.Paths(), "DESK_2");
    EXPECT_FALSE(bare.Exists("Velmora.ini"));
}
