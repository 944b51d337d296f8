// AGE and ZODIAC_SIGN of the profiles.
#include <gtest/gtest.h>

#include "data/qd_dm.h"
#include "support/TestDatabase.h"

namespace {

// Builds a moment on the full hour; the time of day is held in seconds, so hour 10 becomes 36000.
LocalDateTime At(int y, int m, int d, int hour) { return LocalDateTime{Date{y, m, d}, hour * 3600}; }

}  // namespace

TEST(CalculatedFields, AgeIsTheDistanceInDaysOver365Point25Truncated)
{
    struct Case {
        const char* name;
        Date birth;
        LocalDateTime now;
        int age;
    };
    // The time of day counts. From 1 March 2000 to 1 March 2010 there are 3652 days: at 10:00 that
    // is 3652.42 / 365.25 = 9.9998, cut to 9, and at noon 3652.5 / 365.25 = 10 exactly. The same
    // rule gives 34 at noon on the day before a 34th birthday. A future birth date counts by its
    // distance: 729.5 days give 1, not -1.
    const Case cases[] = {
        {"10:00 on the tenth birthday", {2000, 3, 1}, At(2010, 3, 1, 10), 9},
        {"12:00 that day, 3652.5 days", {2000, 3, 1}, At(2010, 3, 1, 12), 10},
        {"09:00 the day before the birthday", {1990, 5, 20}, At(2024, 5, 19, 9), 33},
        {"12:00 that day, 12418.5 days", {1990, 5, 20}, At(2024, 5, 19, 12), 34},
        {"a birth date in the future", {2012, 1, 1}, At(2010, 1, 1, 12), 1},
        {"born today", {2024, 6, 1}, At(2024, 6, 1, 23), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AgeOn(c.birth, c.now), c.age);
    }
}

TEST(CalculatedFields, ZodiacSignsChangeOnTheirBoundaries)
{
    struct Case {
        int month, day;
        const char* sign;
    };
    // Lists the first and last day of each sign, so a boundary moved by one day fails. CAPRICORN
    // appears at both ends because it runs across the new year.
    const Case cases[] = {
        {1, 1, "CAPRICORN"},     {1, 20, "CAPRICORN"},  {1, 21, "AQUARIUS"},   {2, 19, "AQUARIUS"},
        {2, 20, "PISCES"},       {2, 29, "PISCES"},     {3, 20, "PISCES"},     {3, 21, "ARIES"},
        {4, 20, "ARIES"},        {4, 21, "TAURUS"},     {5, 21, "TAURUS"},     {5, 22, "GEMINI"},
        {6, 21, "GEMINI"},       {6, 22, "CANCER"},     {7, 22, "CANCER"},     {7, 23, "LEO"},
        {8, 22, "LEO"},          {8, 23, "VIRGO"},      {9, 23, "VIRGO"},      {9, 24, "LIBRA"},
        {10, 23, "LIBRA"},       {10, 24, "SCORPIO"},   {11, 22, "SCORPIO"},   {11, 23, "SAGITTARIUS"},
        {12, 21, "SAGITTARIUS"}, {12, 22, "CAPRICORN"}, {12, 31, "CAPRICORN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.day) + "." + std::to_string(c.month));
        // 2000 is a leap year, which makes 29 February a real date.
        EXPECT_EQ(ZodiacSignOf(Date{2000, c.month, c.day}), c.sign);
    }
}

TEST(CalculatedFields, ProfilesGetThemWhenReadReReadOrPostedFromTheClockOfThatMoment)
{
    TestDatabase db;
    db.InsertProfile({.name = std::string("Anna"), .dateOfBirth = Date{2000, 3, 1}, .priority = 1});
    db.InsertProfile({.name = std::string("No date"), .priority = 2});
    Tdm m;
    LocalDateTime now = At(2010, 3, 1, 10);
    // The clock reads the local variable by reference, so assigning to now moves the module's time
    // without another SetClock.
    m.SetClock([&] { return now; });
    m.ConnectAndOpen(db.Settings());
    TField& age = m.qryGirls.FieldByName("AGE");
    TField& sign = m.qryGirls.FieldByName("ZODIAC_SIGN");
    EXPECT_EQ(age.AsInteger(), 9);
    EXPECT_EQ(sign.AsString(), "PISCES");
    // Row 1 is the profile without a birth date: both fields are null there, not 0 or an invented
    // sign.
    EXPECT_TRUE(age.IsNullAt(1));
    EXPECT_TRUE(sign.IsNullAt(1));
    EXPECT_EQ(age.AsStringAt(1), "");

    now = At(2010, 3, 1, 12);
    // Two hours later on the same day the age passes from 9 to 10 once the rows are read again.
    m.qryGirls.Refresh();
    EXPECT_EQ(age.AsInteger(), 10);

    // Editing the birth date recomputes at once, and posting keeps the result.
    m.qryGirls.FieldByName("DATE_OF_BIRTH").SetDate(Date{1990, 5, 20});
    // The sign already follows the new date while the edit is still unposted.
    EXPECT_EQ(sign.AsString(), "TAURUS");
    now = At(2024, 5, 19, 9);
    m.qryGirls.Post();
    // Post computes from the clock as it stands now: 12418.375 days give 33, where noon would give
    // 34.
    EXPECT_EQ(age.AsInteger(), 33);
    // A calculated field takes no value from outside.
    EXPECT_THROW(age.SetInteger(1), DbError);

    // A null birth date clears both.
    m.qryGirls.FieldByName("DATE_OF_BIRTH").Clear();
    m.qryGirls.Post();
    EXPECT_TRUE(age.IsNull());
    EXPECT_TRUE(sign.IsNull());
    // The null has reached the table, not just the row in memory.
    EXPECT_EQ(db.QueryValue("SELECT DATE_OF_BIRTH FROM GIRLS WHERE NAME = 'Anna'"), std::nullopt);
}
