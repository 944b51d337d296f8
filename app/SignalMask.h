#pragma once

/// Holds SIGTERM, SIGINT and SIGHUP back from the calling thread and from every thread it starts
/// afterwards. Call first thing in main. The embedded database engine installs handlers of its
/// own for these signals on its first connection, which only shut the engine down; a signal that
/// arrives before the program's own handling is in place then waits instead of reaching them.
void HoldTerminationSignals();

/// Lets the held signals through to the calling thread again; one that arrived meanwhile is
/// delivered now, to whatever handling is in place.
void ReleaseTerminationSignals();
