// Takes the README's picture of the main window: the desktop program on an application folder,
// one profile expanded with its photos, saved as PNG.
//   velmora_screenshot APP_DIR OUT.png
#include <cstdio>

#include <QApplication>
#include <QTimer>

#include "app/ui/DesktopApp.h"
#include "app/ui/ProfileDetail.h"
#include "app/ui/ProfileGrid.h"
#include "app/ui/ProfileTableModel.h"
#include "app/ui/ProfileTreeView.h"
#include "app/ui/qd_main.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_screenshot APP_DIR OUT.png\n");
        return 2;
    }
    QApplication application(argc, argv);
    PrepareDesktopApplication(application);
    const AppPaths paths = ResolveAppPaths(std::string(argv[1]), std::string());
    const ConnectionSettings connection = ResolveConnectionSettings(paths, std::nullopt, std::nullopt);
    DesktopApp desktop(paths, connection);
    Tfrm_qd_main& main = desktop.MainWindow();
    main.resize(1280, 800);
    main.show();

    int status = 1;
    QTimer::singleShot(300, [&] {
        ProfileGrid& grid = *main.Grid();
        // The second profile of the grid (the first one below the new-item row).
        const QModelIndex row = grid.Model()->index(2, 0);
        const QVariant girlId = row.data(ProfileTableModel::kGirlIdRole);
        if (girlId.isValid() && grid.ExpandGirl(girlId.toInt()) != nullptr) {
            grid.View()->scrollTo(grid.Model()->index(1, 0), QAbstractItemView::PositionAtTop);
            QTimer::singleShot(300, [&] {
                if (main.grab().save(QString::fromLocal8Bit(argv[2]))) status = 0;
                QApplication::quit();
            });
        }
        else {
            std::fprintf(stderr, "velmora_screenshot: no profile to expand\n");
            QApplication::quit();
        }
    });
    QApplication::exec();
    return status;
}
