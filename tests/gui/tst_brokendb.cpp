// The desktop program over a database file that breaks while it runs (cut to nothing or to
// half, as a full disk, a crash or another program may leave it): the program goes on, shows
// empty pictures where the bytes cannot be read, reports the failure once in the error box,
// and reads again once the file is whole.
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "app/ui/ImageEditor.h"
#include "app/ui/NavigatorBar.h"
#include "app/ui/PersonalCardView.h"
#include "app/ui/PhotoCardView.h"
#include "data/ui/ErrorReport.h"
#include "tst_profile_support.h"

using namespace desktoptest;

namespace {

/// A JPEG of noise: it does not compress, so its blob takes pages of its own at the end of
/// the file instead of sharing the record's page, which the program has read at start-up.
std::string NoisyJpeg(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 x = seed;
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width; ++i) {
            x = x * 1664525u + 1013904223u;
            image.setPixel(i, y, x >> 8);
        }
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 95);
    return data.toStdString();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Puts the file's old bytes back in place: the engine keeps the same open file.
void WriteInPlace(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Profile 1 with two photos and a small picture, and enough profiles without any to scroll.
void SeedProfiles(Desktop& d)
{
    std::vector<std::string> statements = {
        "INSERT INTO GIRLS (GIRL_ID, NAME, PRIORITY, SMALL_PICTURE) VALUES (1, 'Alla', 1, " +
            HexLiteral(NoisyJpeg(160, 200, 7)) + ")",
        "INSERT INTO PICS (PIC_ID, GIRL_ID, PIC_VALUE) VALUES (1, 1, " + HexLiteral(NoisyJpeg(240, 160, 1)) + ")",
        "INSERT INTO PICS (PIC_ID, GIRL_ID, PIC_VALUE) VALUES (2, 1, " + HexLiteral(NoisyJpeg(240, 160, 2)) + ")",
    };
    for (int id = 2; id <= 40; ++id)
        statements.push_back("INSERT INTO GIRLS (GIRL_ID, NAME, PRIORITY) VALUES (" + std::to_string(id) + ", 'B" +
                             std::to_string(id) + "', 2)");
    d.Execute(statements);
}

/// Paints the whole window now, as the screen would.
void PaintAll(Desktop& d)
{
    d.Main().grab();
    QTest::qWait(20);
}

/// The cards' pictures: true when every one is decoded, false when none is.
std::vector<bool> ShownPictures(ProfileDetail* detail)
{
    std::vector<bool> shown;
    PhotoCardView* photos = PhotosOf(detail);
    shown.reserve(static_cast<std::size_t>(photos->CardCount()));
    for (int i = 0; i < photos->CardCount(); ++i) shown.push_back(photos->Card(i)->Editor()->HasDecodedPicture());
    return shown;
}

}  // namespace

class TstBrokenDb : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { PrepareTestCase(); }

    void picturesOfABrokenFileShowEmptyAndAreReportedOnce_data();
    void picturesOfABrokenFileShowEmptyAndAreReportedOnce();
    void everyActionOverABrokenFileIsReportedAndTheProgramGoesOn();
    void anEditOverABrokenFileIsReportedAndKept();
    void errorBoxesNeverStackAndARepeatedFailureShowsOnce();
};

void TstBrokenDb::picturesOfABrokenFileShowEmptyAndAreReportedOnce_data()
{
    QTest::addColumn<bool>("half");
    QTest::newRow("cut to nothing") << false;
    QTest::newRow("cut to half") << true;
}

void TstBrokenDb::picturesOfABrokenFileShowEmptyAndAreReportedOnce()
{
    QFETCH(bool, half);
    Desktop d;
    SeedProfiles(d);
    const std::string whole = ReadFile(d.settings.database);
    d.Start();
    std::filesystem::resize_file(d.settings.database, half ? whole.size() / 2 : 0);

    BoxAnswerer answers;
    ProfileDetail* detail = d.Expand(1);
    QVERIFY(detail);
    PaintAll(d);
    // Scroll the grid away and back, the photo strip too, switch tabs and back: all of it
    // paints and lays out the cards again.
    QScrollBar* bar = d.View().verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());
    PaintAll(d);
    bar->setValue(0);
    PaintAll(d);
    auto* strip = PhotosOf(detail)->findChild<QScrollArea*>();
    QVERIFY(strip);
    strip->horizontalScrollBar()->setValue(strip->horizontalScrollBar()->maximum());
    PaintAll(d);
    detail->setCurrentIndex(1);
    PaintAll(d);
    detail->setCurrentIndex(0);
    PaintAll(d);
    QTest::qWait(100);

    QCOMPARE(answers.Seen().size(), std::size_t(1));
    const SeenBox& box = answers.Seen().front();
    QCOMPARE(box.title, QStringLiteral("Velmora"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.parentName, QStringLiteral("frm_qd_main"));
    QVERIFY2(box.text.contains(QStringLiteral("QUENDAL.GDB")), qPrintable(box.text));
    // The rows were read at start-up: both cards are there, empty.
    QCOMPARE(PhotosOf(detail)->CardCount(), 2);
    QCOMPARE(ShownPictures(detail), std::vector<bool>({false, false}));
    auto* small = qobject_cast<ImageEditor*>(CardOf(detail)->EditorOf("SMALL_PICTURE"));
    QVERIFY(small);
    detail->setCurrentIndex(1);
    PaintAll(d);
    QVERIFY(!small->HasDecodedPicture());
    QVERIFY(d.Main().isVisible());

    // Whole again: opening the profile anew reads and shows the pictures, with no new box.
    WriteInPlace(d.settings.database, whole);
    d.View().collapse(d.Model().IndexOfGirl(1));
    detail = d.Expand(1);
    QVERIFY(detail);
    PaintAll(d);
    QCOMPARE(ShownPictures(detail), std::vector<bool>({true, true}));
    detail->setCurrentIndex(1);
    PaintAll(d);
    small = qobject_cast<ImageEditor*>(CardOf(detail)->EditorOf("SMALL_PICTURE"));
    QVERIFY(small && small->HasDecodedPicture());
    QCOMPARE(answers.Seen().size(), std::size_t(1));
}

void TstBrokenDb::everyActionOverABrokenFileIsReportedAndTheProgramGoesOn()
{
    Desktop d;
    SeedProfiles(d);
    const std::string whole = ReadFile(d.settings.database);
    d.Start();
    std::filesystem::resize_file(d.settings.database, 0);
    BoxAnswerer answers;
    NavigatorBar* navigator = d.Grid().findChild<NavigatorBar*>(QStringLiteral("tableNavigator"));
    QVERIFY(navigator);

    // Refresh: one box, from the action itself.
    ClickCell(d.View(), d.RowOf(QStringLiteral("Alla")));
    QTest::mouseClick(NavButtonOf(navigator, NavButton::Refresh), Qt::LeftButton);
    QVERIFY(answers.WaitFor(1));
    QTest::qWait(50);
    QCOMPARE(answers.Seen().size(), std::size_t(1));

    // Opening the profile is a new action: its pictures fail once more, reported once.
    ProfileDetail* detail = d.Expand(1);
    QVERIFY(detail);
    PaintAll(d);
    detail->setCurrentIndex(1);
    PaintAll(d);
    QVERIFY(answers.WaitFor(2));
    QTest::qWait(50);
    QCOMPARE(answers.Seen().size(), std::size_t(2));

    // A picture command that cannot read its bytes says so, and leaves no empty file that looks saved.
    auto* small = qobject_cast<ImageEditor*>(CardOf(detail)->EditorOf("SMALL_PICTURE"));
    QVERIFY(small);
    const QString saved = QString::fromStdString(d.app.Path("saved.jpg"));
    QVERIFY(!small->SaveFile(saved));
    QVERIFY(!QFile::exists(saved));
    QVERIFY(answers.WaitFor(3));
    QVERIFY(answers.Seen().back().text.contains(QStringLiteral("QUENDAL.GDB")));

    // Whole again: the next Refresh works, the grid goes on showing the profiles.
    WriteInPlace(d.settings.database, whole);
    QTest::mouseClick(NavButtonOf(navigator, NavButton::Refresh), Qt::LeftButton);
    QTest::qWait(50);
    QCOMPARE(answers.Seen().size(), std::size_t(3));
    QCOMPARE(d.RowOf(QStringLiteral("Alla")).data().toString(), QStringLiteral("Alla"));
    QVERIFY(small->SaveFile(saved));
    QCOMPARE(ReadFile(saved.toStdString()), d.Value("SELECT SMALL_PICTURE FROM GIRLS WHERE GIRL_ID = 1"));
    QCOMPARE(answers.Seen().size(), std::size_t(3));
}

void TstBrokenDb::anEditOverABrokenFileIsReportedAndKept()
{
    Desktop d;
    SeedProfiles(d);
    d.Start();
    std::filesystem::resize_file(d.settings.database, 0);
    BoxAnswerer answers;
    ProfileDetail* detail = d.Expand(1, 1);
    QVERIFY(detail);
    PaintAll(d);
    QVERIFY(answers.WaitFor(1));

    // The name typed into the card and Enter: the record is posted.

    auto* name = qobject_cast<QLineEdit*>(CardOf(detail)->EditorOf("NAME"));
    QVERIFY(name);
    name->setFocus(Qt::OtherFocusReason);
    name->selectAll();
    TypeText(name, QStringLiteral("Bella"));
    QTest::keyClick(name, Qt::Key_Return);
    PaintAll(d);
    // The post fails: its own box, once, and the typed value stays in the record being edited.
    QVERIFY(answers.WaitFor(2));
    QTest::qWait(100);
    QCOMPARE(answers.Seen().size(), std::size_t(2));
    QVERIFY(answers.Seen().back().text.contains(QStringLiteral("QUENDAL.GDB")));
    TDataset& girls = d.desktop->DataModule().qryGirls;
    QCOMPARE(girls.State(), DatasetState::Edit);
    QCOMPARE(girls.FieldByName("NAME").AsString(), std::string("Bella"));
    QCOMPARE(name->text(), QStringLiteral("Bella"));
    QVERIFY(d.Main().isVisible());
}

void TstBrokenDb::errorBoxesNeverStackAndARepeatedFailureShowsOnce()
{
    QWidget owner;
    owner.setObjectName(QStringLiteral("owner"));
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    int mostAtOnce = 0;
    BoxAnswerer answers;
    answers.onShown = [&](QMessageBox&) {
        int open = 0;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(top) && top->isVisible()) ++open;
        mostAtOnce = std::max(mostAtOnce, open);
        // While a box is up: the same failure again, a new one, and a direct box.
        for (int i = 0; i < 50; ++i) ReportErrorLater(&owner, QStringLiteral("read failed"));
        ReportErrorLater(&owner, QStringLiteral("another failure"));
        OpenErrorBox(&owner, QStringLiteral("an action failed"));
    };
    for (int i = 0; i < 50; ++i) ReportErrorLater(&owner, QStringLiteral("read failed"));
    QVERIFY(answers.WaitFor(3));
    QTest::qWait(100);
    QStringList texts;
    for (const SeenBox& box : answers.Seen()) texts << box.text;
    QCOMPARE(texts, QStringList({"read failed.", "another failure.", "an action failed"}));
    QCOMPARE(mostAtOnce, 1);
    QCOMPARE(answers.Seen().front().parentName, QStringLiteral("owner"));

    // Shown already: the same failure stays quiet until the user starts something new.
    answers.onShown = nullptr;
    ReportErrorLater(&owner, QStringLiteral("read failed"));
    QTest::qWait(100);
    QCOMPARE(answers.Seen().size(), std::size_t(3));
    ErrorsActionStarted();
    ReportErrorLater(&owner, QStringLiteral("read failed"));
    QVERIFY(answers.WaitFor(4));
    QCOMPARE(answers.Seen().back().text, QStringLiteral("read failed."));
}

QTEST_MAIN(TstBrokenDb)
#include "tst_brokendb.moc"
