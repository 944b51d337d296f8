#pragma once
#include <string>

/// Call first thing in main, before any other thread exists. SIGTERM, SIGINT and SIGHUP are then
/// held back in every thread of the process and taken by one watching thread started here, so
/// that no handler ever runs for them (the embedded database engine installs handlers of its own,
/// which only shut the engine down) and no system call of the program is interrupted by them.
/// Until CloseOnTerminationSignal is called, the first such signal ends the process at once, by
/// that signal, after removing the files registered with RemoveOnTermination.
void WatchTerminationSignals();

/// From now on a termination signal asks the program to close: TerminationRequestFd becomes
/// readable and TerminationRequested true. Signals that follow within the bound are the same
/// request. When the process still runs kCloseBoundSeconds after the first signal (a window that
/// waits for the database engine, say), it is ended by that signal.
void CloseOnTerminationSignal();
inline constexpr int kCloseBoundSeconds = 6;

/// The read end of a non-blocking pipe that receives one byte per request; -1 before
/// WatchTerminationSignals.
int TerminationRequestFd();
/// True once a termination signal has asked the program to close.
bool TerminationRequested();

/// While it lives, a termination signal that ends the process removes the file first: a file
/// that the program is making and that would be unusable half-made.
class RemoveOnTermination {
public:
    explicit RemoveOnTermination(std::string path);
    ~RemoveOnTermination();  ///< the file is kept from now on
    RemoveOnTermination(const RemoveOnTermination&) = delete;
    RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;

private:
    std::string m_path;
};
