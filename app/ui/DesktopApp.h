#pragma once
#include <memory>

#include "app/ui/qd_main.h"
#include "data/Database.h"
#include "settings/AppPaths.h"

class QApplication;
class QIcon;
class TfrmOkCancel;

/// The application title, the Russian locale and the Russian standard buttons of Qt.
void PrepareDesktopApplication(QApplication& application);

/// The program's icon in every size it is drawn in (16 to 256 pixels).
QIcon ApplicationIcon();

/// The data module and every window of the desktop program, each created once in the fixed
/// order: the data module, the main window (which connects and opens the datasets), the
/// base dialog, the six dictionary editors, the about box, the options dialog and the
/// changed-files dialog. All but the main window stay hidden until an action shows them.
/// Destroying it destroys the windows, then the data module.
class DesktopApp {
public:
    DesktopApp(const AppPaths& paths, const ConnectionSettings& connection);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    /// Shows the main window maximised.
    void Show();

    Tdm& DataModule() const { return *m_dm; }
    Tfrm_qd_main& MainWindow() const { return *m_main; }

private:
    // Declared in creation order: members go in the reverse order, windows before the module.
    std::unique_ptr<Tdm> m_dm;
    std::unique_ptr<Tfrm_qd_main> m_main;
    std::unique_ptr<TfrmOkCancel> m_okCancel;
    std::unique_ptr<Tfrm_qd_nations> m_nations;
    std::unique_ptr<Tfrm_qd_marital_status> m_maritalStatus;
    std::unique_ptr<Tfrm_qd_educations> m_educations;
    std::unique_ptr<Tfrm_qd_colors> m_colors;
    std::unique_ptr<Tfrm_qd_religions> m_religions;
    std::unique_ptr<Tfrm_qd_ocupation> m_ocupations;
    std::unique_ptr<Tfrm_qd_about> m_about;
    std::unique_ptr<Tfrm_qd_options> m_options;
    std::unique_ptr<Tfrm_qd_show_changed> m_showChanged;
};
