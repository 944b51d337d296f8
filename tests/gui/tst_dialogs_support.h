#pragma once
// Helpers shared by the dialog tests: quiet offscreen warnings, screenshots, typing Cyrillic,
// answering message boxes that a dialog opens, and temporary application folders.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "settings/AppPaths.h"

namespace dialogtest {

inline QtMessageHandler& PreviousHandler()
{
    static QtMessageHandler previous = nullptr;
    return previous;
}

inline void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) return;
    if (PreviousHandler() != nullptr) PreviousHandler()(type, context, message);
}

/// For initTestCase(): the program's locale and no offscreen-only warnings.
inline void PrepareTestCase()
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    PreviousHandler() = qInstallMessageHandler(QuietHandler);
}

/// Saves a picture of the window under the build folder's screenshots/.
inline void SaveScreenshot(QWidget& window, const QString& name)
{
    QDir().mkpath(QStringLiteral(VELMORA_SCREENSHOTS));
    const QString path = QStringLiteral(VELMORA_SCREENSHOTS "/") + name + QStringLiteral(".png");
    QVERIFY2(window.grab().save(path), qPrintable(path));
}

/// Types any text, Cyrillic included (QTest::keyClicks handles Latin-1 only).
inline void TypeText(QWidget* widget, const QString& text)
{
    for (QChar c : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

/// What a message box showed.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QString defaultButton;
    QString parentName;
};

/// Answers every message box that opens while it lives, by clicking the button with the given
/// text (the first button when empty), and records what each one showed.
class BoxAnswerer {
public:
    explicit BoxAnswerer(QString button = QString()) : m_button(std::move(button))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    /// Set before the box opens: runs while it is shown, before it is answered.
    std::function<void(QMessageBox&)> onShown;
    const std::vector<SeenBox>& Seen() const { return m_seen; }

    /// Lets events through until n boxes were answered or the time is up.
    bool WaitFor(std::size_t n, int ms = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_seen.size() < n && clock.elapsed() < ms) QTest::qWait(5);
        return m_seen.size() >= n;
    }

private:
    void Poll()
    {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (box == nullptr || !box->isVisible() || m_answered.contains(box)) continue;
            m_answered.append(box);
            SeenBox seen;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
            if (box->defaultButton() != nullptr) seen.defaultButton = box->defaultButton()->text();
            if (box->parentWidget() != nullptr) seen.parentName = box->parentWidget()->objectName();
            m_seen.push_back(seen);
            if (onShown) onShown(*box);
            if (!box->isVisible()) continue;  // answered by onShown
            QAbstractButton* target = box->buttons().isEmpty() ? nullptr : box->buttons().first();
            for (QAbstractButton* b : box->buttons()) {
                if (!m_button.isEmpty() && b->text() == m_button) target = b;
            }
            if (target != nullptr) target->click();
        }
    }

    QString m_button;
    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_answered;
    std::vector<SeenBox> m_seen;
};

/// Runs the steps once the dialog's exec() is under way; rejects it after a while if the
/// steps did not close it, so that a failed check cannot hang the test.
inline void WhileModal(QDialog& dialog, std::function<void()> steps, int timeoutMs = 10000)
{
    QTimer::singleShot(0, &dialog, std::move(steps));
    QTimer::singleShot(timeoutMs, &dialog, [&dialog] {
        if (dialog.isVisible()) dialog.reject();
    });
}

/// A temporary application folder, removed at the end (names that are not UTF-8 included).
class TempApp {
public:
    TempApp()
    {
        m_dir.setAutoRemove(false);
        QDir(m_dir.path()).mkpath(QStringLiteral("out"));
    }
    ~TempApp()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir.path().toStdString(), ignored);
    }
    TempApp(const TempApp&) = delete;
    TempApp& operator=(const TempApp&) = delete;
    AppPaths Paths() const { return AppPaths{Root()}; }
    std::string Root() const { return m_dir.path().toStdString() + "/"; }
    std::string Path(const std::string& relative) const { return Root() + relative; }
    bool IsValid() const { return m_dir.isValid(); }

private:
    QTemporaryDir m_dir;
};

}  // namespace dialogtest
