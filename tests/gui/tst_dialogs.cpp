// The base dialog (bar, buttons, Accepted, Esc, position) and the display conversions.
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QFrame>
#include <QVBoxLayout>
#include <QtTest>

#include "data/ui/Display.h"
#include "data/ui/unOkCancel.h"
#include "tst_dialogs_support.h"

namespace {

/// A field that takes every key itself, Esc included, as a grid cell editor does.
class GreedyEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    // Counts the Esc presses that get as far as the field; escapeIsSeenBeforeTheControl() expects
    // none.
    int escapes = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) ++escapes;
        // Accepting without calling the base class stops the key from passing on to the parent
        // widgets. A dialog that closes on Esc while this field has focus must therefore have seen
        // the key before the field did.
        event->accept();
    }
};

// A base dialog with a chosen client size and one GreedyEdit in its client area, so that tests
// have a control which competes with the dialog for keys.
class SizedDialog : public TfrmOkCancel {
public:
    SizedDialog(int width, int height, QWidget* parent = nullptr) : TfrmOkCancel(parent)
    {
        SetClientSize(width, height);
        field = new GreedyEdit(ClientArea());
        field->setObjectName(QStringLiteral("field"));
        auto* layout = new QVBoxLayout(ClientArea());
        layout->addWidget(field);
        // The stretch takes the spare height and keeps the field at the top.
        layout->addStretch();
    }
    GreedyEdit* field;
};

}  // namespace

// Tests of the base dialog and of the text helpers around it. Slots ending in _data supply rows,
// and the slot of the same name runs once for each row. Tests that need a modal dialog queue their
// steps with WhileModal() first and then call exec(), which returns once a step has closed the
// dialog.
class TstDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { dialogtest::PrepareTestCase(); }

    void barAndButtons_data();
    void barAndButtons();
    void windowIsFixedAndOnTop();
    void acceptedReflectsOnlyTheLatestShowing_data();
    void acceptedReflectsOnlyTheLatestShowing();
    void escapeIsSeenBeforeTheControl();
    void centredOverTheMainWindow();

    void toDisplayDecodesWindows1251();
    void fromDisplayRoundTrips();
    void fromDisplayRefusesWhatWindows1251CannotHold_data();
    void fromDisplayRefusesWhatWindows1251CannotHold();
    void errorBox_data();
    void errorBox();
};

void TstDialogs::barAndButtons_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("base 425x284") << 425 << 284;
    QTest::newRow("options 317x360") << 317 << 360;
    QTest::newRow("nations 464x332") << 464 << 332;
}

void TstDialogs::barAndButtons()
{
    QFETCH(int, width);
    QFETCH(int, height);
    // Each row starts from 425x284, so the other two sizes check the bar after a change of size
    // and not just after construction.
    SizedDialog dialog(425, 284);
    // Resizing runs the arrangement again.
    dialog.SetClientSize(width, height);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QCOMPARE(dialog.size(), QSize(width, height));
    QCOMPARE(dialog.Panel1->objectName(), QStringLiteral("Panel1"));
    // The bar is 41 high and fills the bottom edge: at 317x360 it is QRect(0, 319, 317, 41).
    QCOMPARE(dialog.Panel1->geometry(), QRect(0, height - 41, width, 41));
    QCOMPARE(dialog.btnOK->text(), QStringLiteral("OK"));
    QCOMPARE(dialog.btnCancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(dialog.btnClose->text(), QStringLiteral("Закрыть"));
    QCOMPARE(dialog.btnOK->parentWidget(), dialog.Panel1);

    // Placed by the outer width W (frame included): OK and Cancel 20 apart around W / 2, Close
    // 10 from the outer right edge.
    const int outer = dialog.frameGeometry().width();
    QVERIFY(outer >= width && outer <= width + 16);
    // The halves are integer divisions. With W = 425, W / 2 is 212: OK starts at 127 and covers 75
    // pixels up to 202, Cancel starts at 222, and Close starts at 340.
    QCOMPARE(dialog.btnOK->geometry(), QRect(outer / 2 - 75 - 10, 10, 75, 25));
    QCOMPARE(dialog.btnCancel->geometry(), QRect(outer / 2 + 10, 10, 75, 25));
    QCOMPARE(dialog.btnClose->geometry(), QRect(outer - 75 - 10, 10, 75, 25));
    // QRect::right() is left + width - 1, here W - 11, so the button stays inside the client area
    // as long as the frame adds no more than 10 to the width.
    QVERIFY(dialog.btnClose->geometry().right() < width);

    // Tab order OK, Cancel, Close.
    QCOMPARE(dialog.btnOK->nextInFocusChain(), dialog.btnCancel);
    // nextInFocusChain() also returns widgets that take no focus, so these checks require the
    // three buttons to be direct neighbours in the chain.
    QCOMPARE(dialog.btnCancel->nextInFocusChain(), dialog.btnClose);
    // The picture has one fixed name, so it is taken for the base size alone; otherwise later rows
    // would overwrite it.
    if (width == 425) dialogtest::SaveScreenshot(dialog, QStringLiteral("TfrmOkCancel"));
}

void TstDialogs::windowIsFixedAndOnTop()
{
    TfrmOkCancel dialog;
    const Qt::WindowFlags flags = dialog.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what keep the window from being resized. The dialog is
    // neither resized nor shown here, so these values come from its constructor.
    QCOMPARE(dialog.minimumSize(), QSize(425, 284));
    QCOMPARE(dialog.maximumSize(), QSize(425, 284));
}

void TstDialogs::acceptedReflectsOnlyTheLatestShowing_data()
{
    // The value selects a branch in the test; "cancel" is the one that falls through to the final
    // else.
    QTest::addColumn<QString>("how");
    QTest::newRow("Закрыть") << "close button";
    QTest::newRow("Esc in a field") << "escape";
    QTest::newRow("close box") << "close box";
    QTest::newRow("Cancel") << "cancel";
}

void TstDialogs::acceptedReflectsOnlyTheLatestShowing()
{
    QFETCH(QString, how);
    // The same dialog is shown twice: OK leaves Accepted true, and the second showing has to clear
    // it again.
    SizedDialog dialog(425, 284);

    // A failed QVERIFY inside the steps returns from the lambda alone. The dialog then stays open
    // until the timer in WhileModal() rejects it.
    dialogtest::WhileModal(dialog, [&] {
        QVERIFY(!dialog.Accepted);
        QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
    });
    dialog.exec();
    QVERIFY(dialog.Accepted);
    QVERIFY(!dialog.isVisible());

    // Recorded inside the steps and checked after exec(), so that a wrong value does not leave the
    // lambda before the dialog is closed.
    bool clearedOnShowing = true;
    dialogtest::WhileModal(dialog, [&] {
        clearedOnShowing = !dialog.Accepted;
        if (how == "close button") {
            QTest::mouseClick(dialog.btnClose, Qt::LeftButton);
        }
        else if (how == "escape") {
            dialog.field->setFocus();
            QTest::keyClick(dialog.field, Qt::Key_Escape);
        }
        else if (how == "close box") {
            // close() sends the same close event as the window's close box.
            dialog.close();
        }
        else {
            QTest::mouseClick(dialog.btnCancel, Qt::LeftButton);
        }
    });
    dialog.exec();
    QVERIFY(clearedOnShowing);
    QVERIFY(!dialog.Accepted);
    QVERIFY(!dialog.isVisible());
}

void TstDialogs::escapeIsSeenBeforeTheControl()
{
    SizedDialog dialog(425, 284);
    QLineEdit outside;  // a window of its own: its Esc is no business of the dialog
    dialogtest::WhileModal(dialog, [&] {
        dialog.field->setFocus();
        QTest::keyClick(dialog.field, Qt::Key_A);
        QTest::keyClick(&outside, Qt::Key_Escape);
        // Neither an ordinary key in the field nor Esc in another window may close the dialog.
        QVERIFY(dialog.isVisible());
        QTest::keyClick(dialog.field, Qt::Key_Escape);
    });
    dialog.exec();
    QVERIFY(!dialog.isVisible());
    // The dialog closed on the Esc sent to the field, yet the field never received it.
    QCOMPARE(dialog.field->escapes, 0);
}

void TstDialogs::centredOverTheMainWindow()
{
    QMainWindow main;
    main.setGeometry(40, 60, 900, 640);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    TfrmOkCancel dialog(&main);
    QPoint centre;
    dialogtest::WhileModal(dialog, [&] {
        // Read while the dialog is shown, with the frame included on both sides of the comparison.
        centre = dialog.frameGeometry().center();
        dialog.close();
    });
    dialog.exec();
    const QPoint expected = main.frameGeometry().center();
    // manhattanLength() adds the horizontal and vertical distances, so being one pixel off in both
    // directions gives 2 and still passes.
    QVERIFY2((centre - expected).manhattanLength() <= 2,
             qPrintable(
                 QStringLiteral("%1,%2 vs %3,%4").arg(centre.x()).arg(centre.y()).arg(expected.x()).arg(expected.y())));
}

void TstDialogs::toDisplayDecodesWindows1251()
{
    // The literal is split after \xB9 because a hex escape takes in every hex digit that follows,
    // and the "5" would become part of it.
    QCOMPARE(ToDisplay("\xC0\xED\xEA\xE5\xF2\xE0 \xB9"
                       "5: \xA8\xEB\xEA\xE8\xED\xE0 \xAB\xDE\xEB\xE8\xFF\xBB \x97 100\x88"),
             QStringLiteral("Анкета №5: Ёлкина «Юлия» — 100€"));
    QCOMPARE(ToDisplay(""), QString());
    // Bytes are never read as UTF-8: this pair is two letters in Windows-1251.
    QCOMPARE(ToDisplay("\xD0\xB0"), QStringLiteral("Р°"));
    // The one byte the code page leaves undefined is shown as the control character of its number.
    QCOMPARE(ToDisplay("a\x98z"), QStringLiteral("a") + QChar(0x98) + QStringLiteral("z"));
}

void TstDialogs::fromDisplayRoundTrips()
{
    std::string all;
    // Covers each byte value from 1 to 255, the undefined 0x98 included, so the control character
    // that ToDisplay() gives for it must convert back as well.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::string back;
    QString error;
    QVERIFY2(FromDisplay(ToDisplay(all), &back, &error), qPrintable(error));
    QCOMPARE(back, all);
    QVERIFY(error.isEmpty());
}

void TstDialogs::fromDisplayRefusesWhatWindows1251CannotHold_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("named");
    // Several letters here have no place in Windows-1251; the error is expected to name the first.
    QTest::newRow("Polish letter") << QStringLiteral("Łódź") << QStringLiteral("«Ł» (U+0141)");
    QTest::newRow("after good Cyrillic") << QStringLiteral("Анна ☺") << QStringLiteral("«☺» (U+263A)");
    // Two UTF-16 units form this character, and the error must give the one code point U+1F600 and
    // not the surrogates.
    QTest::newRow("outside the BMP") << QStringLiteral("Ok 😀") << QStringLiteral("«😀» (U+1F600)");
    QTest::newRow("lone surrogate") << (QStringLiteral("ab") + QChar(0xD800) + QStringLiteral("c"))
                                    << QStringLiteral("(U+D800)");
}

void TstDialogs::fromDisplayRefusesWhatWindows1251CannotHold()
{
    QFETCH(QString, text);
    QFETCH(QString, named);
    // A preset value shows that a refused conversion leaves the output string alone.
    std::string bytes = "untouched";
    QString error;
    QVERIFY(!FromDisplay(text, &bytes, &error));
    QVERIFY2(error.contains(named), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("Windows-1251")), qPrintable(error));
    QCOMPARE(bytes, std::string("untouched"));
}

void TstDialogs::errorBox_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // Dots inside the text do not count; what matters is how the message ends.
    QTest::newRow("full stop added") << QStringLiteral("Unable to write to /tmp/x/Velmora.ini")
                                     << QStringLiteral("Unable to write to /tmp/x/Velmora.ini.");
    QTest::newRow("after !") << QStringLiteral("Ошибка!") << QStringLiteral("Ошибка!");
    QTest::newRow("Cyrillic letter last") << QStringLiteral("Нет файла") << QStringLiteral("Нет файла.");
}

void TstDialogs::errorBox()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QWidget owner;
    owner.setObjectName(QStringLiteral("owner"));
    // Must exist before the box opens: its timer answers the box while ShowErrorBox() is still
    // running, and the result is read right after that call.
    dialogtest::BoxAnswerer answerer;
    answerer.onShown = [](QMessageBox& box) { dialogtest::SaveScreenshot(box, QStringLiteral("ErrorBox")); };
    ShowErrorBox(&owner, message.toStdString());
    // Stops the test before front() is used on an empty list.
    QCOMPARE(answerer.Seen().size(), std::size_t{1});
    const dialogtest::SeenBox& box = answerer.Seen().front();
    QCOMPARE(box.title, QStringLiteral("Velmora"));
    QCOMPARE(box.text, shown);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(box.parentName, QStringLiteral("owner"));
}

// Supplies a main() with a QApplication, which the widgets need. The .moc file is included below
// because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TstDialogs)
#include "tst_dialogs.moc"
