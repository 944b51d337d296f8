#include "data/SqlText.h"

#include <gtest/gtest.h>

#include "data/Statement.h"

TEST(SqlText, WhereLiteralsNamesAndCommentsEnd)
{
    struct Case {
        const char* sql;
        std::size_t at;
        std::size_t quotedEnd;
        std::size_t commentEnd;
    };
    const Case cases[] = {
        {"'a;b' x", 0, 5, 0},
        {"'it''s' x", 0, 7, 0},
        {"x''", 1, 3, 1},           // the empty literal
        {"\"a\"\"b\" x", 0, 6, 0},  // a doubled quote in a quoted name
        {"'a\"b' x", 0, 5, 0},      // the other quote does not close it
        {"'never closed", 0, 13, 0},
        {"-- one; two\nA", 0, 0, 11},
        {"-- to the end", 0, 0, 13},
        {"/* x; y */ A", 0, 0, 10},
        {"/* never closed", 0, 0, 15},
        {"A - B / C", 2, 2, 2},
        {"A", 1, 1, 1},  // at the end of the text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(SqlQuotedEnd(c.sql, c.at), c.quotedEnd);
        EXPECT_EQ(SqlCommentEnd(c.sql, c.at), c.commentEnd);
        EXPECT_EQ(SqlLiteralOrCommentEnd(c.sql, c.at), c.quotedEnd != c.at ? c.quotedEnd : c.commentEnd);
    }
}

// The script splitter and the parameter rewrite read the same text as literal or comment.
TEST(SqlText, SplitterAndParameterRewriteAgreeOnWhatIsNotSql)
{
    const std::string script =
        "UPDATE T SET A = ?A, B = 'x;?y' /* ?z; */ WHERE \"Q;?\" = ?OLD_ID -- ?w;\n"
        "  AND C = 'it''s ?v;'";
    const std::vector<std::string> statements = SplitSqlScript(script + ";");
    ASSERT_EQ(statements.size(), 1u);
    EXPECT_EQ(statements[0], script);
    std::vector<fbapi::SqlParam> params;
    EXPECT_EQ(fbapi::TranslateParams(script, &params),
              "UPDATE T SET A = ?, B = 'x;?y' /* ?z; */ WHERE \"Q;?\" = ? -- ?w;\n"
              "  AND C = 'it''s ?v;'");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].name, "A");
    EXPECT_FALSE(params[0].old);
    EXPECT_EQ(params[1].name, "ID");
    EXPECT_TRUE(params[1].old);
}
