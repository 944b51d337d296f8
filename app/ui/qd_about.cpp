/*
 * Builds a small fixed-size modal dialog with the program's title, two links and a close button.
 * The constructor creates and lays out the widgets, then FormActivate fills in the title from the
 * main window; each showing and each activation fills it in again. The labels do not follow links
 * themselves but send them to OpenLink.
 */
#include "app/ui/qd_about.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/ui/qd_main.h"

namespace {

constexpr int kWidth = 380;
constexpr int kHeight = 170;

// Both %1 markers take the same argument, so the target and the visible text agree: escaping keeps
// a quote or an ampersand in the link from breaking the markup. The lead is joined on unescaped
// and must already be valid rich text.
QString LinkLabelText(const QString& lead, const QString& link)
{
    return lead + QStringLiteral("<a href=\"%1\" style=\"color:#0000ff; text-decoration:underline;\">%1</a>")
                      .arg(link.toHtmlEscaped());
}

QLabel* LinkLabel(const QString& lead, const char* link, const char* name, QWidget* parent)
{
    auto* label = new QLabel(LinkLabelText(lead, QString::fromLatin1(link)), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // If this were on, QLabel would open the link itself and not send linkActivated, so OpenLink
    // would never run.
    label->setOpenExternalLinks(false);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

// The main window is kept by reference and read on every activation, so it must outlive the
// dialog.
Tfrm_qd_about::Tfrm_qd_about(const Tfrm_qd_main& mainWindow, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_main(mainWindow)
{
    setObjectName(QStringLiteral("frm_qd_about"));
    setWindowTitle(QStringLiteral("О программе"));
    setModal(true);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::StyledPanel);
    Panel1->setFrameShadow(QFrame::Sunken);
    lblTitle = new QLabel(Panel1);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    lblTitle->setAlignment(Qt::AlignCenter);
    QFont title = lblTitle->font();
    title.setBold(true);
    title.setPointSizeF(title.pointSizeF() * 1.6);
    lblTitle->setFont(title);
    lblEMail = LinkLabel(QStringLiteral("E-mail: "), kSupportMailLink, "lblEMail", Panel1);
    lblSite = LinkLabel(QStringLiteral("Сайт: "), kWebSiteLink, "lblSite", Panel1);
    connect(lblEMail, &QLabel::linkActivated, this, &Tfrm_qd_about::OpenLink);
    connect(lblSite, &QLabel::linkActivated, this, &Tfrm_qd_about::OpenLink);

    auto* panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(12, 12, 12, 12);
    panelLayout->addWidget(lblTitle);
    panelLayout->addSpacing(6);
    panelLayout->addWidget(lblEMail);
    panelLayout->addWidget(lblSite);
    panelLayout->addStretch(1);

    btnClose = new QPushButton(QStringLiteral("Закрыть"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setDefault(true);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(Panel1, 1);
    layout->addLayout(buttons);
    setFixedSize(kWidth, kHeight);
    // Comes after lblTitle has been created, since it writes into that label.
    FormActivate();
}

void Tfrm_qd_about::FormActivate() { lblTitle->setText(QStringLiteral("Velmora v.") + m_main.VersionText()); }

void Tfrm_qd_about::showEvent(QShowEvent* event)
{
    FormActivate();
    QDialog::showEvent(event);
}

// A dialog that is already visible gets no show event when the user returns to it, so activation
// refreshes the title as well.
bool Tfrm_qd_about::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate) FormActivate();
    return QDialog::event(event);
}

void Tfrm_qd_about::OpenLink(const QString& link)
{
    // The desktop's own handler starts the mail program or the browser; its answer is not
    // waited for, and no shell is involved.
    QDesktopServices::openUrl(QUrl(link));
}
