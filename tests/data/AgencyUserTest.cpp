/*
 * Compares the statements made for an agency user with a full list written out by hand, then
 * checks which user names are accepted and in what form. Both functions are called directly and
 * the statements are compared as text, so no database is opened. A table or generator added to the
 * grants needs a line in the list here too.
 */
#include <gtest/gtest.h>

#include <set>

#include "data/ProfileDatabase.h"

// The rights of the agency's user: the four kinds of row access on each table and USAGE on
// each generator of the schema, nothing else.
TEST(AgencyUser, GrantsCoverEveryTableAndGeneratorOfTheSchema)
{
    const std::vector<std::string> grants = AgencyUserGrants("DESK");
    const std::set<std::string> expected = {
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE NATIONS TO USER DESK",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE MARITAL_STATUS TO USER DESK",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE EDUCATIONS TO USER DESK",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE COLORS TO USER DESK",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE RELIGIONS TO USER DESK",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE OCUPATIONS TO USER DESK",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE GIRLS TO USER DESK",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE PICS TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_GIRL_ID TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_PIC_ID TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_NATION_ID TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_MARITAL_STATUS_ID TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_EDUCATION_ID TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_COLOR_ID TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_RELIGION_ID TO USER DESK",
        "GRANT USAGE ON GENERATOR GEN_OCUPATION_ID TO USER DESK",
    };
    // The set would hide a statement issued twice, so the number of statements is compared as
    // well: 8 tables and 8 generators make 16.
    EXPECT_EQ(grants.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(grants.begin(), grants.end()), expected);
}

TEST(AgencyUser, OnlyPlainNamesAreTaken)
{
    // Accepted names come back in upper case. 31 characters is the longest allowed; 32 is among
    // the refused ones below.
    EXPECT_EQ(AgencyUserName("desk_1"), "DESK_1");
    EXPECT_EQ(AgencyUserName("A$b9"), "A$B9");
    EXPECT_EQ(AgencyUserName(std::string(31, 'x')), std::string(31, 'X'));
    // The name stands unquoted in the GRANT text, so anything but a letter followed by letters,
    // digits, _ or $ is refused. SYSDBA is refused in either case, although its form is valid.
    for (const std::string& bad : {std::string(), std::string("1desk"), std::string("_desk"), std::string("de sk"),
                                   std::string("desk'"), std::string("desk;DROP"), std::string(32, 'x'),
                                   std::string("\xE0\xE1"), std::string("SYSDBA"), std::string("sysdba")}) {
        EXPECT_THROW(AgencyUserName(bad), DbError) << bad;
    }
}
