// The windows a generation run shows: progress, the deletion error, the questions, the changed files.
#include <QDialog>
#include <QMainWindow>
#include <QProgressBar>
#include <QScreen>
#include <QTreeView>
#include <QtTest>
#include <fstream>

#include "generator/GenerationRun.h"
#include "generator/ui/QtRunUi.h"
#include "tracking/Fingerprints.h"
#include "tracking/ui/qd_show_changed.h"
#include "tst_dialogs_support.h"

namespace {

// Measures the frame, title bar included, against the screen area left free by panels. The
// tolerance absorbs integer rounding of the centres: 1 pixel off both ways sums to 2 and passes, 2
// and 1 sum to 3 and fail.
bool CentredOnScreen(const QWidget& window)
{
    const QPoint centre = window.frameGeometry().center();
    const QPoint screen = QGuiApplication::primaryScreen()->availableGeometry().center();
    return (centre - screen).manhattanLength() <= 2;
}

}  // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so every case
// gets a new main window and a new changed-files window. The QtRunUi in each test only refers to
// these two and, being local, is gone before cleanup() destroys them.
class TstRunUi : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { dialogtest::PrepareTestCase(); }
    void init()
    {
        m_main = std::make_unique<QMainWindow>();
        // Placed in the corner, so that on a larger screen a window centred over its parent would
        // fail the check for the screen's centre.
        m_main->setGeometry(0, 0, 500, 400);
        m_main->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
        m_changed = std::make_unique<Tfrm_qd_show_changed>(m_main.get());
    }
    void cleanup()
    {
        // Goes first because it was made with m_main: a Qt child left to its parent would be
        // deleted there and then again by its unique_ptr.
        m_changed.reset();
        m_main.reset();
    }

    void progressWindowCountsWithoutBlocking();
    void questions_data();
    void questions();
    void deleteErrorBox();
    void changedFilesAreComparedThenShown();

private:
    // Declared before m_changed and so destroyed after it, the same order as in cleanup().
    std::unique_ptr<QMainWindow> m_main;
    std::unique_ptr<Tfrm_qd_show_changed> m_changed;
};

void TstRunUi::progressWindowCountsWithoutBlocking()
{
    QtRunUi ui(*m_changed, m_main.get());
    ui.ShowProgress(5);
    QDialog* window = ui.ProgressWindow();
    QVERIFY(window != nullptr);
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Обработка информации..."));
    QCOMPARE(window->windowModality(), Qt::NonModal);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QVERIFY(CentredOnScreen(*window));
    QCOMPARE(window->findChildren<QProgressBar*>().size(), 1);
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    QVERIFY(bar != nullptr);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 5);
    QCOMPARE(bar->value(), 0);

    // Each step also lets waiting events through: a queued call runs.
    bool ran = false;
    // A queued call waits for the event loop, which this test does not run itself, so ran can
    // become true only if StepProgress() processes events.
    QMetaObject::invokeMethod(
        m_main.get(), [&ran] { ran = true; }, Qt::QueuedConnection);
    // Three of five steps, so the value checked is neither the start nor the end of the range.
    for (int i = 0; i < 3; ++i) ui.StepProgress();
    QVERIFY(ran);
    QCOMPARE(bar->value(), 3);
    dialogtest::SaveScreenshot(*window, QStringLiteral("ProgressWindow"));

    // Becomes null only on real destruction, so a window that was merely hidden would fail below.
    QPointer<QDialog> gone(window);
    ui.CloseProgress();
    QVERIFY(ui.ProgressWindow() == nullptr);
    QVERIFY(gone.isNull());
}

// "Yes" and "No" are button texts for the answerer to click. "Esc" and "Return" match no button of
// the box; for them questions() sends the key itself.
void TstRunUi::questions_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << "Yes" << true;
    QTest::newRow("No") << "No" << false;
    QTest::newRow("Esc answers No") << "Esc" << false;
    QTest::newRow("Return takes the default, Yes") << "Return" << true;
}

void TstRunUi::questions()
{
    QFETCH(QString, answer);
    QFETCH(bool, yes);
    QtRunUi ui(*m_changed, m_main.get());
    // Set up before Ask(), which does not return until the box is answered.
    dialogtest::BoxAnswerer answerer(answer);
    bool centred = false;
    answerer.onShown = [&](QMessageBox& box) {
        // Taken while the box is on screen; after Ask() returns there is no box left to measure.
        centred = CentredOnScreen(box);
        if (answer == "Esc") QTest::keyClick(&box, Qt::Key_Escape);
        if (answer == "Return") QTest::keyClick(&box, Qt::Key_Return);
        if (answer == "Yes") dialogtest::SaveScreenshot(box, QStringLiteral("ConfirmBox"));
    };
    QCOMPARE(ui.Ask(kAskShowChanged), yes);
    QCOMPARE(answerer.Seen().size(), std::size_t{1});
    const dialogtest::SeenBox& box = answerer.Seen().front();
    QCOMPARE(box.title, QStringLiteral("Confirm"));
    QCOMPARE(box.text, QStringLiteral("Показать файлы, которые были изменены?"));
    QCOMPARE(box.icon, QMessageBox::Question);
    QCOMPARE(box.buttons, (QStringList{QStringLiteral("Yes"), QStringLiteral("No")}));
    QCOMPARE(box.defaultButton, QStringLiteral("Yes"));
    QVERIFY(centred);
}

void TstRunUi::deleteErrorBox()
{
    QtRunUi ui(*m_changed, m_main.get());
    dialogtest::BoxAnswerer answerer;
    // The box is gone once ShowDeleteError() returns, so the picture is taken here and the checks
    // below use the answerer's record.
    answerer.onShown = [](QMessageBox& box) { dialogtest::SaveScreenshot(box, QStringLiteral("DeleteErrorBox")); };
    ui.ShowDeleteError(kDeleteErrorMessage);
    QCOMPARE(answerer.Seen().size(), std::size_t{1});
    const dialogtest::SeenBox& box = answerer.Seen().front();
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("Ошибка удаления старых файлов!!!"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
}

void TstRunUi::changedFilesAreComparedThenShown()
{
    dialogtest::TempApp app;
    const std::string out = app.Path("out/");
    const std::string store = app.Path("files.hash");
    // The temporary stream is closed at the end of the statement, so the page is complete on disk
    // before it is hashed.
    std::ofstream(out + "gallery1.htm") << "<html>1</html>";
    // Only gallery1.htm exists at this point. gallery2.htm, written afterwards, is the one file
    // the store does not know, so it alone must be listed as added.
    StoreHashes(out, store);
    std::ofstream(out + "gallery2.htm") << "<html>2</html>";

    QtRunUi ui(*m_changed, m_main.get());
    QStringList shown;
    bool modal = false;
    // The rows are read while the window is open, and the click on its close button then lets
    // ShowChangedFiles() return.
    dialogtest::WhileModal(*m_changed, [&] {
        modal = QApplication::activeModalWidget() == m_changed.get();
        QAbstractItemModel& rows = *m_changed->vstFiles->model();
        for (int row = 0; row < rows.rowCount(); ++row) {
            shown << rows.index(row, 0).data().toString() + " " + rows.index(row, 1).data().toString();
        }
        QTest::mouseClick(m_changed->btnClose, Qt::LeftButton);
    });
    ui.ShowChangedFiles(out, store);
    QVERIFY(modal);
    QCOMPARE(shown, QStringList{QStringLiteral("gallery2.htm Добавлен")});
    QVERIFY(!m_changed->isVisible());
    // The window is closed but still owned by the fixture, so what it compared can be read
    // afterwards.
    QCOMPARE(m_changed->ComparedFolder(), out);
    QCOMPARE(m_changed->ComparedStore(), store);
}

QTEST_MAIN(TstRunUi)
#include "tst_runui.moc"
