#include "app/ui/Desktop.h"

#include <QApplication>

#include "app/ui/DesktopApp.h"

int RunDesktop(int& argc, char** argv, const AppPaths& paths, const ConnectionSettings& connection)
{
    QApplication application(argc, argv);
    PrepareDesktopApplication(application);
    DesktopApp desktop(paths, connection);
    desktop.Show();
    return QApplication::exec();
}
