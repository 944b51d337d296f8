// Column defaults for new records, read from the database's system tables.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "data/DatabaseState.h"
#include "data/DatasetImpl.h"
#include "data/FirebirdStatus.h"

using fbapi::Status;

namespace {
constexpr unsigned kWin1251 = 52;
}  // namespace

namespace {

// Only the text is raised to capitals, so the word has to be passed in capitals. The character
// after the match must not continue an identifier: "null" and "NULL)" match NULL, "NULLIF(A, 0)"
// and "NULL_X" do not.
bool StartsWithWord(std::string_view text, std::string_view word)
{
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return text.size() == word.size() ||
           !(std::isalnum(static_cast<unsigned char>(text[word.size()])) || text[word.size()] == '_');
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

// The quoted forms are compared together with their apostrophes, because in a default source 'NOW'
// is a string literal that ApplyDefaults would otherwise take as plain text.
bool IsCurrentDate(std::string_view expr)
{
    return StartsWithWord(expr, "CURRENT_DATE") || StartsWithWord(expr, "CURRENT_TIMESTAMP") ||
           StartsWithWord(expr, "LOCALTIMESTAMP") || StartsWithWord(expr, "'NOW'") || StartsWithWord(expr, "'TODAY'");
}

Date Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

bool ParseIsoDate(std::string_view text, Date* date)
{
    int y = 0, m = 0, d = 0;
    char tail = 0;
    const std::string s(text);
    // The trailing %c catches leftovers: "2024-01-15" gives 3 conversions and passes, "2024-01-15
    // 10:00" gives 4 and is refused.
    if (std::sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3) return false;
    *date = Date{y, m, d};
    return IsValidDate(*date);
}

}  // namespace

void TDataset::Impl::LoadDefaults()
{
    // One entry per slot, where nullopt means no default. The flag is set before the early
    // returns, so a dataset without a statement or tables counts as loaded too.
    defaults.assign(static_cast<std::size_t>(slotCount), std::nullopt);
    defaultsLoaded = true;
    if (!select.statement) return;
    // Which table column each field reads.
    const std::vector<fbapi::ColumnInfo>& columns = select.statement->Columns();
    // Table names are collected once each, so the system tables are queried once per table.
    // Columns without a slot or without a table have no stored default to look up.
    std::vector<std::string> relations;
    for (std::size_t i = 0; i < columns.size() && i < select.slotOfColumn.size(); ++i) {
        if (select.slotOfColumn[i] >= 0 && !columns[i].relation.empty() &&
            std::find(relations.begin(), relations.end(), columns[i].relation) == relations.end())
            relations.push_back(columns[i].relation);
    }
    if (relations.empty()) return;
    // The system tables pad names with blanks, hence TRIM before they are compared with the column
    // info. COALESCE prefers the column's own default to that of its domain; rows with neither are
    // left out.
    const std::string sql =
        "SELECT TRIM(RF.RDB$RELATION_NAME), TRIM(RF.RDB$FIELD_NAME), "
        "CAST(COALESCE(RF.RDB$DEFAULT_SOURCE, F.RDB$DEFAULT_SOURCE) AS VARCHAR(8000)) "
        "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
        "WHERE RF.RDB$RELATION_NAME = ? AND COALESCE(RF.RDB$DEFAULT_SOURCE, F.RDB$DEFAULT_SOURCE) IS NOT NULL";
    TTransaction& transaction = ReadTransaction();
    Firebird::ITransaction* handle = transaction.Handle();
    auto statement = self.m_database.Internals().statements.Get(self.m_database.Attachment(), handle, sql);
    Firebird::IMessageMetadata* input = fbapi::BuildMetadata({fbapi::MetadataField{SQL_VARYING, 0, 252, kWin1251, 0}});
    Firebird::IResultSet* cursor = nullptr;
    try {
        fbapi::Message in(input);
        fbapi::Release(input);
        fbapi::Message out(statement->OutputMetadata());
        Status st;
        for (const std::string& relation : relations) {
            in.SetText(0, relation);
            cursor = statement->Handle()->openCursor(&st, handle, in.Metadata(), in.Data(), out.Metadata(), 0);
            while (cursor->fetchNext(&st, out.Data()) == Firebird::IStatus::RESULT_OK) {
                if (out.IsNull(2)) continue;
                const std::string column(out.Text(1));
                std::string_view expr = Trim(out.Text(2));
                // The stored source begins with the keyword: "DEFAULT 0" loses 7 letters and is
                // trimmed to "0".
                if (StartsWithWord(expr, "DEFAULT")) expr = Trim(expr.substr(7));
                for (std::size_t i = 0; i < columns.size() && i < select.slotOfColumn.size(); ++i) {
                    if (select.slotOfColumn[i] >= 0 && columns[i].relation == relation && columns[i].field == column)
                        defaults[select.slotOfColumn[i]] = std::string(expr);
                }
            }
            cursor->close(&st);
            // A successful close has already given the cursor back, so the pointer is cleared to
            // keep the catch block from releasing it again.
            cursor = nullptr;
        }
    }
    catch (const Firebird::FbException& e) {
        fbapi::Release(input);
        fbapi::Release(cursor);
        fbapi::Throw(e);
    }
}

// Evaluates the sources kept by LoadDefaults at the time of the call, so CURRENT_DATE gives the
// day of the new record, not of loading. values is indexed by slot and must hold slotCount
// entries.
void TDataset::Impl::ApplyDefaults(std::vector<FieldValue>& values) const
{
    for (int slot = 0; slot < slotCount && slot < static_cast<int>(defaults.size()); ++slot) {
        if (!defaults[slot]) continue;
        const std::string_view expr = *defaults[slot];
        const FieldDef& def = defs[fieldOfSlot[slot]];
        if (expr.empty() || StartsWithWord(expr, "NULL")) continue;
        std::string literal;
        bool today = false;
        if (IsCurrentDate(expr)) {
            today = true;
        }
        else if (expr.front() == '\'') {
            // Index 1 skips the opening apostrophe. A doubled one stands for itself and a single
            // one ends the literal: 'O''Neil' gives O'Neil.
            for (std::size_t i = 1; i < expr.size(); ++i) {
                if (expr[i] == '\'') {
                    if (i + 1 < expr.size() && expr[i + 1] == '\'') {
                        literal += '\'';
                        ++i;
                        continue;
                    }
                    break;
                }
                literal += expr[i];
            }
        }
        else if (std::isdigit(static_cast<unsigned char>(expr.front())) || expr.front() == '-' || expr.front() == '+') {
            literal = std::string(expr);
        }
        else {
            continue;  // an expression this layer does not evaluate
        }
        FieldValue v;
        // Each continue inside the switch goes on to the next slot, so a default that does not fit
        // the field type leaves values[slot] as it was.
        switch (def.type) {
            case FieldType::Integer: {
                char* end = nullptr;
                const long long n = std::strtoll(literal.c_str(), &end, 10);
                // end equal to the start means no digits were read, as for "-". strtoll clamps
                // huge numbers to the limits of long long, so the 32-bit range check refuses them
                // too, as it does 3000000000.
                if (today || end == literal.c_str() || n < INT32_MIN || n > INT32_MAX) continue;
                v.integer = static_cast<std::int32_t>(n);
                break;
            }
            case FieldType::Date:
                if (today)
                    v.date = Today();
                else if (!ParseIsoDate(literal, &v.date))
                    continue;
                break;
            case FieldType::Text:
                if (today) continue;
                if (literal.empty() && def.emptyAsNull) continue;
                v.text = literal;
                break;
            case FieldType::Blob:
                if (today || literal.empty()) continue;
                v.blobChanged = true;
                v.blobBytes = std::make_shared<const std::string>(literal);
                break;
        }
        v.isNull = false;
        values[slot] = std::move(v);
    }
}
