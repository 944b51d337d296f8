// The database password is read from the environment once and then leaves it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "settings/AppPaths.h"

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
