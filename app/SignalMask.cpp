/*
 * Turns termination signals into ordinary work for one detached thread, which takes them with
 * sigwait because they are blocked everywhere else. Until closing has been enabled, a signal
 * removes the registered files and ends the process. Afterwards it sets a flag and writes to a
 * pipe, and the thread ends the process itself if it outlives the time limit. Atomics carry the
 * flags; a mutex guards the file list.
 */
#include "app/SignalMask.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_closeOnSignal{false};
std::atomic<bool> g_requested{false};
int g_pipe[2] = {-1, -1};

std::mutex& CleanupMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& FilesToRemove()
{
    static std::vector<std::string> files;
    return files;
}

sigset_t TerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

/// Removes the registered files and ends the process by the signal, as its default action does.
/// The mutex stays locked: nothing may keep a file from now on.
[[noreturn]] void EndBySignal(int signal)
{
    CleanupMutex().lock();
    for (const std::string& path : FilesToRemove()) ::unlink(path.c_str());
    struct sigaction action = {};
    // A handler installed by a library would otherwise run instead of ending the process.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // Unblocking in this thread is enough, since raise delivers to the calling thread.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void Watch()
{
    const sigset_t set = TerminationSignals();
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
    if (!g_closeOnSignal) EndBySignal(signal);
    // Set before the write, so that a reader woken by the pipe already finds the request true.
    g_requested = true;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    // A logout sends SIGHUP and SIGTERM together, Ctrl+C may come twice: one request to close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCloseBoundSeconds);
    // Each swallowed signal ends the wait early, so the remainder is computed anew: one arriving
    // after 2 seconds leaves 4, not another 6.
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        // The nanosecond part must stay below one billion: 3,500,000,000 becomes 3 seconds and
        // 500,000,000.
        const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        ::sigtimedwait(&set, nullptr, &wait);
    }
    static const char message[] = "Программа не завершилась после сигнала и остановлена.\n";
    [[maybe_unused]] const ssize_t shown = ::write(STDERR_FILENO, message, sizeof message - 1);
    EndBySignal(signal);
}

}  // namespace

void WatchTerminationSignals()
{
    const sigset_t set = TerminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (g_pipe[0] >= 0) return;
    // Programs started later do not inherit the ends, and a full pipe cannot hold up the watching
    // thread.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    // The thread starts with the signals held back too; only sigwait takes them.
    std::thread(Watch).detach();
}

void CloseOnTerminationSignal() { g_closeOnSignal = true; }

int TerminationRequestFd() { return g_pipe[0]; }

bool TerminationRequested() { return g_requested; }

RemoveOnTermination::RemoveOnTermination(std::string path) : m_path(std::move(path))
{
    const std::lock_guard<std::mutex> lock(CleanupMutex());
    FilesToRemove().push_back(m_path);
}

RemoveOnTermination::~RemoveOnTermination()
{
    const std::lock_guard<std::mutex> lock(CleanupMutex());
    auto& files = FilesToRemove();
    // Removes one entry only, so a path registered twice stays listed until its other owner goes
    // too.
    const auto found = std::find(files.begin(), files.end(), m_path);
    if (found != files.end()) files.erase(found);
}
