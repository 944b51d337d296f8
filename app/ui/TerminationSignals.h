#pragma once
#include <functional>

/// Turns a termination signal (SIGTERM, SIGINT, SIGHUP) into a call on the user-interface thread,
/// so that a logout or a Ctrl+C closes the program the way its close box does, whatever it is
/// doing: a modal dialog or the start-up error box lets the call through as well. The call comes
/// once; signals that follow are the same request. Needs WatchTerminationSignals at start-up
/// (without it, nothing is ever called) and a QCoreApplication.
void HandleTerminationSignals(std::function<void()> onSignal);
