// Two desks on one Firebird server, one of them the desktop program: what the operator sees when
// the other desk changed or deleted the profile being edited in the grid.
#include <QLineEdit>
#include <QMessageBox>
#include <QToolButton>
#include <QtTest>

#include "app/ui/NavigatorBar.h"
#include "support/FirebirdServer.h"
#include "tst_profile_support.h"

using namespace desktoptest;

class TstDesks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { PrepareTestCase(); }
    void anEditOverTheOtherDesksChangeIsRefusedAndStaysInEdit();
    void editsOfDifferentFieldsAreBothKept();
    void anEditOfAProfileTheOtherDeskDeletedIsRefused();
    void anEditTypedWhileTheServerRestartedIsStoredByTheNextPost();
};

namespace {

constexpr int kName = ProfileTableModel::ColName;
constexpr int kMail = ProfileTableModel::ColEMail;

/// The desktop program over the server, on two profiles "Анна" (GIRL_ID 2) and "Яна" (1).
void StartOverServer(Desktop& d, FirebirdServer& server)
{
    d.settings.database = server.Connection("DESKS.GDB");
    d.settings.user = "SYSDBA";
    d.settings.password = server.Password();
    CreateProfileDatabase(d.settings);
    d.Execute({
        "INSERT INTO GIRLS (GIRL_ID, NAME, E_MAIL, PRIORITY) VALUES (1, '" + Cp1251("Яна") +
            "', 'yana@example.org', 1)",
        "INSERT INTO GIRLS (GIRL_ID, NAME, E_MAIL, PRIORITY) VALUES (2, '" + Cp1251("Анна") +
            "', 'anna@example.org', 2)",
    });
    d.Start();
}

/// Opens the cell's editor with F2 and types the text over what it holds.
QLineEdit* Retype(Desktop& d, const QModelIndex& cell, const QString& text)
{
    ClickCell(d.View(), cell);
    QTest::keyClick(&d.View(), Qt::Key_F2);
    WaitUntil([&d] {
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        return editor && editor->parentWidget() == d.View().viewport();
    });
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (editor == nullptr || editor->parentWidget() != d.View().viewport()) return nullptr;
    editor->selectAll();
    TypeText(editor, text);
    return editor;
}

/// This desk types the text into a cell of «Анна»; the other desk commits its statement
/// meanwhile; then Enter posts. False when no cell editor opened.
bool TypeWhileTheOtherDeskWrites(Desktop& d, int column, const QString& text, const std::string& otherDesk)
{
    QLineEdit* editor = Retype(d, d.RowOf(QStringLiteral("Анна"), column), text);
    if (editor == nullptr) return false;
    d.Execute({otherDesk});
    QTest::keyClick(editor, Qt::Key_Return);
    return true;
}

std::string Committed(Desktop& d, const char* column)
{
    return d.Value(std::string("SELECT ") + column + " FROM GIRLS WHERE GIRL_ID = 2");
}

}  // namespace

void TstDesks::anEditOverTheOtherDesksChangeIsRefusedAndStaysInEdit()
{
    FirebirdServer server;
    Desktop d(Desktop::Database::Missing);
    StartOverServer(d, server);
    BoxAnswerer answers;
    QVERIFY(TypeWhileTheOtherDeskWrites(d, kMail, QStringLiteral("mine@example.org"),
                                        "UPDATE GIRLS SET E_MAIL = 'theirs@example.org' WHERE GIRL_ID = 2"));
    QVERIFY(answers.WaitFor(1));
    const SeenBox& box = answers.Seen().front();
    QVERIFY2(box.text.contains(QStringLiteral("Анна")), qPrintable(box.text));
    QVERIFY2(box.text.contains(QStringLiteral("изменена другим пользователем")), qPrintable(box.text));
    QVERIFY2(box.text.contains(QStringLiteral("E_MAIL")), qPrintable(box.text));
    QCOMPARE(box.parentName, QStringLiteral("frm_qd_main"));

    // Nothing of the other desk's was written over; this desk's typing is still there, in edit.
    QCOMPARE(Committed(d, "E_MAIL"), std::string("theirs@example.org"));
    TDataset& girls = d.desktop->DataModule().qryGirls;
    QCOMPARE(girls.State(), DatasetState::Edit);
    QCOMPARE(d.RowOf(QStringLiteral("Анна"), kMail).data().toString(), QStringLiteral("mine@example.org"));
    QTest::qWait(50);
    QCOMPARE(answers.Seen().size(), std::size_t{1});

    // The operator gives up the edit and refreshes: the other desk's value is shown.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(WaitUntil([&girls] { return girls.State() == DatasetState::Browse; }));
    NavButtonOf(d.Navigator(), NavButton::Refresh)->click();
    QVERIFY(WaitUntil([&d] {
        return d.RowOf(QStringLiteral("Анна"), kMail).data().toString() == QStringLiteral("theirs@example.org");
    }));
    QCOMPARE(answers.Seen().size(), std::size_t{1});
}

void TstDesks::editsOfDifferentFieldsAreBothKept()
{
    FirebirdServer server;
    Desktop d(Desktop::Database::Missing);
    StartOverServer(d, server);
    BoxAnswerer answers;
    QVERIFY(TypeWhileTheOtherDeskWrites(d, kName, QStringLiteral("Анна-Мария"),
                                        "UPDATE GIRLS SET E_MAIL = 'theirs@example.org' WHERE GIRL_ID = 2"));
    TDataset& girls = d.desktop->DataModule().qryGirls;
    QVERIFY(WaitUntil([&girls] { return girls.State() == DatasetState::Browse; }));
    QTest::qWait(50);
    QCOMPARE(answers.Seen().size(), std::size_t{0});
    QCOMPARE(FromCp1251(Committed(d, "NAME")), QStringLiteral("Анна-Мария"));
    QCOMPARE(Committed(d, "E_MAIL"), std::string("theirs@example.org"));
}

void TstDesks::anEditOfAProfileTheOtherDeskDeletedIsRefused()
{
    FirebirdServer server;
    Desktop d(Desktop::Database::Missing);
    StartOverServer(d, server);
    BoxAnswerer answers;
    QVERIFY(TypeWhileTheOtherDeskWrites(d, kMail, QStringLiteral("mine@example.org"),
                                        "DELETE FROM GIRLS WHERE GIRL_ID = 2"));
    QVERIFY(answers.WaitFor(1));
    const QString text = answers.Seen().front().text;
    QVERIFY2(text.contains(QStringLiteral("Анна")) && text.contains(QStringLiteral("удалена другим пользователем")),
             qPrintable(text));
    // Not brought back by the post.
    QCOMPARE(d.Value("SELECT COUNT(*) FROM GIRLS"), std::string("1"));
    QVERIFY(d.Main().isVisible());
    // Given up with Esc and refreshed, the profile goes from the grid.
    TDataset& girls = d.desktop->DataModule().qryGirls;
    d.View().setFocus(Qt::OtherFocusReason);
    QTest::keyClick(&d.View(), Qt::Key_Escape);
    QVERIFY(WaitUntil([&girls] { return girls.State() == DatasetState::Browse; }));
    NavButtonOf(d.Navigator(), NavButton::Refresh)->click();
    QVERIFY(WaitUntil([&d] { return !d.RowOf(QStringLiteral("Анна")).isValid(); }));
    QCOMPARE(d.Column(kName), QStringList{QStringLiteral("Яна")});
    QCOMPARE(answers.Seen().size(), std::size_t{1});
}

void TstDesks::anEditTypedWhileTheServerRestartedIsStoredByTheNextPost()
{
    FirebirdServer server;
    Desktop d(Desktop::Database::Missing);
    StartOverServer(d, server);
    QLineEdit* editor = Retype(d, d.RowOf(QStringLiteral("Анна"), kMail), QStringLiteral("mine@example.org"));
    QVERIFY(editor);
    server.Kill();
    server.Start();

    // Enter: the post finds the connection gone and says so; the typing stays.
    BoxAnswerer answers;
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(answers.WaitFor(1));
    QVERIFY2(answers.Seen().front().text.contains(QString::fromStdString(d.settings.database)),
             qPrintable(answers.Seen().front().text));
    TDataset& girls = d.desktop->DataModule().qryGirls;
    QCOMPARE(girls.State(), DatasetState::Edit);
    QCOMPARE(d.RowOf(QStringLiteral("Анна"), kMail).data().toString(), QStringLiteral("mine@example.org"));

    // The navigator's Post connects again and stores it.
    NavButtonOf(d.Navigator(), NavButton::Post)->click();
    QVERIFY(WaitUntil([&girls] { return girls.State() == DatasetState::Browse; }));
    QCOMPARE(Committed(d, "E_MAIL"), std::string("mine@example.org"));
    QCOMPARE(d.RowOf(QStringLiteral("Анна"), kMail).data().toString(), QStringLiteral("mine@example.org"));
    QTest::qWait(50);
    QCOMPARE(answers.Seen().size(), std::size_t{1});
}

QTEST_MAIN(TstDesks)
#include "tst_desks.moc"
