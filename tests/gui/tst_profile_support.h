// The desktop program over a real database file in a temporary application folder, for the
// tests of the main window, the profile views and the about box.
#pragma once
#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Demo.h"
#include "app/ui/DesktopApp.h"
#include "app/ui/NavigatorBar.h"
#include "app/ui/PersonalCardView.h"
#include "app/ui/PhotoCardView.h"
#include "app/ui/ProfileDetail.h"
#include "app/ui/ProfileGrid.h"
#include "app/ui/ProfileTableModel.h"
#include "app/ui/ProfileTreeView.h"
#include "app/ui/qd_main.h"
#include "data/Cp1251.h"
#include "data/ProfileDatabase.h"
#include "data/qd_dm.h"
#include "tst_dialogs_support.h"

namespace desktoptest {

using namespace dialogtest;

/// The child of `parent` with this type and object name; the test stops when there is none.
template <class T>
T* ChildOf(const QObject* parent, const char* name)
{
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr)
        qFatal("%s has no %s named %s", qPrintable(parent->objectName()), T::staticMetaObject.className(), name);
    return child;
}

/// The photos and the personal card of an expanded profile, and the navigator of its photos.
inline PhotoCardView* PhotosOf(const ProfileDetail* detail)
{
    return ChildOf<PhotoCardView>(detail, "cxGrid1DBPhotoView");
}
inline PersonalCardView* CardOf(const ProfileDetail* detail)
{
    return ChildOf<PersonalCardView>(detail, "cxGrid1DBDetailView");
}
inline NavigatorBar* NavigatorOf(const PhotoCardView* photos) { return ChildOf<NavigatorBar>(photos, "navigatorBar"); }

/// The button of a navigator's action.
inline QToolButton* NavButtonOf(NavigatorBar* bar, NavButton button)
{
    return qobject_cast<QToolButton*>(bar->widgetForAction(bar->Action(button)));
}

inline std::string Cp1251(const QString& text)
{
    std::string bytes;
    Utf8ToCp1251(text.toStdString(), &bytes);
    return bytes;
}

inline QString FromCp1251(const std::string& bytes) { return QString::fromStdString(Cp1251ToUtf8(bytes)); }

/// A small picture of one colour with a cross on it, encoded in the given format.
inline std::string PictureBytes(int width, int height, QColor colour, const char* format = "JPG")
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::white, 3));
    painter.drawLine(0, 0, width, height);
    painter.drawLine(width, 0, 0, height);
    painter.end();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data.toStdString();
}

/// A literal for a statement: the bytes as a binary string.
inline std::string HexLiteral(const std::string& bytes)
{
    return "x'" + QByteArray::fromStdString(bytes).toHex().toStdString() + "'";
}

/// A temporary application folder with a new profile database in DB/QUENDAL.GDB (or none),
/// and the desktop program over it once Start() is called.
class Desktop {
public:
    enum class Database { Empty, Demo, Missing };

    explicit Desktop(Database database = Database::Empty)
    {
        settings.database = app.Path("DB/QUENDAL.GDB");
        settings.password = "quillbark";
        if (database != Database::Missing) CreateProfileDatabase(settings);
        if (database == Database::Demo) InstallDemo(app.Paths(), settings);
    }
    ~Desktop() { desktop.reset(); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    /// Statements in one transaction of a second attachment, committed at once.
    void Execute(const std::vector<std::string>& statements)
    {
        TDatabase database;
        database.SetConnection(settings);
        database.Connect();
        TTransaction transaction(database);
        for (const std::string& sql : statements) database.ExecuteImmediate(sql, transaction);
        transaction.Commit();
        database.Disconnect();
    }

    /// The rows of a query as another attachment sees them (what is committed): each row's
    /// columns as text, "<null>" for null, blobs as their bytes.
    std::vector<std::vector<std::string>> Query(const std::string& sql)
    {
        TDatabase database;
        database.SetConnection(settings);
        database.Connect();
        TTransaction transaction(database);
        TDataset query(database, "check");
        query.Transaction = &transaction;
        query.SetSelectSQL(sql);
        query.Open();
        std::vector<std::vector<std::string>> rows;
        for (query.First(); !query.Eof(); query.Next()) {
            std::vector<std::string> row;
            for (int i = 0; i < query.FieldCount(); ++i) {
                TField& field = query.Fields(i);
                if (field.IsNull())
                    row.push_back("<null>");
                else
                    row.push_back(field.Type() == FieldType::Blob ? field.BlobBytes() : field.AsString());
            }
            rows.push_back(std::move(row));
        }
        query.Close();
        transaction.Commit();
        database.Disconnect();
        return rows;
    }

    /// The first column of the only row; "" when there is no row.
    std::string Value(const std::string& sql)
    {
        const auto rows = Query(sql);
        return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
    }

    /// Creates the data module and every window, and shows the main window.
    void Start()
    {
        desktop = std::make_unique<DesktopApp>(app.Paths(), settings);
        desktop->Show();
        Main().activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&Main()));
    }

    Tfrm_qd_main& Main() const { return desktop->MainWindow(); }
    ProfileGrid& Grid() const { return *Main().Grid(); }
    ProfileTableModel& Model() const { return *Grid().Model(); }
    ProfileTreeView& View() const { return *Grid().View(); }
    NavigatorBar* Navigator() const { return ChildOf<NavigatorBar>(&Grid(), "tableNavigator"); }
    QLineEdit* NameFilter() const { return ChildOf<QLineEdit>(&Grid(), "edtNameFilter"); }
    /// One of the windows the desktop program made, all of them owned by the main window.
    template <class T>
    T& Window(const char* name) const
    {
        return *ChildOf<T>(&Main(), name);
    }

    /// The grid rows' texts in one column, below the new-item row.
    QStringList Column(int column) const
    {
        QStringList texts;
        for (int row = 1; row < Model().rowCount(); ++row) texts << Model().index(row, column).data().toString();
        return texts;
    }

    /// The grid row of the profile with this NAME, invalid when not shown.
    QModelIndex RowOf(const QString& name, int column = ProfileTableModel::ColName) const
    {
        for (int row = 1; row < Model().rowCount(); ++row)
            if (Model().index(row, ProfileTableModel::ColName).data().toString() == name)
                return Model().index(row, column);
        return {};
    }

    /// Expands a profile and brings its detail into view; the tab of the given index shown.
    ProfileDetail* Expand(int girlId, int tab = 0)
    {
        ProfileDetail* detail = Grid().ExpandGirl(girlId);
        if (detail == nullptr) return nullptr;
        detail->setCurrentIndex(tab);
        const QModelIndex row = Model().IndexOfGirl(girlId);
        View().scrollTo(Model().index(0, 0, row), QAbstractItemView::PositionAtTop);
        QTest::qWait(20);
        return detail;
    }

    TempApp app;
    ConnectionSettings settings;
    std::unique_ptr<DesktopApp> desktop;
};

/// Clicks a cell of the grid as the user would.
inline void ClickCell(QTreeView& view, const QModelIndex& index)
{
    view.scrollTo(index);
    const QRect rect = view.visualRect(index);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

/// Lets events through until the condition holds or the time is up.
template <class Condition>
bool WaitUntil(Condition condition, int ms = 3000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < ms) QTest::qWait(5);
    return condition();
}

}  // namespace desktoptest
