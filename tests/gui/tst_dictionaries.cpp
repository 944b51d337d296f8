// The six dictionary windows over a real database file, edited as the operator would.
#include <QAbstractItemModelTester>
#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QtTest>
#include <memory>

#include "data/Cp1251.h"
#include "data/ProfileDatabase.h"
#include "data/qd_dm.h"
#include "data/ui/DictionaryModel.h"
#include "data/ui/qd_dictionaries.h"
#include "tst_dialogs_support.h"

namespace {

// Gives the bytes that the database stores for a caption. It is meant for text that Windows-1251
// can hold, as at each call here; a refusal would not be reported.
std::string Cp1251(const QString& text)
{
    std::string bytes;
    Utf8ToCp1251(text.toStdString(), &bytes);
    return bytes;
}

/// A profile database in a temporary folder with a few dictionary rows and one profile,
/// opened by a data module as the program opens it.
class DictionaryFixture {
public:
    DictionaryFixture()
    {
        m_settings.database = m_app.Path("DB/QUENDAL.GDB");
        m_settings.password = "quillbark";
        CreateProfileDatabase(m_settings);
        // The rows are committed over a connection of their own before the module opens its
        // datasets. The generators are set past the keys written by hand, so the next nation gets
        // key 11.
        Execute({
            // In no order, with a null caption among them.
            "INSERT INTO NATIONS (NATION_ID, CAPTION) VALUES (1, '" + Cp1251("Украинка") + "')",
            "INSERT INTO NATIONS (NATION_ID, CAPTION) VALUES (2, '" + Cp1251("Белоруска") + "')",
            "INSERT INTO NATIONS (NATION_ID, CAPTION) VALUES (3, NULL)",
            "INSERT INTO NATIONS (NATION_ID, CAPTION) VALUES (4, '" + Cp1251("Русская") + "')",
            "SET GENERATOR GEN_NATION_ID TO 10",
            "INSERT INTO RELIGIONS (RELIGION_ID, CAPTION) VALUES (1, '" + Cp1251("Православие") + "')",
            "SET GENERATOR GEN_RELIGION_ID TO 10",
            "INSERT INTO GIRLS (GIRL_ID, NAME, NATION_ID, PRIORITY) VALUES (1, 'Anna', 1, 1)",
        });
        // Created last, once the file exists and holds its rows.
        module = std::make_unique<Tdm>();
        module->ConnectAndOpen(m_settings);
    }
    // Members are destroyed in reverse order of declaration, so module, declared first, would
    // outlive m_app. Resetting it here lets go of the database before the temporary folder is
    // removed.
    ~DictionaryFixture() { module.reset(); }

    /// Captions of the table as another attachment sees them: what is committed.
    QStringList Stored(const std::string& table)
    {
        // A connection separate from the module's, so changes that the module has not committed do
        // not show up in the result.
        TDatabase database;
        database.SetConnection(m_settings);
        database.Connect();
        TTransaction transaction(database);
        TDataset query(database, "check");
        query.Transaction = &transaction;
        // A table name cannot be an SQL parameter, so it is joined into the text; callers pass
        // fixed names.
        query.SetSelectSQL("SELECT CAPTION FROM " + table + " ORDER BY CAPTION");
        query.Open();
        QStringList captions;
        for (query.First(); !query.Eof(); query.Next()) {
            TField& caption = query.FieldByName("CAPTION");
            // Null gets a visible mark so that it differs from an empty caption; the grid shows
            // both as empty text.
            captions << (caption.IsNull() ? QStringLiteral("<null>")
                                          : QString::fromStdString(Cp1251ToUtf8(caption.AsString())));
        }
        query.Close();
        transaction.Commit();
        database.Disconnect();
        return captions;
    }

    std::unique_ptr<Tdm> module;

private:
    // Runs the statements in one transaction on a temporary connection, which is closed again
    // before the constructor goes on to the data module.
    void Execute(const std::vector<std::string>& statements)
    {
        TDatabase database;
        database.SetConnection(m_settings);
        database.Connect();
        TTransaction transaction(database);
        for (const std::string& sql : statements) database.ExecuteImmediate(sql, transaction);
        transaction.Commit();
        database.Disconnect();
    }

    dialogtest::TempApp m_app;
    ConnectionSettings m_settings;
};

// Reads the grid's own model, so the result has the order the operator sees, with the new-item row
// at index 0 and a null caption as an empty string.
QStringList Rows(const Tfrm_qd_dictionary& window)
{
    QStringList rows;
    const QAbstractItemModel& model = *window.Grid()->model();
    for (int row = 0; row < model.rowCount(); ++row) rows << model.index(row, 0).data().toString();
    return rows;
}

/// The cell editor open in the grid, if any.
QLineEdit* OpenEditor(Tfrm_qd_dictionary& window)
{
    // Qt hides a closed cell editor and deletes it later, so an old one can still be among the
    // children; the visibility check skips it.
    for (QLineEdit* editor : window.Grid()->findChildren<QLineEdit*>()) {
        if (editor->isVisible()) return editor;
    }
    return nullptr;
}

void ClickRow(Tfrm_qd_dictionary& window, int row)
{
    QTreeView* grid = window.Grid();
    // visualRect() is in viewport coordinates, so the click has to go to the viewport and not to
    // the tree view itself.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(row, 0)).center());
}

QAction* NavigatorAction(Tfrm_qd_dictionary& window, const char* name)
{
    // Gives null when the window has no action of that name; sixWindows() checks the navigator's
    // names in each window.
    return window.findChild<QAction*>(QString::fromLatin1(name));
}

// The prompt in the new-item row when it is not being edited; the tests expect it as row 0 of the
// grid.
const QString kNew = QStringLiteral("Щелкните здесь, чтобы добавить новую запись...");

}  // namespace

// Each test builds its own database and window and drives the window with clicks and keys while
// exec() runs. Results are then compared on two sides: Rows() for what the grid shows, and
// Stored() for what reached the database. Steps copy values that will change or vanish into outer
// variables, which are checked after exec().
class TstDictionaries : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { dialogtest::PrepareTestCase(); }

    void sixWindows_data();
    void sixWindows();
    void captionsAreSortedUnderTheNewItemRow();
    void addedCaptionIsCommittedAndSeenByTheProfileLookup();
    void renameAndDeleteAreCommittedAtOnce();
    void textOutsideWindows1251IsRefusedAndTheEditStaysOpen();
    void escapeAbandonsTheEditAndCloses();
};

void TstDictionaries::sixWindows_data()
{
    // The class name as text: it selects the class to build and also names the screenshot.
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QSize>("size");
    QTest::newRow("nations") << "Tfrm_qd_nations"
                             << "Национальности" << QSize(464, 332);
    QTest::newRow("marital status") << "Tfrm_qd_marital_status"
                                    << "Семейное положение" << QSize(448, 305);
    QTest::newRow("educations") << "Tfrm_qd_educations"
                                << "Образование" << QSize(425, 284);
    QTest::newRow("colors") << "Tfrm_qd_colors"
                            << "Цвета" << QSize(454, 324);
    QTest::newRow("religions") << "Tfrm_qd_religions"
                               << "Религии" << QSize(425, 284);
    QTest::newRow("occupations") << "Tfrm_qd_ocupation"
                                 << "Занимаемая должность" << QSize(425, 284);
}

void TstDictionaries::sixWindows()
{
    QFETCH(QString, window);
    QFETCH(QString, caption);
    QFETCH(QSize, size);
    DictionaryFixture fixture;
    Tdm& m = *fixture.module;
    std::unique_ptr<Tfrm_qd_dictionary> w;
    TDataset* dataset = nullptr;
    // The comma operator puts both assignments under the one condition, so the window and the
    // dataset it should edit are set together.
    if (window == "Tfrm_qd_nations") w = std::make_unique<Tfrm_qd_nations>(m), dataset = &m.qryNations;
    if (window == "Tfrm_qd_marital_status")
        w = std::make_unique<Tfrm_qd_marital_status>(m), dataset = &m.qryMaritalStatus;
    if (window == "Tfrm_qd_educations") w = std::make_unique<Tfrm_qd_educations>(m), dataset = &m.qryEducations;
    if (window == "Tfrm_qd_colors") w = std::make_unique<Tfrm_qd_colors>(m), dataset = &m.qryColors;
    if (window == "Tfrm_qd_religions") w = std::make_unique<Tfrm_qd_religions>(m), dataset = &m.qryReligions;
    if (window == "Tfrm_qd_ocupation") w = std::make_unique<Tfrm_qd_ocupation>(m), dataset = &m.qryOcupations;
    // A name in the table that matches none of the conditions leaves w null and ends the test
    // here.
    QVERIFY(w != nullptr);

    dialogtest::WhileModal(*w, [&] {
        QCOMPARE(w->windowTitle(), caption);
        QCOMPARE(w->size(), size);
        // Compares addresses: the window must work on the module's own dataset, because lookups
        // elsewhere in the module read from it.
        QVERIFY(&w->Model()->Dataset() == dataset);
        // Only "Закрыть", at the right end of the bar.
        QVERIFY(!w->btnOK->isVisible());
        QVERIFY(!w->btnCancel->isVisible());
        QVERIFY(w->btnClose->isVisible());
        // right() is the last pixel inside the button, hence the - 1. For a 425 wide window with
        // the button ending at pixel 414, the gap is 425 - 1 - 414 = 10.
        const int gap = size.width() - 1 - w->btnClose->geometry().right();
        QVERIFY2(gap >= 0 && gap <= 14, qPrintable(QString::number(gap)));
        // One column without a header, the new-item row on top, and the navigator.
        QVERIFY(w->Grid()->isHeaderHidden());
        QCOMPARE(w->Grid()->model()->columnCount(), 1);
        // The column keeps its title in the model even though the header is hidden.
        QCOMPARE(w->Grid()->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Название"));
        // value(0) gives an empty string for an empty list, so a grid without rows fails the
        // comparison and does not stop the program.
        QCOMPARE(Rows(*w).value(0), kNew);
        for (const char* name : {"navFirstAction", "navPriorAction", "navNextAction", "navLastAction",
                                 "navInsertAction", "navDeleteAction", "navPostAction", "navCancelAction"}) {
            QVERIFY2(NavigatorAction(*w, name) != nullptr, name);
        }
        // Taken before the click below, while the window is still on screen.
        dialogtest::SaveScreenshot(*w, window);
        QTest::mouseClick(w->btnClose, Qt::LeftButton);
    });
    w->exec();
    QVERIFY(!w->isVisible());
    // Leaving by the close button does not count as accepting.
    QVERIFY(!w->Accepted);
}

void TstDictionaries::captionsAreSortedUnderTheNewItemRow()
{
    DictionaryFixture fixture;
    // The window refers to the fixture's module, so the fixture is declared first and destroyed
    // last. It is not shown here: the rows are there after construction.
    Tfrm_qd_nations window(*fixture.module);
    // Checks the model's structure and signals whenever the model changes and reports faults as
    // test failures. Declared after the window, it is gone before the model it watches.
    QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The dataset keeps the database's order; the grid sorts, null captions first.
    QCOMPARE(Rows(window), (QStringList{kNew, QString(), QStringLiteral("Белоруска"), QStringLiteral("Русская"),
                                        QStringLiteral("Украинка")}));
}

void TstDictionaries::addedCaptionIsCommittedAndSeenByTheProfileLookup()
{
    DictionaryFixture fixture;
    Tdm& m = *fixture.module;
    Tfrm_qd_nations window(m);
    QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // No valid row is -1, so the value shows whether the steps got as far as Enter.
    int currentAfterEnter = -1;
    dialogtest::WhileModal(window, [&] {
        // Keyboard focus needs an active window, so the steps wait for that before they click and
        // type.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // A click on the new-item row opens its editor at once; existing rows are opened with F2
        // in the rename test.
        ClickRow(window, 0);
        QLineEdit* editor = OpenEditor(window);
        QVERIFY(editor != nullptr);
        // The prompt is not editable text: the editor starts empty.
        QCOMPARE(editor->text(), QString());
        dialogtest::TypeText(editor, QStringLiteral("Эстонка"));
        QTest::keyClick(editor, Qt::Key_Return);
        // Read before the window closes, to catch where Enter itself left the current row.
        currentAfterEnter = window.CurrentRow();
        QTest::mouseClick(window.btnClose, Qt::LeftButton);
    });
    window.exec();
    QCOMPARE(currentAfterEnter, 0);  // ready for the next new record
    QCOMPARE(Rows(window), (QStringList{kNew, QString(), QStringLiteral("Белоруска"), QStringLiteral("Русская"),
                                        QStringLiteral("Украинка"), QStringLiteral("Эстонка")}));
    // The module is still connected, so the new row must have been committed and not merely posted
    // to its dataset.
    QCOMPARE(fixture.Stored("NATIONS"),
             (QStringList{QStringLiteral("<null>"), QStringLiteral("Белоруска"), QStringLiteral("Русская"),
                          QStringLiteral("Украинка"), QStringLiteral("Эстонка")}));

    // The profile lookup finds the new caption at once, without re-opening anything.
    TDataset& nations = m.qryNations;
    int newKey = 0;
    for (int row = 0; row < nations.RecordCount(); ++row) {
        // Fields hold Windows-1251 bytes, so the caption is converted before it is compared.
        if (nations.FieldByName("CAPTION").AsStringAt(row) == Cp1251("Эстонка")) {
            newKey = nations.FieldByName("NATION_ID").AsIntegerAt(row);
        }
    }
    // The fixture left the generator at 10. If the caption had not been found, newKey would still
    // be 0 and fail here.
    QCOMPARE(newKey, 11);  // from the generator
    m.qryGirls.First();
    // Anna starts with nation 1. After her key is changed to 11, the NATION lookup must give the
    // caption that was added through the window.
    m.qryGirls.Edit();
    m.qryGirls.FieldByName("NATION_ID").SetInteger(newKey);
    m.qryGirls.Post();
    QCOMPARE(m.qryGirls.FieldByName("NATION").AsString(), Cp1251("Эстонка"));
}

void TstDictionaries::renameAndDeleteAreCommittedAtOnce()
{
    DictionaryFixture fixture;
    Tdm& m = *fixture.module;
    Tfrm_qd_nations window(m);
    QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    int currentAfterEnter = -1;
    // The table is read between the rename and the delete, as reading it after exec() would show
    // both changes together.
    QStringList storedAfterRename;
    dialogtest::WhileModal(window, [&] {
        // Rename "Белоруска" (row 2): it moves below "Русская", and Enter moves on from there.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.Grid()->setFocus();
        ClickRow(window, 2);
        // The click selects the row and F2 opens its editor, which starts with the present
        // caption.
        QTest::keyClick(window.Grid(), Qt::Key_F2);
        QLineEdit* editor = OpenEditor(window);
        QVERIFY(editor != nullptr);
        QCOMPARE(editor->text(), QStringLiteral("Белоруска"));
        // With everything selected, the first typed letter replaces the old caption.
        editor->selectAll();
        dialogtest::TypeText(editor, QStringLiteral("Татарка"));
        QTest::keyClick(editor, Qt::Key_Return);
        // Before the edit rows 2 to 4 are "Белоруска", "Русская", "Украинка"; after it they are
        // "Русская", "Татарка", "Украинка". The edited record is now row 3, so the next one is row
        // 4.
        currentAfterEnter = window.CurrentRow();
        storedAfterRename = fixture.Stored("NATIONS");
        // Enter outside an edit moves on too.
        ClickRow(window, 1);
        QTest::keyClick(window.Grid(), Qt::Key_Return);
        QCOMPARE(window.CurrentRow(), 2);

        // Delete "Украинка" with the navigator, and "Yes" to the question.
        ClickRow(window, 4);
        // Makes sure of the current row before the delete, which acts on whatever row is current.
        QCOMPARE(window.Grid()->currentIndex().data().toString(), QStringLiteral("Украинка"));
        // Must be alive before the action is triggered: the question is answered from its timer
        // while trigger() is still running, so Seen() can be checked on the next line.
        dialogtest::BoxAnswerer answers(QStringLiteral("Yes"));
        NavigatorAction(window, "navDeleteAction")->trigger();
        QCOMPARE(answers.Seen().size(), std::size_t(1));
        QCOMPARE(answers.Seen()[0].title, QStringLiteral("Confirm"));
        // With no edit open, Esc in the grid closes the window and ends exec().
        QTest::keyClick(window.Grid(), Qt::Key_Escape);
    });
    window.exec();
    QCOMPARE(storedAfterRename, (QStringList{QStringLiteral("<null>"), QStringLiteral("Русская"),
                                             QStringLiteral("Татарка"), QStringLiteral("Украинка")}));
    QCOMPARE(currentAfterEnter, 4);  // "Татарка" stands at row 3 now; Enter went on to row 4
    QCOMPARE(Rows(window), (QStringList{kNew, QString(), QStringLiteral("Русская"), QStringLiteral("Татарка")}));
    QCOMPARE(fixture.Stored("NATIONS"),
             (QStringList{QStringLiteral("<null>"), QStringLiteral("Русская"), QStringLiteral("Татарка")}));
    // The profile that named the deleted nation now shows an empty caption.
    m.qryGirls.First();
    // Anna was inserted with nation 1, which is the deleted "Украинка", so the lookup finds no
    // caption for her.
    QCOMPARE(m.qryGirls.FieldByName("NATION").AsString(), std::string());
}

void TstDictionaries::textOutsideWindows1251IsRefusedAndTheEditStaysOpen()
{
    DictionaryFixture fixture;
    Tfrm_qd_religions window(*fixture.module);
    QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Without a button text it clicks the first button of each box. It lives until the end of the
    // test, so it also records a second error box if one appears.
    dialogtest::BoxAnswerer answerer;
    QString textAfterRefusal;
    bool editorStayedOpen = false;
    dialogtest::WhileModal(window, [&] {
        QVERIFY(QTest::qWaitForWindowActive(&window));
        ClickRow(window, 0);
        QLineEdit* editor = OpenEditor(window);
        QVERIFY(editor != nullptr);
        dialogtest::TypeText(editor, QStringLiteral("Łaska"));
        QTest::keyClick(editor, Qt::Key_Return);
        // Lets events run until the error box has been answered and does not rely on it opening
        // during the key press.
        QVERIFY(answerer.WaitFor(1));
        QTest::qWait(20);
        // The editor is looked up again because the earlier pointer might refer to one that has
        // since been closed.
        QLineEdit* still = OpenEditor(window);
        editorStayedOpen = still != nullptr && still->isVisible();
        // When no editor is left, these steps are skipped and the check after exec() reports it.
        if (still != nullptr) {
            textAfterRefusal = still->text();
            // The error box may have taken the focus, so it is put back before typing goes on.
            still->setFocus();
            still->selectAll();
            dialogtest::TypeText(still, QStringLiteral("Католицизм"));
            QTest::keyClick(still, Qt::Key_Return);
        }
        QTest::qWait(50);  // a late error box would be counted below
        QTest::mouseClick(window.btnClose, Qt::LeftButton);
    });
    window.exec();
    QVERIFY(editorStayedOpen);
    // The refused text stays in the editor for the operator to correct.
    QCOMPARE(textAfterRefusal, QStringLiteral("Łaska"));
    // One box for the refused text and none for the good caption that followed.
    QCOMPARE(answerer.Seen().size(), std::size_t{1});
    QVERIFY2(answerer.Seen()[0].text.contains(QStringLiteral("«Ł»")), qPrintable(answerer.Seen()[0].text));
    // The refused caption left no row behind, and the corrected one was stored as a single new
    // row.
    QCOMPARE(fixture.Stored("RELIGIONS"), (QStringList{QStringLiteral("Католицизм"), QStringLiteral("Православие")}));
}

void TstDictionaries::escapeAbandonsTheEditAndCloses()
{
    DictionaryFixture fixture;
    Tfrm_qd_religions window(*fixture.module);
    QAbstractItemModelTester tester(window.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    dialogtest::WhileModal(window, [&] {
        QVERIFY(QTest::qWaitForWindowActive(&window));
        ClickRow(window, 0);
        QLineEdit* editor = OpenEditor(window);
        QVERIFY(editor != nullptr);
        dialogtest::TypeText(editor, QStringLiteral("Буддизм"));
        // One Esc does both jobs: it drops the open edit and closes the window. The steps contain
        // no other way of closing it.
        QTest::keyClick(editor, Qt::Key_Escape);
    });
    window.exec();
    QVERIFY(!window.isVisible());
    QVERIFY(!window.Accepted);
    // The typed caption never reached the database, and the row that was there is unchanged.
    QCOMPARE(fixture.Stored("RELIGIONS"), QStringList{QStringLiteral("Православие")});
    // The model must not keep a half-entered record either: the new-item row shows its prompt
    // again.
    QCOMPARE(Rows(window), (QStringList{kNew, QStringLiteral("Православие")}));
}

// The tests show windows and send them events, so they run under the QApplication that this macro
// creates.
QTEST_MAIN(TstDictionaries)
#include "tst_dictionaries.moc"
