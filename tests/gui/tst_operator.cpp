// The desktop program in an operator's hands: keys in the grid and the cards, where the focus
// goes, what a generation run leaves of the window, the questions before a delete, the menus
// from the keyboard. The database is checked afterwards through a second attachment.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QToolButton>
#include <QtTest>

#include "app/ui/ImageEditor.h"
#include "app/ui/NavigatorBar.h"
#include "app/ui/PersonalCardView.h"
#include "app/ui/PhotoCardView.h"
#include "data/ui/DictionaryModel.h"
#include "data/ui/qd_dictionaries.h"
#include "generator/GenerationRun.h"
#include "tst_profile_support.h"

using namespace desktoptest;

class TstOperator : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { PrepareTestCase(); }

    void tabMovesBetweenTheCellsOfTheEditedRow_data();
    void tabMovesBetweenTheCellsOfTheEditedRow();
    void newItemRowKeepsTheCursorAfterTab();
    void keysThatLeaveACellEditTheRowShownAsCurrent();
    void clickOnAReadOnlyCardFieldTakesTheFocus();
    void navigatorDeleteAsksFirst_data();
    void navigatorDeleteAsksFirst();
    void menusOpenFromTheKeyboard();
    void gridShowsItsProfilesThroughARunAndKeepsItsState();
    void suspendedViewsKeepTheirRowsUntilTheDatasetIsBack();
};

namespace {

constexpr int kName = ProfileTableModel::ColName;
constexpr int kBirth = ProfileTableModel::ColDateOfBirth;
constexpr int kMail = ProfileTableModel::ColEMail;
constexpr int kId = ProfileTableModel::ColId;
constexpr int kPriority = ProfileTableModel::ColPriority;

/// Three profiles; the grid shows them as "Анна", "Вера", "Яна".
void SeedThree(Desktop& d)
{
    d.Execute({
        "INSERT INTO GIRLS (GIRL_ID, NAME, DATE_OF_BIRTH, E_MAIL, ID, PRIORITY) VALUES (1, '" + Cp1251("Яна") +
            "', '1990-03-05', 'yana@example.org', 7, 1)",
        "INSERT INTO GIRLS (GIRL_ID, NAME, DATE_OF_BIRTH, E_MAIL, ID, PRIORITY) VALUES (2, '" + Cp1251("Анна") +
            "', '1985-11-20', 'anna@example.org', 8, 2)",
        "INSERT INTO GIRLS (GIRL_ID, NAME, DATE_OF_BIRTH, E_MAIL, ID, PRIORITY) VALUES (3, '" + Cp1251("Вера") +
            "', '1979-06-01', 'vera@example.org', 9, 3)",
        "SET GENERATOR GEN_GIRL_ID TO 10",
    });
}

/// Each profile as stored: "NAME|DATE_OF_BIRTH|E_MAIL|ID|PRIORITY", by GIRL_ID.
QStringList Stored(Desktop& d)
{
    QStringList rows;
    for (const auto& row : d.Query("SELECT NAME, DATE_OF_BIRTH, E_MAIL, ID, PRIORITY FROM GIRLS ORDER BY GIRL_ID")) {
        QStringList columns;
        for (const std::string& value : row) columns << FromCp1251(value);
        rows << columns.join(QLatin1Char('|'));
    }
    return rows;
}

const QStringList kSeeded = {"Яна|1990-03-05|yana@example.org|7|1", "Анна|1985-11-20|anna@example.org|8|2",
                             "Вера|1979-06-01|vera@example.org|9|3"};

/// The cell editor that has the focus, or null.
QLineEdit* OpenCellEditor(Desktop& d)
{
    WaitUntil([&d] {
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        return editor && editor->parentWidget() == d.View().viewport();
    });
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    return editor && editor->parentWidget() == d.View().viewport() ? editor : nullptr;
}

/// The cell editor shown at this moment, or null.
QLineEdit* OpenCellEditorNow(Desktop& d)
{
    for (auto* editor : d.View().viewport()->findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly))
        if (editor->isVisible()) return editor;
    return nullptr;
}

/// Opens the editor of a cell with F2, as the operator does.
QLineEdit* EditCell(Desktop& d, const QModelIndex& cell)
{
    ClickCell(d.View(), cell);
    QTest::keyClick(&d.View(), Qt::Key_F2);
    return OpenCellEditor(d);
}

/// After a key that closes the cell editor: the editor gone and the record posted.
bool WaitUntilStored(Desktop& d)
{
    return WaitUntil([&d] {
        return OpenCellEditorNow(d) == nullptr && d.desktop->DataModule().qryGirls.State() == DatasetState::Browse;
    });
}

void Retype(QLineEdit* editor, const QString& text)
{
    editor->selectAll();
    TypeText(editor, text);
}

/// The grid with the focus, on the NAME of a profile, no editor open.
void FocusRow(Desktop& d, const QString& name)
{
    d.View().setCurrentIndex(d.RowOf(name));
    d.View().setFocus(Qt::OtherFocusReason);
    QVERIFY(WaitUntil([&d] { return d.View().hasFocus(); }));
}

/// The view's current cell as "row name/column".
QString Current(Desktop& d)
{
    const QModelIndex current = d.View().currentIndex();
    return current.siblingAtColumn(kName).data().toString() + "/" + QString::number(current.column());
}

}  // namespace

void TstOperator::tabMovesBetweenTheCellsOfTheEditedRow_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("keys");  // T = Tab, B = Shift+Tab
    QTest::addColumn<int>("end");
    QTest::newRow("Tab to the next cell") << kName << "T" << kBirth;
    QTest::newRow("two Tabs") << kName << "TT" << kMail;
    QTest::newRow("Shift+Tab back") << kMail << "B" << kBirth;
    QTest::newRow("over the calculated age") << kId << "T" << kPriority;
    QTest::newRow("Tab at the last column") << kPriority << "T" << kName;
    QTest::newRow("Shift+Tab at the first editable column") << kName << "B" << kPriority;
    QTest::newRow("round the row") << kName << "TTTTT" << kName;
}

void TstOperator::tabMovesBetweenTheCellsOfTheEditedRow()
{
    QFETCH(int, start);
    QFETCH(QString, keys);
    QFETCH(int, end);
    Desktop d;
    SeedThree(d);
    d.Start();
    const QModelIndex anna = d.RowOf(QStringLiteral("Анна"), start);
    QLineEdit* editor = EditCell(d, anna);
    QVERIFY(editor);
    for (QChar key : keys) {
        // Shift+Tab reaches a widget as Backtab, as the window system sends it.
        if (key == 'B')
            QTest::keyClick(editor, Qt::Key_Backtab, Qt::ShiftModifier);
        else
            QTest::keyClick(editor, Qt::Key_Tab);
        editor = OpenCellEditor(d);
        QVERIFY2(editor, qPrintable(Current(d)));
    }
    QCOMPARE(Current(d), QStringLiteral("Анна/") + QString::number(end));
    QCOMPARE(d.Model().DatasetRow(d.View().currentIndex()), d.Model().DatasetRow(anna));

    // What is typed now belongs to the same profile, and Enter stores it there.
    const QString typed = end == kBirth      ? QStringLiteral("01.01.1990")
                          : end == kMail     ? QStringLiteral("new@example.org")
                          : end == kPriority ? QStringLiteral("42")
                                             : QStringLiteral("Анжела");
    Retype(editor, typed);
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(WaitUntilStored(d));
    QStringList expected = kSeeded;
    QStringList anne = expected[1].split(QLatin1Char('|'));
    const int stored = end == kName ? 0 : end == kBirth ? 1 : end == kMail ? 2 : 4;
    anne[stored] = end == kBirth ? QStringLiteral("1990-01-01") : typed;
    expected[1] = anne.join(QLatin1Char('|'));
    QCOMPARE(Stored(d), expected);
}

void TstOperator::newItemRowKeepsTheCursorAfterTab()
{
    Desktop d;
    SeedThree(d);
    d.Start();
    ClickCell(d.View(), d.Model().index(0, 0));
    QLineEdit* editor = OpenCellEditor(d);
    QVERIFY(editor);
    TypeText(editor, QStringLiteral("Милена"));
    QTest::keyClick(editor, Qt::Key_Tab);
    editor = OpenCellEditor(d);
    QVERIFY(editor);
    // Still the new row: the top profile is not the one being typed into.
    QVERIFY(ProfileTableModel::IsNewItemRow(d.View().currentIndex()));
    QCOMPARE(d.View().currentIndex().column(), kBirth);
    QVERIFY(editor->text().isEmpty());
    TypeText(editor, QStringLiteral("02.02.2000"));
    QTest::keyClick(editor, Qt::Key_Tab);
    editor = OpenCellEditor(d);
    QVERIFY(editor);
    QVERIFY(ProfileTableModel::IsNewItemRow(d.View().currentIndex()));
    QCOMPARE(d.View().currentIndex().column(), kMail);
    TypeText(editor, QStringLiteral("milena@example.org"));
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(WaitUntilStored(d));
    QCOMPARE(Stored(d), kSeeded + QStringList{"Милена|2000-02-02|milena@example.org|<null>|100"});
}

void TstOperator::keysThatLeaveACellEditTheRowShownAsCurrent()
{
    Desktop d;
    SeedThree(d);
    d.Start();
    BoxAnswerer answers;

    // Down with an open editor: the typed name goes to the row it was typed in, the cursor to
    // the next row, and what is typed next to that row.
    QLineEdit* editor = EditCell(d, d.RowOf(QStringLiteral("Анна")));
    QVERIFY(editor);
    Retype(editor, QStringLiteral("Анка"));
    QTest::keyClick(editor, Qt::Key_Down);
    QVERIFY(WaitUntil([&] { return Current(d) == QStringLiteral("Вера/1"); }));
    QVERIFY(WaitUntil([&d] { return d.desktop->DataModule().qryGirls.State() == DatasetState::Browse; }));
    TypeText(&d.View(), QStringLiteral("Б"));
    editor = OpenCellEditor(d);
    QVERIFY(editor);
    TypeText(editor, QStringLiteral("арбара"));
    // Up with an open editor, the same the other way.
    QTest::keyClick(editor, Qt::Key_Up);
    QVERIFY(WaitUntil([&] { return Current(d) == QStringLiteral("Анка/1"); }));
    QVERIFY(WaitUntil([&d] { return d.desktop->DataModule().qryGirls.State() == DatasetState::Browse; }));
    QStringList expected = kSeeded;
    expected[1].replace(QStringLiteral("Анна"), QStringLiteral("Анка"));
    expected[2].replace(QStringLiteral("Вера"), QStringLiteral("Барбара"));
    QCOMPARE(Stored(d), expected);

    // Esc throws away what was typed in the cell; Enter stores and stays in the row.
    editor = EditCell(d, d.RowOf(QStringLiteral("Яна"), kMail));
    QVERIFY(editor);
    Retype(editor, QStringLiteral("lost@example.org"));
    QTest::keyClick(editor, Qt::Key_Escape);
    QVERIFY(WaitUntil([&] { return OpenCellEditorNow(d) == nullptr; }));
    QCOMPARE(Current(d), QStringLiteral("Яна/") + QString::number(kMail));
    QCOMPARE(Stored(d), expected);
    QTest::keyClick(&d.View(), Qt::Key_F2);
    editor = OpenCellEditor(d);
    QVERIFY(editor);
    Retype(editor, QStringLiteral("kept@example.org"));
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(WaitUntilStored(d));
    QCOMPARE(Current(d), QStringLiteral("Яна/") + QString::number(kMail));
    expected[0].replace(QStringLiteral("yana@example.org"), QStringLiteral("kept@example.org"));
    QCOMPARE(Stored(d), expected);
    QVERIFY(answers.Seen().empty());
}

void TstOperator::clickOnAReadOnlyCardFieldTakesTheFocus()
{
    Desktop d;
    SeedThree(d);
    d.Start();
    ProfileDetail* detail = d.Expand(2, 1);
    QVERIFY(detail);
    PersonalCardView* card = CardOf(detail);
    auto* name = qobject_cast<QLineEdit*>(card->EditorOf("NAME"));
    QVERIFY(name);
    for (const char* field : {"AGE", "ZODIAC_SIGN"}) {
        auto* line = qobject_cast<QLineEdit*>(card->EditorOf(field));
        QVERIFY2(line, field);
        QVERIFY(line->isReadOnly());
        const QString shown = line->text();
        QVERIFY(!shown.isEmpty());
        // On the field and on its caption: the focus goes to the field.
        QLabel* caption = card->CaptionOf(field);
        QVERIFY(caption);
        struct Click {
            QWidget* target;
            QPoint at;
        };
        const Click clicks[] = {{line, QPoint(line->width() - 6, line->height() / 2)},
                                {caption, QPoint(caption->width() - 4, caption->height() / 2)}};
        for (const Click& click : clicks) {
            FocusRow(d, QStringLiteral("Анна"));
            QTest::mouseClick(click.target, Qt::LeftButton, Qt::NoModifier, click.at);
            QVERIFY2(WaitUntil([line] { return line->hasFocus(); }),
                     qPrintable(QString::fromLatin1(field) + " after a click on " + click.target->objectName() +
                                ", focus in " +
                                (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString())));
            // Typed text goes nowhere: not into the field, not into the grid's NAME.
            TypeText(QApplication::focusWidget(), QStringLiteral("Ира"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QTest::qWait(20);
            QCOMPARE(line->text(), shown);
            QCOMPARE(d.desktop->DataModule().qryGirls.State(), DatasetState::Browse);
            QCOMPARE(Stored(d), kSeeded);
            QCOMPARE(name->text(), QStringLiteral("Анна"));
        }

        // It looks read-only: its background is not that of the editable NAME beside it.
        const QImage readOnly = line->grab().toImage();
        const QImage editable = name->grab().toImage();
        const QPoint inside(readOnly.width() - 4, readOnly.height() / 2);
        QVERIFY2(readOnly.pixelColor(inside) != editable.pixelColor(QPoint(editable.width() - 4, inside.y())),
                 qPrintable(readOnly.pixelColor(inside).name()));
    }

    // A click on the card's free space takes the focus off the grid as well.
    FocusRow(d, QStringLiteral("Анна"));
    QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(3, card->height() - 3));
    QVERIFY(WaitUntil([&d] { return !d.View().hasFocus(); }));
    TypeText(QApplication::focusWidget(), QStringLiteral("Ира"));
    QTest::qWait(20);
    QVERIFY(OpenCellEditorNow(d) == nullptr);
    QCOMPARE(d.desktop->DataModule().qryGirls.State(), DatasetState::Browse);
}

void TstOperator::navigatorDeleteAsksFirst_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("deleted");
    for (const char* target : {"profile", "photo", "dictionary"}) {
        QTest::addRow("%s, No", target) << target << "No" << false;
        QTest::addRow("%s, Enter takes No", target) << target << "Return" << false;
        QTest::addRow("%s, Esc", target) << target << "Esc" << false;
        QTest::addRow("%s, Yes", target) << target << "Yes" << true;
    }
}

void TstOperator::navigatorDeleteAsksFirst()
{
    QFETCH(QString, target);
    QFETCH(QString, answer);
    QFETCH(bool, deleted);
    Desktop d;
    SeedThree(d);
    d.Execute({"INSERT INTO PICS (PIC_ID, GIRL_ID, PIC_VALUE) VALUES (1, 2, " +
                   HexLiteral(PictureBytes(30, 40, Qt::darkCyan)) + ")",
               "INSERT INTO NATIONS (NATION_ID, CAPTION) VALUES (1, '" + Cp1251("Украинка") + "')"});
    d.Start();
    BoxAnswerer answers(answer == "Yes" || answer == "No" ? answer : QString());
    answers.onShown = [answer](QMessageBox& box) {
        if (answer == "Return") QTest::keyClick(&box, Qt::Key_Return);
        if (answer == "Esc") QTest::keyClick(&box, Qt::Key_Escape);
    };
    auto deleteButton = [](NavigatorBar* bar) {
        return qobject_cast<QToolButton*>(bar->widgetForAction(bar->Action(NavButton::Delete)));
    };

    std::string count;
    QString question;
    if (target == "profile") {
        ClickCell(d.View(), d.RowOf(QStringLiteral("Анна")));
        QTest::mouseClick(deleteButton(d.Navigator()), Qt::LeftButton);
        count = "SELECT COUNT(*) FROM GIRLS WHERE GIRL_ID = 2";
        question = QStringLiteral("Удалить анкету «Анна» вместе с её фотографиями?");
    }
    else if (target == "photo") {
        ProfileDetail* detail = d.Expand(2, 0);
        QVERIFY(detail);
        PhotoCardView* photos = PhotosOf(detail);
        QCOMPARE(photos->CardCount(), 1);
        QTest::mouseClick(photos->Card(0)->Editor(), Qt::LeftButton);
        QTest::mouseClick(deleteButton(NavigatorOf(photos)), Qt::LeftButton);
        count = "SELECT COUNT(*) FROM PICS";
        question = QStringLiteral("Удалить фотографию?");
    }
    else {
        Tfrm_qd_nations& window = d.Window<Tfrm_qd_nations>("frm_qd_nations");
        WhileModal(window, [&window] {
            window.Grid()->setCurrentIndex(window.Model()->index(1, 0));
            window.findChild<QAction*>(QStringLiteral("navDeleteAction"))->trigger();
            window.reject();
        });
        window.exec();
        count = "SELECT COUNT(*) FROM NATIONS";
        question = QStringLiteral("Удалить запись «Украинка»?");
    }
    QVERIFY(answers.WaitFor(1));
    const SeenBox& box = answers.Seen().front();
    QCOMPARE(box.title, QStringLiteral("Confirm"));
    QCOMPARE(box.text, question);
    QCOMPARE(box.icon, QMessageBox::Question);
    QCOMPARE(box.buttons, (QStringList{QStringLiteral("Yes"), QStringLiteral("No")}));
    QCOMPARE(box.defaultButton, QStringLiteral("No"));
    QTest::qWait(20);
    QCOMPARE(answers.Seen().size(), std::size_t(1));
    QCOMPARE(d.Value(count), std::string(deleted ? "0" : "1"));
    // The other profiles and their photos are never touched.
    QCOMPARE(d.Value("SELECT COUNT(*) FROM GIRLS WHERE GIRL_ID <> 2"), std::string("2"));
    if (target == "photo" && !deleted) QCOMPARE(d.Value("SELECT GIRL_ID FROM PICS"), std::string("2"));
}

namespace {

/// Presses a key with its text, Cyrillic included, as the keyboard sends it.
void PressKey(QWidget* widget, QChar letter, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::sendKeyEvent(QTest::Click, widget, Qt::Key(letter.toUpper().unicode()), QString(letter), modifiers);
}

QMenu* OpenMenu()
{
    WaitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }, 1000);
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

}  // namespace

void TstOperator::menusOpenFromTheKeyboard()
{
    Desktop d;
    SeedThree(d);
    d.Start();
    Tfrm_qd_main& main = d.Main();
    FocusRow(d, QStringLiteral("Анна"));

    // Every menu and every item has a letter of its own, and the letter stands in its caption.
    QList<QKeySequence> titles;
    for (QAction* menu : main.menuBar()->actions()) {
        const QKeySequence title = QKeySequence::mnemonic(menu->text());
        QVERIFY2(!title.isEmpty(), qPrintable(menu->text()));
        QVERIFY2(!titles.contains(title), qPrintable(menu->text()));
        titles << title;
        QList<QKeySequence> items;
        for (QAction* item : menu->menu()->actions()) {
            const QKeySequence letter = QKeySequence::mnemonic(item->text());
            QVERIFY2(!letter.isEmpty() && !items.contains(letter), qPrintable(item->text()));
            items << letter;
        }
    }

    // Alt and the letter open the menu; Esc closes it and typing goes nowhere meanwhile.
    struct Case {
        QChar letter;
        QString menu;
    };
    const Case cases[] = {{QChar(u'ф'), "mnuFile"},
                          {QChar(u'с'), "mnuDictionaries"},
                          {QChar(u'г'), "mnuGenerator"},
                          {QChar(u'п'), "mnuHelp"}};
    for (const Case& c : cases) {
        PressKey(QApplication::focusWidget(), c.letter, Qt::AltModifier);
        QMenu* menu = OpenMenu();
        QVERIFY2(menu, qPrintable(c.menu));
        QCOMPARE(menu->objectName(), c.menu);
        QTest::keyClick(menu, Qt::Key_Escape);
        QTest::keyClick(main.menuBar(), Qt::Key_Escape);
        QVERIFY(WaitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        FocusRow(d, QStringLiteral("Анна"));
    }

    // F10 opens the first menu, the letter of an item runs it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10);
    QMenu* file = OpenMenu();
    QVERIFY(file);
    QCOMPARE(file->objectName(), QStringLiteral("mnuFile"));
    QTest::keyClick(file, Qt::Key_Escape);
    QTest::keyClick(main.menuBar(), Qt::Key_Escape);
    QVERIFY(WaitUntil([] { return QApplication::activePopupWidget() == nullptr; }));

    FocusRow(d, QStringLiteral("Анна"));
    PressKey(QApplication::focusWidget(), QChar(u'с'), Qt::AltModifier);
    QMenu* dictionaries = OpenMenu();
    QVERIFY(dictionaries);
    bool shown = false;
    Tfrm_qd_nations& nations = d.Window<Tfrm_qd_nations>("frm_qd_nations");
    WhileModal(nations, [&] {
        shown = QApplication::activeModalWidget() == &nations;
        nations.reject();
    });
    PressKey(dictionaries, QChar(u'н'));
    QVERIFY(WaitUntil([&] { return shown; }));
    QCOMPARE(Stored(d), kSeeded);
    QCOMPARE(d.desktop->DataModule().qryGirls.State(), DatasetState::Browse);
}

namespace {

/// The cell is drawn with its text: more than the background's and the grid line's colours.
bool DrawnWithText(const QImage& picture, const QRect& cell)
{
    QSet<QRgb> colours;
    for (int y = cell.top() + 1; y < cell.bottom(); ++y)
        for (int x = cell.left() + 1; x < cell.right(); ++x) colours.insert(picture.pixel(x, y));
    return colours.size() > 3;
}

}  // namespace

void TstOperator::gridShowsItsProfilesThroughARunAndKeepsItsState()
{
    Desktop d(Desktop::Database::Demo);
    d.Start();
    const QStringList names = d.Column(kName);
    QVERIFY(names.size() > 3);
    const int girlId = d.Model().index(2, 0).data(ProfileTableModel::kGirlIdRole).toInt();
    const QPointer<ProfileDetail> detail = d.Expand(girlId, 1);
    QVERIFY(detail);
    d.View().scrollToTop();
    auto* name = qobject_cast<QLineEdit*>(CardOf(detail)->EditorOf("NAME"));
    QVERIFY(name);
    name->setFocus(Qt::OtherFocusReason);
    QVERIFY(WaitUntil([name] { return name->hasFocus(); }));

    // While each question is open: the same profiles in the model and on the screen.
    BoxAnswerer answers(QStringLiteral("No"));
    QList<QStringList> namesDuringQuestions;
    QStringList blankDuringQuestions;
    int rowsLookedAt = 0;
    answers.onShown = [&](QMessageBox&) {
        namesDuringQuestions << d.Column(kName);
        const QImage picture = d.View().viewport()->grab().toImage();
        for (int row = 1; row <= 3; ++row) {
            const QModelIndex cell = d.Model().index(row, kName);
            const QRect rect = d.View().visualRect(cell);
            if (cell.data().toString().isEmpty() || !picture.rect().contains(rect)) continue;
            ++rowsLookedAt;
            if (!DrawnWithText(picture, rect)) blankDuringQuestions << cell.data().toString();
        }
        if (d.Grid().DetailOf(girlId) != detail) {
            blankDuringQuestions << QStringLiteral("detail gone");
            return;
        }
        QWidget* smallPicture = CardOf(detail)->EditorOf("SMALL_PICTURE");
        // Drawn at a size of its own, so that it is drawn afresh from what it holds.
        smallPicture->resize(smallPicture->width() - 2, smallPicture->height() - 2);
        const QImage drawn = smallPicture->grab().toImage();
        const QRect middle(drawn.width() / 4, drawn.height() / 4, drawn.width() / 2, drawn.height() / 2);
        if (!DrawnWithText(drawn, middle)) blankDuringQuestions << QStringLiteral("picture");
    };
    QTest::keyClick(name, Qt::Key_G, Qt::ControlModifier);
    QVERIFY(answers.WaitFor(2));
    QCOMPARE(answers.Seen()[0].text, QString::fromUtf8(kAskShowChanged));
    QCOMPARE(namesDuringQuestions, (QList<QStringList>{names, names}));
    QVERIFY2(blankDuringQuestions.isEmpty(), qPrintable(blankDuringQuestions.join(", ")));
    QVERIFY(rowsLookedAt >= 2);

    // Afterwards: the same detail with the same tab, the focus where it was, and the rows live
    // again (an edit goes to the database).
    QVERIFY(WaitUntil([name] { return name->hasFocus(); }));
    QCOMPARE(d.Grid().DetailOf(girlId), detail.data());
    QCOMPARE(detail->currentIndex(), 1);
    QCOMPARE(d.Column(kName), names);
    QVERIFY(d.Grid().isEnabled());
    name->selectAll();
    TypeText(name, QStringLiteral("Злата"));
    QTest::keyClick(name, Qt::Key_Return);
    QCOMPARE(FromCp1251(d.Value("SELECT NAME FROM GIRLS WHERE GIRL_ID = " + std::to_string(girlId))),
             QStringLiteral("Злата"));
    QVERIFY(d.RowOf(QStringLiteral("Злата")).isValid());

    // From a cell being typed into: the typing is stored first, and the focus comes back to
    // the grid, not to the filter box.
    const QModelIndex first = d.Model().index(1, kMail);
    const int firstId = first.siblingAtColumn(0).data(ProfileTableModel::kGirlIdRole).toInt();
    QLineEdit* cell = EditCell(d, first);
    QVERIFY(cell);
    Retype(cell, QStringLiteral("typed@example.org"));
    const std::size_t asked = answers.Seen().size();
    QTest::keyClick(cell, Qt::Key_G, Qt::ControlModifier);
    QVERIFY(answers.WaitFor(asked + 2));
    QVERIFY(WaitUntil([&d] { return d.View().hasFocus(); }));
    QVERIFY(!d.NameFilter()->hasFocus());
    QCOMPARE(d.Value("SELECT E_MAIL FROM GIRLS WHERE GIRL_ID = " + std::to_string(firstId)),
             std::string("typed@example.org"));
}

void TstOperator::suspendedViewsKeepTheirRowsUntilTheDatasetIsBack()
{
    Desktop d;
    SeedThree(d);
    d.Start();
    QAbstractItemModelTester tester(&d.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    const QPointer<ProfileDetail> detail = d.Expand(2, 1);
    QVERIFY(detail);
    auto* name = qobject_cast<QLineEdit*>(CardOf(detail)->EditorOf("NAME"));
    TDataset& girls = d.desktop->DataModule().qryGirls;
    const QStringList names = {"Анна", "Вера", "Яна"};
    QCOMPARE(d.Column(kName), names);

    // Closed, re-read and walked while suspended: the rows read as they were shown.
    girls.DisableControls();
    girls.Close();
    QCOMPARE(d.Column(kName), names);
    QCOMPARE(d.Model().IndexOfGirl(2), d.RowOf(QStringLiteral("Анна"), 0));
    d.Execute({"UPDATE GIRLS SET NAME = '" + Cp1251("Ася") + "' WHERE GIRL_ID = 2"});
    girls.Open();
    girls.First();
    girls.Next();
    QCOMPARE(d.Column(kName), names);
    QCOMPARE(name->text(), QStringLiteral("Анна"));
    // Back with the same profiles in the same places: new values, the same detail.
    girls.EnableControls();
    QCOMPARE(d.Column(kName), QStringList({"Ася", "Вера", "Яна"}));
    QCOMPARE(d.Grid().DetailOf(2), detail.data());
    QCOMPARE(name->text(), QStringLiteral("Ася"));

    // Other profiles came meanwhile: the grid starts afresh, the detail comes back on its tab.
    girls.DisableControls();
    d.Execute({"INSERT INTO GIRLS (GIRL_ID, NAME) VALUES (20, '" + Cp1251("Бэлла") + "')"});
    girls.Close();
    girls.Open();
    QCOMPARE(d.Column(kName), QStringList({"Ася", "Вера", "Яна"}));
    girls.EnableControls();
    QCOMPARE(d.Column(kName), QStringList({"Ася", "Бэлла", "Вера", "Яна"}));
    QVERIFY(WaitUntil([&d] { return d.Grid().DetailOf(2) != nullptr; }));
    QCOMPARE(d.Grid().DetailOf(2)->currentIndex(), 1);
    // And edits go to the profile they are made in.
    const QModelIndex vera = d.RowOf(QStringLiteral("Вера"));
    QVERIFY(d.Model().setData(vera, QStringLiteral("Вероника")));
    QVERIFY(d.Grid().LeaveAll());
    QCOMPARE(FromCp1251(d.Value("SELECT NAME FROM GIRLS WHERE GIRL_ID = 3")), QStringLiteral("Вероника"));
}

QTEST_MAIN(TstOperator)
#include "tst_operator.moc"
