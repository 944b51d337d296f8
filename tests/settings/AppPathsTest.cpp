/*
 * Checks how the application folder and the database connection are chosen when several sources
 * compete. Each test sets the weaker sources next to the stronger one, so a pass shows precedence
 * and not just that a value was read. The environment belongs to the whole process, so changes to
 * it go through scoped guards that undo themselves in reverse order when their block ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/AppPaths.h"
#include "support/TempAppDir.h"

namespace {

/// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    // A null value removes the variable for the scope, which is not the same as setting it to an
    // empty string.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied at once, because the pointer from getenv may go stale after
        // setenv or unsetenv.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* m_name;
    // Empty when the variable did not exist, so the destructor unsets it instead of leaving an
    // empty one.
    std::optional<std::string> m_old;
};

}  // namespace

TEST(AppPaths, FolderIsChosenInOrderAndEndsInOneSeparator)
{
    TempAppDir scratch;
    const std::string portable = scratch.Path("с пробелом и кириллицей");
    // Even an empty Velmora.ini makes this folder the chosen one; the bare folder has none and is
    // passed over below.
    scratch.Write("с пробелом и кириллицей/Velmora.ini", "");
    const std::string bare = scratch.Path("bare");
    std::filesystem::create_directories(bare);

    ScopedEnv xdg("XDG_DATA_HOME", scratch.Path("xdg").c_str());
    {
        // Ends in two separators, yet the expected path has one.
        ScopedEnv home("VELMORA_HOME", (scratch.Path("home") + "//").c_str());
        EXPECT_EQ(ResolveAppPaths(std::string(scratch.Path("opt") + "/"), portable).appPath, scratch.Path("opt/"));
        EXPECT_EQ(ResolveAppPaths(std::nullopt, portable).appPath, scratch.Path("home/"));
    }
    ScopedEnv noHome("VELMORA_HOME", nullptr);
    EXPECT_EQ(ResolveAppPaths(std::nullopt, portable).appPath, portable + "/");
    EXPECT_EQ(ResolveAppPaths(std::nullopt, bare).appPath, scratch.Path("xdg/velmora/"));
    {
        // Nested over the outer guard of the same variable; leaving the block brings back the xdg
        // folder, not the value from before the test.
        ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
        ScopedEnv userHome("HOME", scratch.Path("user").c_str());
        EXPECT_EQ(ResolveAppPaths(std::nullopt, bare).appPath, scratch.Path("user/.local/share/velmora/"));
    }

    const AppPaths paths{portable + "/"};
    EXPECT_EQ(paths.OutPath(), portable + "/out/");
    EXPECT_EQ(paths.File(kDefaultDatabaseFile), portable + "/DB/QUENDAL.GDB");
    // Backslashes in a relative name become slashes, so template names in the Windows style still
    // open.
    EXPECT_EQ(paths.File("templates\\header.htm"), portable + "/templates/header.htm");
}

TEST(AppPaths, ConnectionSettingsComeFromOptionsThenEnvironmentThenDefaults)
{
    const AppPaths paths{"/srv/velmora/"};
    {
        // Cleared first, or values from the caller's shell would hide the defaults.
        ScopedEnv db("VELMORA_DATABASE", nullptr);
        ScopedEnv user("VELMORA_USER", nullptr);
        ScopedEnv password("VELMORA_PASSWORD", nullptr);
        const ConnectionSettings defaults = ResolveConnectionSettings(paths, std::nullopt, std::nullopt);
        EXPECT_EQ(defaults.database, "/srv/velmora/DB/QUENDAL.GDB");
        EXPECT_EQ(defaults.user, "SYSDBA");
        EXPECT_EQ(defaults.password, kDefaultPassword);
    }
    ScopedEnv db("VELMORA_DATABASE", "localhost:/srv/other.gdb");
    ScopedEnv user("VELMORA_USER", "OPERATOR");
    ScopedEnv password("VELMORA_PASSWORD", "from-the-environment");
    const ConnectionSettings env = ResolveConnectionSettings(paths, std::nullopt, std::nullopt);
    EXPECT_EQ(env.database, "localhost:/srv/other.gdb");
    EXPECT_EQ(env.user, "OPERATOR");
    EXPECT_EQ(env.password, "from-the-environment");
    // The options cover database and user only, so the password still comes from the environment.
    const ConnectionSettings options = ResolveConnectionSettings(paths, std::string("/tmp/x.gdb"), std::string("ANNA"));
    EXPECT_EQ(options.database, "/tmp/x.gdb");
    EXPECT_EQ(options.user, "ANNA");
    EXPECT_EQ(options.password, "from-the-environment");
}
