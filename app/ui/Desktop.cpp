#include "app/ui/Desktop.h"

#include <QApplication>

#include "app/ui/DesktopApp.h"
#include "app/ui/TerminationSignals.h"
#include "app/ui/qd_main.h"

int RunDesktop(int& argc, char** argv, const AppPaths& paths, const ConnectionSettings& connection)
{
    QApplication application(argc, argv);
    PrepareDesktopApplication(application);
    DesktopApp desktop(paths, connection);
    // Closing the main window posts a pending edit, as the close box does; quit() then also ends
    // the loop of a modal dialog that may be open.
    HandleTerminationSignals([&desktop] {
        desktop.MainWindow().close();
        QApplication::quit();
    });
    desktop.Show();
    return QApplication::exec();
}
