/*
 * Checks how the fields of a profile record turn into text and how field placeholders in a
 * template are filled or masked. A case stores its rows through db, calls Open, and then reads the
 * record through the data module's qryGirls, which Girl moves to the wanted profile. The clock is
 * fixed at 1 June 2024, so expected ages are constants.
 */
#include <gtest/gtest.h>

#include "data/qd_dm.h"
#include "generator/DateText.h"
#include "generator/Placeholders.h"
#include "support/TestDatabase.h"

using namespace std::string_literals;

namespace {

/// A profile database with the rows a case needs, and the data module open on it.
class FieldTextTest : public ::testing::Test {
protected:
    void Open()
    {
        data.SetClock([] { return LocalDateTime{{2024, 6, 1}, 0}; });
        data.ConnectAndOpen(db.Settings());
    }
    void TearDown() override
    {
        // TearDown also runs for a case that stopped before Open, when there is no connection to
        // close.
        if (data.Database.Connected()) data.Database.Disconnect();
    }

    /// Makes the profile with this GIRL_ID the current record of qryGirls.
    TDataset& Girl(int girlId)
    {
        TDataset& girls = data.qryGirls;
        for (girls.First(); !girls.Eof(); girls.Next()) {
            if (girls.FieldByName("GIRL_ID").AsInteger() == girlId) return girls;
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // only recorded and the dataset goes back standing at its end.
        ADD_FAILURE() << "no profile " << girlId;
        return girls;
    }

    // Looks the record up again on each call, so the result does not depend on where an earlier
    // call left the cursor.
    std::string Text(int girlId, const char* field, const DateFormat& dates = {})
    {
        return FieldText(Girl(girlId).FieldByName(field), dates);
    }

    TestDatabase db;
    Tdm data;
};

}  // namespace

// Text fields lose blanks and control characters at their end but keep inner line breaks, while
// the photo field keeps its zero byte.
TEST_F(FieldTextTest, EachKindOfField)
{
    const int eyes = db.InsertDictionaryRow("COLORS", "abcdefghijklmnopqrs uvwxyz");  // 20th character a blank
    const int hair = db.InsertDictionaryRow("COLORS", "\xF0\xFB\xE6\xE8\xE9   ");     // рыжий with blanks
    const int gone = db.InsertDictionaryRow("NATIONS", "removed");
    ProfileValues p;
    p.name = "Anna \t";
    p.dateOfBirth = Date{1990, 3, 5};
    p.height = 170;
    p.weight = -5;
    p.eyesId = eyes;
    p.hairId = hair;
    p.nationId = gone;
    p.longPhrase = "first\r\nsecond\r\n\x01 ";
    p.eMail = "a@b.c";
    p.smallPicture = "JP\0EG"s;
    p.id = 0;
    p.priority = 1;
    const int id = db.InsertProfile(p);
    // Deleted only after the profile refers to it: NATION_ID then points at nothing, and the
    // looked-up NATION must read as empty.
    db.Execute("DELETE FROM NATIONS WHERE NATION_ID = ?", {std::int64_t{gone}});
    db.Execute("UPDATE GIRLS SET ENGAGED = NULL WHERE GIRL_ID = ?", {std::int64_t{id}});
    Open();

    DateFormat monthFirst;
    monthFirst.pattern = "M/d/yy";
    struct Case {
        const char* field;
        std::string expected;
        DateFormat dates = {};
    };
    // AGE is 34 because the birthday of 5 March has passed by 1 June 2024. EYES gives the first 20
    // characters and keeps the blank they end in, whereas the blanks that end the HAIR entry are
    // gone.
    const Case cases[] = {
        {"GIRL_ID", std::to_string(id)},
        {"NAME", "Anna"},
        {"DATE_OF_BIRTH", "05.03.1990"},
        {"DATE_OF_BIRTH", "3/5/90", monthFirst},
        {"HEIGHT", "170"},
        {"WEIGHT", "-5"},
        {"EYES_ID", std::to_string(eyes)},
        {"RELIGION_ID", ""},
        {"LONG_PHRASE", "first\r\nsecond"},
        {"SHORT_PHRASE", ""},
        {"E_MAIL", "a@b.c"},
        {"EYES", "abcdefghijklmnopqrs "},
        {"HAIR", "\xF0\xFB\xE6\xE8\xE9"},
        {"NATION", ""},  // the dictionary row is gone
        {"RELIGION", ""},
        {"SMALL_PICTURE", "JP\0EG"s},
        {"ID", "0"},
        {"AGE", "34"},
        {"ZODIAC_SIGN", "PISCES"},
        {"ENGAGED", ""},
        {"PRIORITY", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(Text(id, c.field, c.dates), c.expected);
    }
}

TEST_F(FieldTextTest, NoBirthDateGivesEmptyDateAgeAndSign)
{
    ProfileValues p;
    p.name = "Nora";
    const int id = db.InsertProfile(p);
    Open();
    EXPECT_EQ(Text(id, "DATE_OF_BIRTH"), "");
    EXPECT_EQ(Text(id, "AGE"), "");
    EXPECT_EQ(Text(id, "ZODIAC_SIGN"), "");

    // Placeholder names match in any letter case, and an empty value simply removes its
    // placeholder.
    std::string item = "%name%, %AGE%";
    FillFieldPlaceholders(item, Girl(id), DateFormat{});
    EXPECT_EQ(item, "Nora, ");
}

// Fields are filled one after another over the whole text, so an inserted value is searched for
// the fields still to come but not for earlier ones.
TEST_F(FieldTextTest, FillingFollowsTheFieldOrder)
{
    ProfileValues p;
    // The percent sign lets a value join the text after it: %NAME%AGE% becomes 50%AGE%, and then
    // 5024 with the age of 24.
    p.name = "50%";
    p.dateOfBirth = Date{2000, 1, 1};
    p.longPhrase = "mail %E_MAIL%, name %NAME%";
    p.eMail = "x@y.z";
    p.smallPicture = "PIC\0rest"s;
    const int id = db.InsertProfile(p);
    Open();
    struct Case {
        const char* name;
        std::string text, expected;
    };
    const Case cases[] = {
        {"a later field's placeholder inside a field text is filled", "%LONG_PHRASE%", "mail x@y.z, name %NAME%"},
        {"a value completes a later placeholder", "%NAME%AGE%", "5024"},
        {"percent signs around a placeholder stay", "%%NAME%%", "%50%%"},
        {"Cyrillic names and unknown names stay", "%\xC8\xCC\xDF% %NAMES% %LINK%", "%\xC8\xCC\xDF% %NAMES% %LINK%"},
        {"the photo's first zero byte ends the text", "<%SMALL_PICTURE%> %NAME%", "<PIC"},
        {"an empty template stays empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        FillFieldPlaceholders(text, Girl(id), DateFormat{});
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(FieldTextTest, MaskingReplacesEveryFieldPlaceholder)
{
    ProfileValues p;
    p.name = "Hidden";
    p.engaged = 1;
    const int id = db.InsertProfile(p);
    Open();
    TDataset& girls = Girl(id);
    std::string all;
    for (int i = 0; i < girls.FieldCount(); ++i) all += "%" + girls.Fields(i).FieldName() + "%|";
    std::string text = all + "%pic_big% %Name%";
    MaskFieldPlaceholders(text, girls);
    std::string expected;
    for (int i = 0; i < girls.FieldCount(); ++i) expected += "--|";
    // Both strings are built from FieldCount, so without this fixed number a lost or added field
    // would go unnoticed.
    EXPECT_EQ(girls.FieldCount(), 29);
    EXPECT_EQ(text, expected + "%pic_big% --");
}
