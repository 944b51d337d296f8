/*
 * Walks SQL text byte by byte and finds where quoted pieces and comments end, so that separators
 * inside them are not taken for SQL. The skipping functions share one convention: they return the
 * index they were given when nothing starts there, so callers test for a changed index. The script
 * splitter tries them at each position before it looks for a semicolon.
 */
#include "data/SqlText.h"

#include <algorithm>

std::size_t SqlQuotedEnd(std::string_view sql, std::size_t i)
{
    if (i >= sql.size() || (sql[i] != '\'' && sql[i] != '"')) return i;
    const char quote = sql[i++];
    while (i < sql.size()) {
        if (sql[i] == quote) {
            // In 'it''s' the quote after "it" is followed by another, so both are stepped over and
            // the scan ends after the last quote.
            if (i + 1 < sql.size() && sql[i + 1] == quote) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return i;
}

std::size_t SqlCommentEnd(std::string_view sql, std::size_t i)
{
    if (sql.compare(i, 2, "--") == 0) return std::min(sql.find('\n', i), sql.size());
    if (sql.compare(i, 2, "/*") == 0) {
        const std::size_t end = sql.find("*/", i + 2);
        return end == std::string_view::npos ? sql.size() : end + 2;
    }
    return i;
}

std::size_t SqlLiteralOrCommentEnd(std::string_view sql, std::size_t i)
{
    const std::size_t quotedEnd = SqlQuotedEnd(sql, i);
    return quotedEnd != i ? quotedEnd : SqlCommentEnd(sql, i);
}

std::vector<std::string> SplitSqlScript(std::string_view script)
{
    std::vector<std::string> statements;
    std::string current;
    bool meaningful = false;  // the current piece holds more than blanks and comments
    std::size_t i = 0;
    auto finish = [&] {
        if (meaningful) {
            // A meaningful piece has a non-blank character, so neither search can fail.
            const auto first = current.find_first_not_of(" \t\r\n");
            const auto last = current.find_last_not_of(" \t\r\n");
            statements.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
        meaningful = false;
    };
    while (i < script.size()) {
        const char c = script[i];
        if (const std::size_t end = SqlQuotedEnd(script, i); end != i) {
            current.append(script.substr(i, end - i));
            meaningful = true;
            i = end;
        }
        else if (const std::size_t commentEnd = SqlCommentEnd(script, i); commentEnd != i) {
            current.append(script.substr(i, commentEnd - i));
            i = commentEnd;
        }
        else if (c == ';') {
            finish();
            ++i;
        }
        else {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') meaningful = true;
            current += c;
            ++i;
        }
    }
    finish();
    return statements;
}
