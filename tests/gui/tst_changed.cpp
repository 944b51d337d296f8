// The changed-files dialog over a real output folder and a real fingerprint store.
#include <QAbstractItemModelTester>
#include <QFrame>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeView>
#include <QtTest>
#include <fstream>

#include "tracking/ChangeComparison.h"
#include "tracking/Fingerprints.h"
#include "tracking/ui/qd_show_changed.h"
#include "tst_dialogs_support.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps the bytes exactly as given, and truncation drops the old contents, so a
    // shorter rewrite leaves no tail behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

/// An output folder marked as published, then changed: one file changed, one added, one removed.
struct MarkedSite {
    // Must stay the first member: members are initialised in declaration order, and both paths
    // below are built from it.
    dialogtest::TempApp app;
    // The trailing slash is needed, because file names are appended to this string directly.
    std::string out = app.Path("out/");
    std::string store = app.Path("files.hash");

    MarkedSite()
    {
        WriteFile(out + "gallery1.htm", "<html>1</html>");
        WriteFile(out + "ID5_1.htm", "<html>5</html>");
        // Written with a small extension, but its row after removal reads "ID_S_5.JPG", the
        // spelling that comes from the store.
        WriteFile(out + "ID_S_5.jpg", "jpeg");
        // Comes after the three writes so that the store covers all of them; a file written later
        // counts as added.
        StoreHashes(out, store);
    }
    // gallery1.htm is left alone on purpose: it must not appear in the list, so exactly three rows
    // are expected.
    void Change()
    {
        WriteFile(out + "ID5_1.htm", "<html>5, changed</html>");
        WriteFile(out + "gallery2.htm", "<html>2</html>");
        std::remove((out + "ID_S_5.jpg").c_str());
    }
};

// The view has to be shown and laid out before this is called, or there is no cell rectangle to
// sample.
QColor CellColour(QTreeView& view, int row, int column)
{
    const QRect rect = view.visualRect(view.model()->index(row, column));
    // visualRect() answers in viewport coordinates, so the viewport is grabbed and not the whole
    // view, whose header would shift the rows.
    const QImage image = view.viewport()->grab().toImage();
    // Right of any text and left of the grid line.
    return image.pixelColor(rect.right() - 4, rect.center().y());
}

}  // namespace

// Qt Test runs the private slots one by one, with initTestCase() once before them. Each test
// builds its own dialog, so none depends on what another left.
class TstChanged : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { dialogtest::PrepareTestCase(); }

    void windowLayout();
    void rowsTextsAndColours();
    void refreshRepeatsTheComparisonWithTheRememberedPaths();
    void firstColumnTakesUpTheWidth();
    void fileNamesShowAsUtf8OrWindows1251();
};

void TstChanged::windowLayout()
{
    Tfrm_qd_show_changed dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Файлы, которые изменились"));
    QCOMPARE(dialog.size(), QSize(448, 433));
    QVERIFY(!dialog.btnOK->isVisible());
    QVERIFY(!dialog.btnCancel->isVisible());
    QVERIFY(dialog.btnClose->isVisible());

    QCOMPARE(dialog.Panel3->geometry().top(), 0);
    QCOMPARE(dialog.Panel3->height(), 33);
    QCOMPARE(dialog.Panel3->width(), 448);
    QCOMPARE(dialog.Button1->text(), QStringLiteral("Обновить"));
    QCOMPARE(dialog.Button1->size(), QSize(75, 25));
    QVERIFY(dialog.Button1->x() < 10);
    // mapTo() gives the position in the dialog whatever panels lie between, so the checks below
    // can be added up in one coordinate system.
    const int barTop = dialog.Panel1->mapTo(&dialog, QPoint(0, 0)).y();
    QCOMPARE(barTop, 433 - 41);
    QCOMPARE(dialog.Panel2->height(), 32);
    QCOMPARE(dialog.Panel2->mapTo(&dialog, QPoint(0, 0)).y(), barTop - 32);
    const QRect list(dialog.vstFiles->mapTo(&dialog, QPoint(0, 0)), dialog.vstFiles->size());
    QCOMPARE(list.top(), 33);
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1: the bar starts at
    // 392, Panel2 at 360, and the list fills rows 33 to 359.
    QCOMPARE(list.bottom(), barTop - 32 - 1);

    QHeaderView* header = dialog.vstFiles->header();
    QVERIFY(!dialog.vstFiles->isHeaderHidden());
    QVERIFY(!dialog.vstFiles->rootIsDecorated());
    QCOMPARE(dialog.vstFiles->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Файл"));
    QCOMPARE(dialog.vstFiles->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Состояние"));
    QCOMPARE(header->sectionSize(0), 364);
    QCOMPARE(header->sectionSize(1), 80);
    QVERIFY(header->sectionsMovable());
    // Interactive sections are not stretched by the header itself, so the first column follows the
    // window only through the dialog's own resizing, which firstColumnTakesUpTheWidth() checks.
    QCOMPARE(header->sectionResizeMode(0), QHeaderView::Interactive);
    QCOMPARE(header->sectionResizeMode(1), QHeaderView::Interactive);
}

void TstChanged::rowsTextsAndColours()
{
    MarkedSite site;
    site.Change();
    Tfrm_qd_show_changed dialog;
    // Attached before the comparison so that it watches the model while the rows are filled in; a
    // broken model rule then fails the test.
    QAbstractItemModelTester tester(dialog.vstFiles->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    dialog.CompareHashes(site.out, site.store);
    // The free function supplies the expected rows, and the dialog must show them in the same
    // order.
    const std::vector<TChangedFile> expected = ::CompareHashes(site.out, site.store);
    QCOMPARE(expected.size(), std::size_t{3});

    // Indexed by TChangedFile::State, so the entries must stay in the order of its values: removed
    // 0, added 1, changed 2.
    const struct {
        const char* state;
        QColor colour;
    } look[] = {{"Удален", QColor(255, 0, 0)}, {"Добавлен", QColor(0, 255, 255)}, {"Изменен", QColor(0, 255, 0)}};

    // Handed over before exec(), which blocks until the dialog closes. The steps therefore have to
    // close it themselves, or the test would hang there.
    dialogtest::WhileModal(dialog, [&] {
        QTreeView& view = *dialog.vstFiles;
        QAbstractItemModel& model = *view.model();
        QCOMPARE(model.rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            const TChangedFile& file = expected[static_cast<std::size_t>(row)];
            QCOMPARE(model.index(row, 0).data().toString(), QString::fromStdString(file.FileName));
            QCOMPARE(model.index(row, 1).data().toString(), QString::fromUtf8(look[file.State].state));
            QCOMPARE(CellColour(view, row, 0), look[file.State].colour);
            QCOMPARE(CellColour(view, row, 1), look[file.State].colour);
        }
        // The removed file is last, spelled as the store keeps it.
        QCOMPARE(model.index(2, 0).data().toString(), QStringLiteral("ID_S_5.JPG"));
        dialogtest::SaveScreenshot(dialog, QStringLiteral("Tfrm_qd_show_changed"));
        QTest::mouseClick(dialog.btnClose, Qt::LeftButton);
    });
    dialog.exec();
    QVERIFY(!dialog.isVisible());
}

void TstChanged::refreshRepeatsTheComparisonWithTheRememberedPaths()
{
    MarkedSite site;
    Tfrm_qd_show_changed dialog;
    QAbstractItemModelTester tester(dialog.vstFiles->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Before any marking there is no store: nothing to list, whatever the folder holds.
    dialog.CompareHashes(site.out, site.app.Path("never-marked.hash"));
    QCOMPARE(dialog.vstFiles->model()->rowCount(), 0);

    // Replaces the remembered store that does not exist. Had the dialog kept the first path, the
    // refresh below would still list nothing.
    dialog.CompareHashes(site.out, site.store);
    QCOMPARE(dialog.ComparedFolder(), site.out);
    QCOMPARE(dialog.ComparedStore(), site.store);
    // No row count can be -1, so the final check against 0 also proves that the steps ran.
    int rowsBefore = -1;
    dialogtest::WhileModal(dialog, [&] {
        rowsBefore = dialog.vstFiles->model()->rowCount();
        WriteFile(site.out + "gallery1.htm", "<html>1, changed while the window was open</html>");
        // The button passes no paths, so finding the one rewritten file shows that the folder and
        // store of the last comparison were used again.
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        QCOMPARE(dialog.vstFiles->model()->rowCount(), 1);
        QCOMPARE(dialog.vstFiles->model()->index(0, 0).data().toString(), QStringLiteral("gallery1.htm"));
        QCOMPARE(dialog.vstFiles->model()->index(0, 1).data().toString(), QStringLiteral("Изменен"));
        // The key goes to the list and not to the dialog, which shows that Escape closes the
        // window while the list has the focus.
        QTest::keyClick(dialog.vstFiles, Qt::Key_Escape);
    });
    dialog.exec();
    QCOMPARE(rowsBefore, 0);
    QVERIFY(!dialog.isVisible());
}

void TstChanged::firstColumnTakesUpTheWidth()
{
    Tfrm_qd_show_changed dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QHeaderView* header = dialog.vstFiles->header();
    // Widening the second column leaves the first at 364. From there the first column moves by the
    // change in window width: 448 to 548 adds 100, giving 464, and 548 to 498 takes 50, giving
    // 414.
    header->resizeSection(1, 120);
    dialog.SetClientSize(548, 433);
    // Retries while events are processed, since the new width may reach the header only after the
    // resize call has returned.
    QTRY_COMPARE(header->sectionSize(0), 464);
    QCOMPARE(header->sectionSize(1), 120);
    dialog.SetClientSize(498, 433);
    QTRY_COMPARE(header->sectionSize(0), 414);
}

void TstChanged::fileNamesShowAsUtf8OrWindows1251()
{
    MarkedSite site;
    WriteFile(site.out + "\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE.jpg", "utf-8 name");  // "фото.jpg" in UTF-8
    // These bytes are not valid UTF-8: 0xE3 opens a three-byte sequence, but 0xE0 cannot continue
    // it. That is how the two encodings can be told apart. The file system must accept such raw
    // names.
    WriteFile(site.out + "\xE3\xE0\xEB.htm", "1251 name");                       // "гал.htm" in Windows-1251
    Tfrm_qd_show_changed dialog;
    QAbstractItemModelTester tester(dialog.vstFiles->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    dialog.CompareHashes(site.out, site.store);
    QStringList names;
    for (int row = 0; row < dialog.vstFiles->model()->rowCount(); ++row) {
        names << dialog.vstFiles->model()->index(row, 0).data().toString();
    }
    // Sorted so that the check does not depend on row order. Only the two added files are listed,
    // since the marked ones are unchanged.
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("гал.htm"), QStringLiteral("фото.jpg")}));
}

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstChanged)
#include "tst_changed.moc"
