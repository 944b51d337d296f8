#include "tracking/ChangeComparison.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "settings/IniFile.h"
#include "support/TempAppDir.h"
#include "tracking/Fingerprints.h"

namespace fs = std::filesystem;

static bool operator==(const TChangedFile& a, const TChangedFile& b)
{
    return a.FileName == b.FileName && a.State == b.State;
}

static std::ostream& operator<<(std::ostream& out, const TChangedFile& row)
{
    return out << "{" << row.FileName << ", " << static_cast<int>(row.State) << "}";
}

namespace {

constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

struct Tracked {
    TempAppDir app;
    std::string Out() const { return app.Path("out/"); }
    std::string Store() const { return app.Path("files.hash"); }
    void Mark() const { StoreHashes(Out(), Store()); }
    std::vector<TChangedFile> Compare() const { return CompareHashes(Out(), Store()); }
    /// The names in the order the folder lists them, filtered to the given ones.
    std::vector<std::string> InListingOrder(const std::set<std::string>& wanted) const
    {
        std::vector<std::string> listed;
        ListFiles(Out(), listed);
        std::vector<std::string> result;
        for (const std::string& name : listed) {
            if (wanted.count(name) != 0) result.push_back(name);
        }
        return result;
    }
};

}  // namespace

TEST(CompareHashes, AddedChangedAndDeletedInTheirOrder)
{
    Tracked t;
    t.app.Write("out/gallery1.htm", "one");
    t.app.Write("out/gallery2.htm", "two");
    t.app.Write("out/ID1_1.htm", "photo page");
    t.app.Write("out/ID_1_1.jpg", "photo");
    t.Mark();
    EXPECT_TRUE(t.Compare().empty());

    t.app.Write("out/gallery2.htm", "two, edited");
    t.app.Write("out/New.htm", "new");
    fs::remove(t.app.Path("out/gallery1.htm"));
    fs::remove(t.app.Path("out/ID_1_1.jpg"));

    std::vector<TChangedFile> expected;
    for (const std::string& name : t.InListingOrder({"gallery2.htm", "New.htm"})) {
        expected.push_back({name, name == "New.htm" ? fsAdded : fsChanged});
    }
    // Deleted rows follow, in the store's order and spelling.
    {
        std::vector<std::string> keys;
        TIniFile store(t.Store());
        store.ReadSection(kStoreSection, keys);
        for (const std::string& key : keys) {
            if (key == "GALLERY1.HTM" || key == "ID_1_1.JPG") expected.push_back({key, fsDeleted});
        }
    }
    EXPECT_EQ(t.Compare(), expected);

    t.Mark();
    EXPECT_TRUE(t.Compare().empty());
}

TEST(CompareHashes, RenameInLetterCaseOnlyGivesNoRow)
{
    Tracked t;
    t.app.Write("out/Page.htm", "same");
    t.Mark();
    fs::rename(t.app.Path("out/Page.htm"), t.app.Path("out/PAGE.htm"));
    EXPECT_TRUE(t.Compare().empty());
}

TEST(CompareHashes, NoStoreGivesNoRows)
{
    Tracked t;
    t.app.Write("out/page.htm", "x");
    EXPECT_TRUE(t.Compare().empty());
    t.app.Write("files.hash/inner", "a folder is no store");
    EXPECT_TRUE(t.Compare().empty());
}

TEST(CompareHashes, StatesOfStoredValues)
{
    Tracked t;
    t.app.Write("out/same.htm", "");
    t.app.Write("out/upper.htm", "");
    t.app.Write("out/blank.htm", "");
    ASSERT_EQ(::mkfifo(t.app.Path("out/pipe").c_str(), 0600), 0);  // unreadable, as when it was marked
    t.app.Write("files.hash", std::string("[FILES]\r\n") + "SAME.HTM=" + kEmptyMd5 + "\r\n" +
                                  "UPPER.HTM=D41D8CD98F00B204E9800998ECF8427E\r\n" +  // letter case counts
                                  "BLANK.HTM=\r\n" + "PIPE=\r\n");
    std::vector<TChangedFile> expected;
    for (const std::string& name : t.InListingOrder({"upper.htm", "blank.htm"})) expected.push_back({name, fsChanged});
    EXPECT_EQ(t.Compare(), expected);
}

TEST(CompareHashes, MissingFolderListsEveryStoredKeyAsDeleted)
{
    Tracked t;
    t.app.Write("files.hash", "[FILES]\r\nB.HTM=1\r\nA.HTM=2\r\n");
    EXPECT_EQ(CompareHashes(t.app.Path("missing/"), t.Store()),
              (std::vector<TChangedFile>{{"B.HTM", fsDeleted}, {"A.HTM", fsDeleted}}));
}

TEST(CompareHashes, NamesDifferingInCaseBothMeetTheSharedKey)
{
    Tracked t;
    t.app.Write("out/a.htm", "first");
    t.app.Write("out/A.htm", "second");
    t.Mark();  // the later listed one's digest is stored
    const std::vector<std::string> order = t.InListingOrder({"a.htm", "A.htm"});
    EXPECT_EQ(t.Compare(), (std::vector<TChangedFile>{{order.front(), fsChanged}}));
}

TEST(CompareHashes, ThousandsOfKeysAllTakePart)
{
    Tracked t;
    std::string store = "[FILES]\r\n";
    std::vector<TChangedFile> expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "P" + std::to_string(i) + ".HTM";
        store += name + "=" + kEmptyMd5 + "\r\n";
        if (i % 2 == 0) {
            t.app.Write("out/p" + std::to_string(i) + ".htm", "");
        }
        else {
            expected.push_back({name, fsDeleted});
        }
    }
    t.app.Write("files.hash", store);
    EXPECT_EQ(t.Compare(), expected);
}

TEST(CompareHashes, NameNoKeyCanHoldStaysAdded)
{
    Tracked t;
    t.app.Write("out/a=b.htm", "x");
    t.app.Write("out/ok.htm", "x");
    t.Mark();
    EXPECT_EQ(t.Compare(), (std::vector<TChangedFile>{{"a=b.htm", fsAdded}}));
}

TEST(StateText, SpellsEveryState)
{
    EXPECT_STREQ(StateText(fsDeleted), "Удален");
    EXPECT_STREQ(StateText(fsAdded), "Добавлен");
    EXPECT_STREQ(StateText(fsChanged), "Изменен");
    EXPECT_STREQ(StateText(fsUnchanged), "");
}
