#pragma once
// Internal to the database layer: prepared statements with named parameters, their messages,
// and the connection's cache of prepared statements.
#include <firebird/Interface.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/Database.h"

namespace fbapi {

/// A parameter written `?NAME` (old = false) or `?OLD_NAME` (old = true, name without OLD_).
struct SqlParam {
    std::string name;
    bool old = false;
};

/// Replaces every `?NAME` outside literals, quoted names and comments by a plain `?`, and
/// lists the names in order. A bare `?` gets an empty name.
std::string TranslateParams(std::string_view sql, std::vector<SqlParam>* params);

/// A select with its integer comparison values taken out as plain `?` parameters, so that
/// selects that differ only in such values share one prepared statement: the engine prepares
/// every new text afresh, which costs far more than running a prepared one.
struct LiftedSelect {
    std::string sql;
    std::vector<std::int64_t> values;  ///< one per `?`, in order
};

/// Takes out every unsigned integer literal that is the whole right side of an equality with a
/// name (`NAME = 12`, `T.NAME = 12`) and ends the comparison (the end of the text, `)`, AND, OR
/// or ORDER follows), outside literals, quoted names and comments. Nothing when there is no such
/// literal or when the text has parameters of its own. The caller still checks that the server
/// types each parameter as an integer the value fits, which makes the comparison the same.
std::optional<LiftedSelect> LiftIntegerComparisons(std::string_view sql);

/// What the server says about one column or parameter.
struct ColumnInfo {
    std::string name;      ///< alias (the column name unless renamed), upper case as the server gives it
    std::string relation;  ///< table, empty for expressions
    std::string field;     ///< column in that table
    unsigned type = 0;     ///< SQL_LONG, SQL_VARYING, ... without the nullable bit
    int subType = 0;
    unsigned length = 0;  ///< bytes
    int scale = 0;
    unsigned charSet = 0;
};

/// Bytes per character of a Firebird character set id (1 for the single-byte ones).
unsigned BytesPerChar(unsigned charSet);

/// A message buffer laid out by its metadata, with typed access by field position.
class Message {
public:
    explicit Message(Firebird::IMessageMetadata* metadata);  ///< adds a reference
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    Firebird::IMessageMetadata* Metadata() const { return m_metadata; }
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(m_buffer.data()); }
    unsigned Count() const { return static_cast<unsigned>(m_fields.size()); }
    unsigned Type(unsigned i) const { return m_fields[i].type; }
    unsigned Length(unsigned i) const { return m_fields[i].length; }

    void SetNull(unsigned i);
    void SetInteger(unsigned i, std::int64_t value);       ///< SQL_SHORT, SQL_LONG, SQL_INT64
    void SetText(unsigned i, std::string_view bytes);      ///< SQL_VARYING; the caller checks the length
    void SetDays(unsigned i, std::int32_t daysSince1970);  ///< SQL_TYPE_DATE
    void SetBlob(unsigned i, const ISC_QUAD& id);

    bool IsNull(unsigned i) const;
    std::int64_t Integer(unsigned i) const;
    std::string_view Text(unsigned i) const;  ///< SQL_VARYING or SQL_TEXT
    std::int32_t Days(unsigned i) const;      ///< SQL_TYPE_DATE or the date of SQL_TIMESTAMP
    ISC_QUAD Blob(unsigned i) const;

private:
    struct Field {
        unsigned type, length, offset, nullOffset;
    };
    const unsigned char* At(unsigned offset) const
    {
        return reinterpret_cast<const unsigned char*>(m_buffer.data()) + offset;
    }
    unsigned char* At(unsigned offset) { return reinterpret_cast<unsigned char*>(m_buffer.data()) + offset; }

    Firebird::IMessageMetadata* m_metadata;
    std::vector<Field> m_fields;
    std::vector<std::uint64_t> m_buffer;  // 8-byte aligned
};

/// Days between the Firebird date origin (1858-11-17) and 1970-01-01.
inline constexpr std::int32_t kIscDateTo1970 = 40587;

class StatementCache;

/// One prepared statement. It belongs to the attachment and lives until the connection's
/// cache lets go of it and no dataset holds it, or until the connection is closed.
class Statement {
public:
    Statement(StatementCache& cache, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
              const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    const std::string& Sql() const { return m_sql; }
    bool Valid() const { return m_statement != nullptr; }
    Firebird::IStatement* Handle() const;  ///< throws DbError when the connection has gone
    bool HasCursor() const { return m_hasCursor; }
    const std::vector<SqlParam>& ParamNames() const { return m_paramNames; }
    const std::vector<ColumnInfo>& Params() const { return m_params; }
    const std::vector<ColumnInfo>& Columns() const { return m_columns; }
    Firebird::IMessageMetadata* OutputMetadata() const { return m_output; }
    void Invalidate();  ///< frees the server's statement; the connection is about to close

private:
    StatementCache* m_cache;
    std::string m_sql;
    Firebird::IStatement* m_statement = nullptr;
    Firebird::IMessageMetadata* m_output = nullptr;
    bool m_hasCursor = false;
    std::vector<SqlParam> m_paramNames;
    std::vector<ColumnInfo> m_params;
    std::vector<ColumnInfo> m_columns;
    friend class StatementCache;
};

/// Prepared statements by SQL text, the most recently used kept. A statement dropped from the
/// cache stays alive while someone holds it.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    std::shared_ptr<Statement> Get(Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
                                   const std::string& sql);
    /// Frees every statement of the attachment, cached or held elsewhere.
    void InvalidateAll();

private:
    friend class Statement;
    static constexpr std::size_t kCapacity = 64;
    using Entry = std::shared_ptr<Statement>;
    std::list<Entry> m_lru;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_bySql;
    std::unordered_set<Statement*> m_live;
};

/// Builds message metadata field by field (types with the nullable bit set).
struct MetadataField {
    unsigned type = 0;
    int subType = 0;
    unsigned length = 0;
    unsigned charSet = 0;
    int scale = 0;
};
Firebird::IMessageMetadata* BuildMetadata(const std::vector<MetadataField>& fields);

/// Reads a whole blob.
std::string ReadBlob(Firebird::IAttachment* attachment, Firebird::ITransaction* transaction, ISC_QUAD id);
/// Streams a blob into an open file descriptor; throws std::runtime_error on a write failure.
void CopyBlobToFile(Firebird::IAttachment* attachment, Firebird::ITransaction* transaction, ISC_QUAD id, int fd,
                    const std::string& path);
/// Creates a blob holding the bytes, written in segments of at most 65,535 bytes.
ISC_QUAD WriteBlob(Firebird::IAttachment* attachment, Firebird::ITransaction* transaction, std::string_view bytes);

inline std::uint64_t QuadToId(const ISC_QUAD& q)
{
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(q.gds_quad_high)) << 32) | q.gds_quad_low;
}
inline ISC_QUAD IdToQuad(std::uint64_t id)
{
    ISC_QUAD q;
    q.gds_quad_high = static_cast<ISC_LONG>(static_cast<std::uint32_t>(id >> 32));
    q.gds_quad_low = static_cast<ISC_ULONG>(id & 0xFFFFFFFFu);
    return q;
}

}  // namespace fbapi
