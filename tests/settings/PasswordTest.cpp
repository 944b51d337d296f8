// The database password is read from the environment once and then leaves it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "settings/AppPaths.h"
#include "support/TempAppDir.h"

extern char** environ;

namespace {

/// What a child started now sees as VELMORA_PASSWORD ("<unset>" when it has none).
std::string PasswordSeenByAChild()
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "<no pipe>";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    char sh[] = "/bin/sh", c[] = "-c", script[] = "printf %s \"${VELMORA_PASSWORD-<unset>}\"";
    char* argv[] = {sh, c, script, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; rc == 0 && (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return rc == 0 ? out : "<no child>";
}

}  // namespace

TEST(Password, IsTakenFromTheEnvironmentOnceAndNoChildInheritsIt)
{
    ::setenv("VELMORA_PASSWORD", "s3cret-for-the-test", 1);
    ASSERT_EQ(PasswordSeenByAChild(), "s3cret-for-the-test");  // the check itself sees it

    EXPECT_EQ(TakePasswordFromEnvironment(), std::optional<std::string>("s3cret-for-the-test"));
    EXPECT_EQ(std::getenv("VELMORA_PASSWORD"), nullptr);
    EXPECT_EQ(PasswordSeenByAChild(), "<unset>");
    // A second reading finds nothing: the settings then fall back to their default.
    EXPECT_EQ(TakePasswordFromEnvironment(), std::nullopt);

    ::setenv("VELMORA_PASSWORD", "", 1);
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
    const ConnectionSettings kept = ResolveConnectionSettings(app.Paths(), std::nullopt, std::nullopt);
    EXPECT_EQ(kept.database, "db.example:/srv/velmora/QUENDAL.GDB");
    EXPECT_EQ(kept.user, "AGENCY");
    EXPECT_EQ(kept.password, kDefaultPassword);
    // The command line and the environment still come first.
    const ConnectionSettings given = ResolveConnectionSettings(app.Paths(), std::string("/tmp/other.gdb"), std::string("ANNA"));
    EXPECT_EQ(given.database, "/tmp/other.gdb");
    EXPECT_EQ(given.user, "ANNA");
    // Reading changed nothing in the file.
    EXPECT_EQ(app.Read("Velmora.ini"),
              "[Options]\r\nITEM_PER_PAGE=4\r\n[Connection]\r\nDatabase=db.example:/srv/velmora/QUENDAL.GDB\r\n"
              "User=AGENCY\r\nPassword=from-the-file\r\n");
}
