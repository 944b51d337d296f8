#pragma once
// Runs a helper test of this same test executable in a process of its own (the embedded engine
// lets one process at a time open a database file, so some cases need a second process).
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    int output = -1;  ///< the child's standard output
};

/// Starts `<this executable> --gtest_filter=<test>` with the extra environment; with
/// `asUser`, through `runuser -u <asUser>` and without FIREBIRD_LOCK and XDG_RUNTIME_DIR.
ChildProcess StartHelper(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& asUser = {});
/// Reads the child's output until a line equal to `line` arrives or the output ends (or a
/// minute passes); returns everything read.
std::string ReadUntilLine(ChildProcess& child, const std::string& line);
/// Waits for the child to end; returns its exit status (128 + signal when killed).
int WaitFor(ChildProcess& child);
