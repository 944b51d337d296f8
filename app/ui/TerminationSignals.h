#pragma once
#include <functional>

/// Turns SIGTERM, SIGINT and SIGHUP into a call on the user-interface thread, so that a logout
/// or a Ctrl+C closes the program the way its close box does. The embedded database engine
/// installs handlers of its own for these signals that only shut the engine down and leave the
/// process running; call this after the first connection attempt so that ours replace them.
/// The handler runs at most once; a second signal ends the process at once. Lets through what
/// HoldTerminationSignals held back.
void HandleTerminationSignals(std::function<void()> onSignal);
