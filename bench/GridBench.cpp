// velmora_bench_grid APP_DIR DB_FILE
//
// The desktop program's start as the program makes it (the application object, the data module
// and every window, then the main window shown), until the main window is exposed and painted
// with the profile rows in its grid. Prints, on standard output:
//   shown <steady clock in ns> rows <profile rows> rss_kb <peak resident set so far>
// The driver subtracts the clock it read before starting this process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include "app/ui/DesktopApp.h"
#include "app/ui/ProfileGrid.h"
#include "app/ui/ProfileTableModel.h"
#include "app/ui/qd_main.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_bench_grid APP_DIR DB_FILE\n");
        return 2;
    }
    std::string appDir = argv[1];
    if (appDir.back() != '/') appDir += '/';
    const AppPaths paths{appDir};
    ConnectionSettings connection;
    connection.database = argv[2];

    QApplication application(argc, argv);
    PrepareDesktopApplication(application);
    try {
        DesktopApp desktop(paths, connection);
        desktop.Show();
        Tfrm_qd_main& main = desktop.MainWindow();
        ProfileTableModel* model = main.Grid()->Model();
        QElapsedTimer waited;
        waited.start();
        while (!(main.windowHandle() != nullptr && main.windowHandle()->isExposed() && model->rowCount() > 1)) {
            if (waited.elapsed() > 60000) {
                std::fprintf(stderr, "velmora_bench_grid: the main window did not show its rows\n");
                return 1;
            }
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        main.repaint();  // the visible rows painted, their data read
        const auto shown = std::chrono::steady_clock::now().time_since_epoch();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("shown %lld rows %d rss_kb %ld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(shown).count()),
                    model->rowCount() - 1, usage.ru_maxrss);
        std::fflush(stdout);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_bench_grid: %s\n", e.what());
        return 1;
    }
    return 0;
}
