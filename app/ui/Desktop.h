#pragma once
#include "data/Database.h"
#include "settings/AppPaths.h"

/// The desktop program: creates the application object, the data module and every window,
/// connects, and runs the message loop until the main window closes. Returns the exit status.
int RunDesktop(int& argc, char** argv, const AppPaths& paths, const ConnectionSettings& connection);
