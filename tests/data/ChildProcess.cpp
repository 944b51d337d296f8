/*
 * Runs one test of this executable in a second process and talks to it through a pipe. StartHelper
 * spawns the process with its standard output on the pipe, ReadUntilLine collects text until an
 * agreed line shows how far the child has got, and WaitFor reaps the child and closes the pipe.
 * WaitFor reads nothing, so output that matters has to be read before it is called.
 */
#include "ChildProcess.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <stdexcept>

extern char** environ;

ChildProcess StartHelper(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& asUser)
{
    char self[PATH_MAX] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");

    std::vector<std::string> args;
    // For another user the variables are passed as NAME=value arguments to env, which stand before
    // the program's path. Otherwise they join the copied environment below.
    if (!asUser.empty()) {
        args = {"/usr/sbin/runuser", "-u", asUser,           "--", "/usr/bin/env", "-u",
                "FIREBIRD_LOCK",     "-u", "XDG_RUNTIME_DIR"};
        for (const auto& [name, value] : env) args.push_back(name + "=" + value);
    }
    args.push_back(self);
    // Helper tests carry the DISABLED_ prefix, which keeps them out of ordinary runs; without this
    // flag the filter would run nothing.
    args.push_back("--gtest_also_run_disabled_tests");
    args.push_back("--gtest_filter=" + test);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    if (asUser.empty())
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

    // These arrays point into the strings above, so args and environment must not change until the
    // spawn is done.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The parent has to close its write end after the spawn, or reading would never meet the end
    // of the output once the child is gone.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    ChildProcess child;
    const int rc = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        // posix_spawn returns the error number itself, so errno is not consulted.
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    child.output = pipeFds[0];
    return child;
}

std::string ReadUntilLine(ChildProcess& child, const std::string& line)
{
    std::string text;
    for (;;) {
        // The whole text is searched each time because the line may arrive split over two reads.
        if (text.find(line + "\n") != std::string::npos) return text;
        pollfd p{child.output, POLLIN, 0};
        // The limit is 60 seconds for each wait, so every chunk that arrives starts it again.
        if (::poll(&p, 1, 60000) <= 0) return text;
        char buffer[1024];
        const ssize_t n = ::read(child.output, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

int WaitFor(ChildProcess& child)
{
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (child.output >= 0) ::close(child.output);
    child.output = -1;
    // A child killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
