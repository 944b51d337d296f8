// Selects that differ only in the integer a column is compared with share one prepared
// statement: which literals are taken out as parameters, and that the rows stay the ones the
// text as written selects.
#include <gtest/gtest.h>

#include "data/Dataset.h"
#include "data/Statement.h"
#include "data/qd_dm.h"
#include "support/TestDatabase.h"

// Tests the lifting first as text, by running LiftIntegerComparisons over a table of statements,
// then by its effect on rows read from a test database. Both database tests insert their rows
// before a Tdm connects to the same settings, then reopen one dataset with a new text for each
// value. A value left over from an earlier open would therefore show up as wrong rows. Column
// returns field texts, so the expected ids are strings.
TEST(LiftIntegerComparisons, TakesOnlyAWholeIntegerComparedWithAName)
{
    struct Case {
        const char* name;
        const char* sql;
        const char* lifted;  ///< nullptr: nothing is taken out
        // One integer for each ? in lifted, in text order: the parenthesis case gives 1, 2, 3 for
        // A, B and c.
        std::vector<std::int64_t> values;
    };
    const Case cases[] = {
        {"photos of one profile",
         "SELECT A FROM PICS PIC WHERE GIRL_ID = 12 ORDER BY PIC_ID",
         "SELECT A FROM PICS PIC WHERE GIRL_ID = ? ORDER BY PIC_ID",
         {12}},
        {"qualified name, no blanks, end of text", "SELECT A FROM T WHERE T.ID=7", "SELECT A FROM T WHERE T.ID=?", {7}},
        {"AND, OR and a parenthesis end a comparison",
         "SELECT A FROM T WHERE (A = 1 AND B = 2) OR c = 3",
         "SELECT A FROM T WHERE (A = ? AND B = ?) OR c = ?",
         {1, 2, 3}},
        {"number on the left", "SELECT A FROM T WHERE 1 = 1", nullptr, {}},
        {"other comparisons", "SELECT A FROM T WHERE A <= 1 OR A >= 2 OR A != 3 OR A <> 4", nullptr, {}},
        {"not the whole right side", "SELECT A FROM T WHERE A = 1 + B", nullptr, {}},
        {"decimal and exponent", "SELECT A FROM T WHERE A = 1.5 OR A = 1e3", nullptr, {}},
        {"negative", "SELECT A FROM T WHERE A = -1", nullptr, {}},
        {"after a function", "SELECT A FROM T WHERE ABS(A) = 1", nullptr, {}},
        {"quoted name", "SELECT A FROM T WHERE \"A\" = 1", nullptr, {}},
        {"inside a literal", "SELECT A FROM T WHERE B = 'A = 1'", nullptr, {}},
        {"inside comments", "SELECT A FROM T /* A = 1 */ WHERE B = 'x' -- C = 2\n", nullptr, {}},
        {"followed by THEN", "SELECT CASE WHEN A = 1 THEN 2 END FROM T", nullptr, {}},
        {"column positions and FIRST stay",
         "SELECT FIRST 5 A FROM T WHERE B = 9 ORDER BY 1",
         "SELECT FIRST 5 A FROM T WHERE B = ? ORDER BY 1",
         {9}},
        {"too long for 64 bits", "SELECT A FROM T WHERE A = 1234567890123456789012", nullptr, {}},
        {"the text has parameters of its own", "SELECT A FROM T WHERE A = 1 AND B = ?B", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lifted = fbapi::LiftIntegerComparisons(c.sql);
        if (c.lifted == nullptr) {
            // The streamed text is evaluated only when the expectation fails, which is when lifted
            // holds a value, so an empty optional is not dereferenced.
            EXPECT_FALSE(lifted.has_value()) << lifted->sql;
            continue;
        }
        ASSERT_TRUE(lifted.has_value());
        EXPECT_EQ(lifted->sql, c.lifted);
        EXPECT_EQ(lifted->values, c.values);
    }
}

namespace {

// Starts at the first row wherever the cursor stood and leaves it past the last one; a dataset
// without rows gives an empty vector.
std::vector<std::string> Column(TDataset& dataset, const char* field)
{
    std::vector<std::string> values;
    for (dataset.First(); !dataset.Eof(); dataset.Next()) values.push_back(dataset.FieldByName(field).AsString());
    return values;
}

}  // namespace

TEST(LiftedSelect, EachOpenSelectsTheRowsOfItsOwnValue)
{
    TestDatabase db;
    const int anna = db.InsertProfile({.name = std::string("Anna")});
    const int bella = db.InsertProfile({.name = std::string("Bella")});
    db.InsertPhoto(anna, "a1", 10);
    db.InsertPhoto(bella, "b1", 20);
    db.InsertPhoto(bella, "b2", 30);
    Tdm m;
    m.ConnectAndOpen(db.Settings());
    TDataset& pict = m.qryPict;
    const auto photosOf = [&](int girlId) {
        pict.Close();
        pict.SetSelectSQL("SELECT   PIC.PIC_ID,   PIC.GIRL_ID,  PIC.PIC_VALUE FROM  PICS PIC WHERE GIRL_ID = " +
                          std::to_string(girlId) + " ORDER BY PIC_ID");
        pict.Open();
        return Column(pict, "PIC_ID");
    };
    // The second round asks for the same ids after others were open in between, so a reused
    // statement must take each new value and not keep the last.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(photosOf(bella), (std::vector<std::string>{"20", "30"}));
        EXPECT_EQ(photosOf(anna), (std::vector<std::string>{"10"}));
        // No photo was inserted under this id, so the rows of the open before it must be gone.
        EXPECT_EQ(photosOf(bella + 100), std::vector<std::string>{});
    }
    // Called only to leave pict open on bella's two rows; reading them moved the cursor to the
    // end, hence the First below.
    photosOf(bella);
    pict.First();
    EXPECT_EQ(pict.FieldByName("PIC_VALUE").BlobBytes(), "b1");
    pict.Next();
    EXPECT_EQ(pict.FieldByName("PIC_VALUE").BlobBytes(), "b2");
}

TEST(LiftedSelect, ComparisonsThatAParameterWouldChangeKeepTheirLiteral)
{
    TestDatabase db;
    db.Execute("CREATE TABLE SMALL_T (ID INTEGER NOT NULL, S SMALLINT, C VARCHAR(10), N NUMERIC(9,2))");
    // '02' and '2' differ as text but are equal as numbers, and 3.00 in a NUMERIC(9,2) is held as
    // 300 units, so matching on text or on raw units would select other rows than those expected
    // below.
    db.Execute("INSERT INTO SMALL_T VALUES (1, 7, '02', 3.00)");
    db.Execute("INSERT INTO SMALL_T VALUES (2, 8, '2', 3.50)");
    Tdm m;
    m.ConnectAndOpen(db.Settings());
    // Declared after m, so it is destroyed before the database and transaction it uses.
    TDataset query(m.Database, "qryTest");
    query.Transaction = &m.trRead;
    const auto ids = [&](const std::string& where) {
        query.Close();
        query.SetSelectSQL("SELECT ID FROM SMALL_T WHERE " + where + " ORDER BY ID");
        query.Open();
        return Column(query, "ID");
    };
    // A text column compared with a number is compared as a number: '02' equals 2.
    EXPECT_EQ(ids("C = 2"), (std::vector<std::string>{"1", "2"}));
    // A value past the column's type compares as unequal instead of failing.
    EXPECT_EQ(ids("S = 70000"), std::vector<std::string>{});
    EXPECT_EQ(ids("S = 8"), (std::vector<std::string>{"2"}));
    // A scaled column compares the value, not its units.
    EXPECT_EQ(ids("N = 3"), (std::vector<std::string>{"1"}));
}
