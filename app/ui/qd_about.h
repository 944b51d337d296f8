#pragma once
#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;
class Tfrm_qd_main;

inline constexpr char kSupportMailLink[] = "mailto:support@velmora.example";
inline constexpr char kWebSiteLink[] = "https://www.velmora.example/";

/// "О программе": the program's name and version and two links, to the support mailbox and
/// the web site, which the desktop's own handler opens.
class Tfrm_qd_about : public QDialog {
    Q_OBJECT
public:
    explicit Tfrm_qd_about(const Tfrm_qd_main& mainWindow, QWidget* parent = nullptr);

    QFrame* Panel1;
    QLabel* lblTitle;
    QLabel* lblEMail;
    QLabel* lblSite;
    QPushButton* btnClose;

protected:
    /// Sets the title from the main window's version text, on every showing.
    void FormActivate();
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    static void OpenLink(const QString& link);

    const Tfrm_qd_main& m_main;
};
