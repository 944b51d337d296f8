// Crash safety: the program killed with SIGKILL at every write of a run (and at the other calls
// that change files), by strace's fault injection into exactly the n-th call. What must hold
// after each kill is checked at once and again after the next, unkilled run.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "Reliability.h"
#include "Sites.h"
#include "data/qd_dm.h"
#include "settings/GeneratorSettings.h"
#include "settings/IniFile.h"
#include "support/TempAppDir.h"
#include "support/TestDatabase.h"

namespace fs = std::filesystem;

// Run A (the demo settings) is killed at the writes, unlinks, fsyncs and database page writes
// of its first thread (every third write and every sixth unlink; every one of them with
// VELMORA_RELIABILITY_FULL=1), starting each time from the site of run B (other page and
// photo names). Run A writes every file on that thread here (no writer threads), so each of
// its writes is a kill point; the test below kills a run whose writer threads write.
// After the kill every file of out/ is one that file.list names, and file.list is whole; the
// next run B then leaves exactly its own files, byte for byte, and nothing of the killed run.
TEST(CrashSafety, GenerateKilledAtEveryWriteLeavesOnlyTheNextRunsFiles)
{
    if (StracePath().empty()) GTEST_SKIP() << "strace is not installed";
    const TwoSites sites;
    sites.UseSettingsA();
    const std::vector<std::string> serial{"VELMORA_GENERATE_WORKERS=0"};
    const std::map<std::string, int> calls =
        CountSyscalls(sites.Generate(), {"write", "unlink", "fsync", "pwrite64"}, serial);
    int points = 0, killed = 0, brokenLists = 0, orphans = 0, corrupt = 0, failedRuns = 0;
    sites.RunBAndCompare(&failedRuns, &orphans, &corrupt);
    for (const auto& [syscall, count] : calls) {
        for (const int n : KillPoints(count, syscall == "write" ? 3 : 6)) {
            SCOPED_TRACE(syscall + " #" + std::to_string(n));
            ++points;
            sites.UseSettingsA();
            const RunResult run = RunProcess(Inject(syscall, n, sites.Generate()), serial);
            killed += run.killed;
            // A call number past the end of this run (the counts may differ a little from run to
            // run) lets it finish.
            EXPECT_TRUE(run.killed || run.status == 0) << run.status << " " << run.err;
            sites.CheckAfterBrokenRunA(&brokenLists, &orphans);
            sites.RunBAndCompare(&failedRuns, &orphans, &corrupt);
        }
    }
    Figure("generate_kill_points", points);
    Figure("generate_runs_killed", killed);
    Figure("generate_broken_inventories", brokenLists);
    Figure("generate_orphan_files", orphans);
    Figure("generate_corrupt_or_missing_files", corrupt);
    Figure("generate_failed_next_runs", failedRuns);
    EXPECT_GE(killed * 10, points * 9);
}

// The same with writer threads: run A (8 of them) is killed at the n-th write or unlink of
// whichever of its threads gets there first, for n up to the most one thread makes (every fifth
// write and every tenth unlink; every one with VELMORA_RELIABILITY_FULL=1), so the kills fall
// among the deletions, the list appends and the writes of the files alike.
TEST(CrashSafety, GenerateWithWriterThreadsKilledAnywhereLeavesOnlyTheNextRunsFiles)
{
    if (StracePath().empty()) GTEST_SKIP() << "strace is not installed";
    const TwoSites sites;
    const std::vector<std::string> threads{"VELMORA_GENERATE_WORKERS=8"};
    // A run that deletes and writes the site of B then A takes no more calls of either kind on
    // one thread than the run that does everything on one thread.
    sites.UseSettingsA();
    const std::map<std::string, int> calls =
        CountSyscalls(sites.Generate(), {"write", "unlink"}, {"VELMORA_GENERATE_WORKERS=0"});
    int points = 0, killed = 0, brokenLists = 0, orphans = 0, corrupt = 0, failedRuns = 0;
    for (const auto& [syscall, count] : calls) {
        for (const int n : KillPoints(count, syscall == "write" ? 5 : 10)) {
            SCOPED_TRACE(syscall + " #" + std::to_string(n));
            ++points;
            sites.UseSettingsA();
            const RunResult run = RunProcess(Inject(syscall, n, sites.Generate(), {}, true), threads);
            killed += run.killed;
            EXPECT_TRUE(run.killed || run.status == 0) << run.status << " " << run.err;
            sites.CheckAfterBrokenRunA(&brokenLists, &orphans);
            sites.RunBAndCompare(&failedRuns, &orphans, &corrupt);
        }
    }
    Figure("generate_threads_kill_points", points);
    Figure("generate_threads_runs_killed", killed);
    Figure("generate_threads_broken_inventories", brokenLists);
    Figure("generate_threads_orphan_files", orphans);
    Figure("generate_threads_corrupt_or_missing_files", corrupt);
    Figure("generate_threads_failed_next_runs", failedRuns);
    EXPECT_GT(killed * 2, points);
}

namespace {

/// The temporary files that killed flushes left beside the target.
std::set<std::string> Temporaries(const std::string& folder, const std::string& target)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(target + ".~")) names.insert(name);
    }
    return names;
}

}  // namespace

// mark-published killed at every write, fsync, fchmod, rename and unlink of its first thread,
// and at its last file opens and closes (the replacement of the store): files.hash is the old
// store or the new one, byte for byte.
TEST(CrashSafety, MarkPublishedKilledAnywhereLeavesTheOldOrTheNewStoreWhole)
{
    if (StracePath().empty()) GTEST_SKIP() << "strace is not installed";
    TempAppDir scratch;
    const std::string app = scratch.Path("app/");
    CopyDemoTo(app);
    ASSERT_EQ(RunProcess(Velmora({"generate", "--mark-published", "--app-dir", app})).status, 0);
    const std::string oldStore = ReadFileBytes(app + "files.hash");
    WriteFileBytes(app + "out/gallery1.htm", ReadFileBytes(app + "out/gallery1.htm") + "<!-- edited -->\r\n");
    WriteFileBytes(app + "out/style.css", "body {}\n");
    fs::remove(app + "out/ID1_2.htm");
    const std::vector<std::string> mark = Velmora({"mark-published", "--app-dir", app});
    ASSERT_EQ(RunProcess(mark).status, 0);
    const std::string newStore = ReadFileBytes(app + "files.hash");
    ASSERT_NE(oldStore, newStore);

    WriteFileBytes(app + "files.hash", oldStore);
    const std::map<std::string, int> calls =
        CountSyscalls(mark, {"write", "fsync", "fchmod", "rename", "unlink", "openat", "close"});
    ASSERT_GE(calls.at("write"), 1);
    ASSERT_GE(calls.at("rename"), 1);

    int points = 0, killed = 0, corrupt = 0, found = 0;
    std::set<std::string> left;
    for (const auto& [syscall, count] : calls) {
        const bool startUp = syscall == "openat" || syscall == "close";  // mostly the loading of libraries
        for (const int n : KillPoints(count, startUp ? 10 : 1, startUp ? 12 : 1)) {
            SCOPED_TRACE(syscall + " #" + std::to_string(n));
            ++points;
            WriteFileBytes(app + "files.hash", oldStore);
            const RunResult run = RunProcess(Inject(syscall, n, mark));
            killed += run.killed;
            EXPECT_TRUE(run.killed || run.status == 0) << run.err;
            const std::string store = ReadFileBytes(app + "files.hash");
            const bool whole = store == oldStore || store == newStore;
            corrupt += !whole;
            found += store == newStore;
            EXPECT_TRUE(whole) << store;
            for (const std::string& name : Temporaries(app, "files.hash")) left.insert(name);
        }
    }
    // The next flush removes what the killed ones left.
    ASSERT_EQ(RunProcess(mark).status, 0);
    const std::size_t stray = Temporaries(app, "files.hash").size();
    EXPECT_EQ(stray, 0u);
    Figure("mark_published_kill_points", points);
    Figure("mark_published_runs_killed", killed);
    Figure("mark_published_corrupt_stores", corrupt);
    Figure("mark_published_new_store_found", found);
    Figure("mark_published_temporary_files_left_by_kills", static_cast<long long>(left.size()));
    Figure("mark_published_temporary_files_after_next_flush", static_cast<long long>(stray));
    EXPECT_GT(found, 0);  // some kills come after the replacement
    EXPECT_GT(killed, points / 2);
}

// Helper for the test below: writes all 22 settings keys with new values, and flushes them.
TEST(Helper, DISABLED_FlushSettings)
{
    const char* path = std::getenv("VELMORA_RELIABILITY_INI");
    ASSERT_NE(path, nullptr);
    TIniFile ini(path);
    for (const SettingKey& key : kSettingKeys) {
        const std::string section(key.section), name(key.key);
        if (key.isInteger) {
            ini.WriteInteger(section, name, 7);
        }
        else {
            ini.WriteString(section, name, "new " + name);
        }
    }
    try {
        ini.UpdateFile();
        std::printf("FLUSHED\n");
    }
    catch (const FileError& e) {
        std::printf("ERROR %s\n", e.what());
    }
}

// A settings flush killed at every one of its syscalls that open, write, flush, rename or
// remove files: Velmora.ini is the old file or the new one, byte for byte.
TEST(CrashSafety, SettingsFlushKilledAnywhereLeavesTheOldOrTheNewFileWhole)
{
    if (StracePath().empty()) GTEST_SKIP() << "strace is not installed";
    TempAppDir app;
    const std::string ini = app.Path("Velmora.ini");
    const std::string oldFile =
        "[FILES]\r\npage_ext=htm\r\ngallery_page=gallery\r\n\r\n[MAIN]\r\nITEM_PER_PAGE=4\r\n; kept as it is\r\n"
        "[NAV]\r\ngal_nav_prev_act=<a href=\"%LINK%\">\xCD\xE0\xE7\xE0\xE4</a>\r\n" +
        std::string(20000, 'x') + "=long line\r\n";
    const std::vector<std::string> env{"VELMORA_RELIABILITY_INI=" + ini};
    const std::vector<std::string> flush = Helper("Helper.DISABLED_FlushSettings");
    WriteFileBytes(ini, oldFile);
    RunResult first = RunProcess(flush, env);
    ASSERT_NE(first.out.find("FLUSHED"), std::string::npos) << first.out;
    const std::string newFile = ReadFileBytes(ini);
    ASSERT_NE(newFile, oldFile);

    WriteFileBytes(ini, oldFile);
    const std::map<std::string, int> calls =
        CountSyscalls(flush, {"write", "fsync", "fchmod", "rename", "unlink", "openat", "close"}, env);
    int points = 0, killed = 0, corrupt = 0;
    std::set<std::string> left;
    for (const auto& [syscall, count] : calls) {
        for (const int n : KillPoints(count, 1)) {
            SCOPED_TRACE(syscall + " #" + std::to_string(n));
            ++points;
            WriteFileBytes(ini, oldFile);
            const RunResult run = RunProcess(Inject(syscall, n, flush), env);
            killed += run.killed;
            const std::string now = ReadFileBytes(ini);
            const bool whole = now == oldFile || now == newFile;
            corrupt += !whole;
            EXPECT_TRUE(whole) << now.substr(0, 200);
            for (const std::string& name : Temporaries(app.Root(), "Velmora.ini")) left.insert(name);
        }
    }
    ASSERT_NE(RunProcess(flush, env).out.find("FLUSHED"), std::string::npos);
    const std::size_t stray = Temporaries(app.Root(), "Velmora.ini").size();
    EXPECT_EQ(stray, 0u);
    Figure("settings_kill_points", points);
    Figure("settings_runs_killed", killed);
    Figure("settings_corrupt_files", corrupt);
    Figure("settings_temporary_files_left_by_kills", static_cast<long long>(left.size()));
    Figure("settings_temporary_files_after_next_flush", static_cast<long long>(stray));
    EXPECT_GE(killed * 10, points * 9);
}

// Helper for the test below: appends profiles one at a time, each committed by its post, and
// says so after each; after `VELMORA_RELIABILITY_POSTS` of them it kills itself.
TEST(Helper, DISABLED_PostProfilesThenDie)
{
    const char* path = std::getenv("VELMORA_TEST_DB");
    const char* posts = std::getenv("VELMORA_RELIABILITY_POSTS");
    const char* first = std::getenv("VELMORA_RELIABILITY_FIRST");
    ASSERT_TRUE(path != nullptr && posts != nullptr && first != nullptr);
    Tdm m;
    ConnectionSettings settings;
    settings.database = path;
    m.ConnectAndOpen(settings);
    const int from = std::atoi(first);
    for (int i = 0; i < std::atoi(posts); ++i) {
        m.qryGirls.Append();
        m.qryGirls.FieldByName("NAME").SetString("edit " + std::to_string(from + i));
        m.qryGirls.FieldByName("PRIORITY").SetInteger(from + i);
        m.qryGirls.Post();
        std::printf("POSTED %d\n", from + i);
        std::fflush(stdout);
    }
    ::kill(::getpid(), SIGKILL);
}

// Profiles posted by a process that is then killed: by itself right after a post, or by strace
// at one of the database writes of its first thread while it posts. Every post it reported is
// in the database afterwards; what it was posting when killed is there whole or not at all.
TEST(CrashSafety, CommittedEditsSurviveTheKillOfTheirProcess)
{
    if (StracePath().empty()) GTEST_SKIP() << "strace is not installed";
    TestDatabase db;
    db.Detach();
    const std::vector<std::string> post = Helper("Helper.DISABLED_PostProfilesThenDie");
    int next = 1, points = 0, reported = 0, lost = 0, halfWritten = 0;
    const auto check = [&](const RunResult& run, int posts) {
        ++points;
        std::set<int> acknowledged;
        for (std::size_t at = run.out.find("POSTED "); at != std::string::npos; at = run.out.find("POSTED ", at + 1)) {
            acknowledged.insert(std::atoi(run.out.c_str() + at + 7));
        }
        reported += static_cast<int>(acknowledged.size());
        for (int i = next; i < next + posts; ++i) {
            const std::string name = "edit " + std::to_string(i);
            const std::int64_t rows = db.QueryInt("SELECT COUNT(*) FROM GIRLS WHERE NAME = ?", {name});
            const std::int64_t whole =
                db.QueryInt("SELECT COUNT(*) FROM GIRLS WHERE NAME = ? AND PRIORITY = ?", {name, std::int64_t{i}});
            if (acknowledged.count(i) != 0 && rows != 1) ++lost;
            if (rows != whole) ++halfWritten;
            EXPECT_TRUE(acknowledged.count(i) == 0 || rows == 1) << name << " was posted but is gone";
        }
        db.Detach();
        next += posts;
    };
    const auto env = [&](int posts) {
        return std::vector<std::string>{"VELMORA_TEST_DB=" + db.Path(),
                                        "VELMORA_RELIABILITY_POSTS=" + std::to_string(posts),
                                        "VELMORA_RELIABILITY_FIRST=" + std::to_string(next)};
    };
    // Killed by itself right after its last post.
    for (int posts = 1; posts <= 6; ++posts) {
        const RunResult run = RunProcess(post, env(posts));
        EXPECT_TRUE(run.killed) << run.err;
        check(run, posts);
    }
    // Killed by strace at each database write of its first thread, while it posts.
    const int posts = 5;
    const int writes = CountSyscalls(post, {"pwrite64"}, env(posts)).at("pwrite64");
    next += posts;
    ASSERT_GT(writes, posts);
    for (const int n : KillPoints(writes, 1)) {
        SCOPED_TRACE("pwrite64 #" + std::to_string(n));
        const RunResult run = RunProcess(Inject("pwrite64", n, post), env(posts));
        EXPECT_TRUE(run.killed);
        check(run, posts);
    }
    // The file is still a sound database: the engine's full validation finds nothing.
    db.Detach();
    const RunResult validation = RunProcess({"/usr/bin/gfix", "-v", "-full", "-user", "SYSDBA", db.Path()});
    const int corrupt = validation.status != 0 || !validation.out.empty() || !validation.err.empty();
    EXPECT_EQ(corrupt, 0) << validation.out << validation.err;
    Figure("edit_corrupt_databases", corrupt);
    Figure("edit_kill_points", points);
    Figure("edits_reported_committed", reported);
    Figure("edits_lost", lost);
    Figure("edits_half_written", halfWritten);
}
