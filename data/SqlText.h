#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one scanner of SQL text: where literals, quoted names and comments begin and end, so that
// what is inside them is never read as SQL.

/// One past the literal ('...') or quoted name ("...") that starts at sql[i]; a doubled quote
/// stays inside, an unclosed one runs to the end of the text. i when none starts there.
std::size_t SqlQuotedEnd(std::string_view sql, std::size_t i);

/// One past the comment that starts at sql[i]: "-- ..." up to the line break (which is not part
/// of it), "/* ... */" (an unclosed one runs to the end of the text). i when none starts there.
std::size_t SqlCommentEnd(std::string_view sql, std::size_t i);

/// One past the literal, quoted name or comment that starts at sql[i]; i when none does.
std::size_t SqlLiteralOrCommentEnd(std::string_view sql, std::size_t i);

/// The statements of a script separated by ';' (outside literals, quoted names and comments),
/// without the separators and surrounding blanks; pieces holding only comments are left out.
std::vector<std::string> SplitSqlScript(std::string_view script);
