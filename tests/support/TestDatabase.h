#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data/Database.h"
#include "data/Values.h"

namespace Firebird {
class IAttachment;
}

/// Parameter values for TestDatabase::Execute and the queries (`?` placeholders, in order).
struct SqlNull {};
struct SqlBlob {
    std::string bytes;
};
using SqlValue = std::variant<SqlNull, std::int64_t, std::string, Date, SqlBlob>;

/// The columns of one profile; a column left empty is left out of the insert (so it gets its
/// default), except GIRL_ID, which then takes the next value of GEN_GIRL_ID.
struct ProfileValues {
    std::optional<int> girlId = {};
    std::optional<std::string> name = {};
    std::optional<Date> dateOfBirth = {};
    std::optional<int> height = {}, weight = {};
    std::optional<int> eyesId = {}, hairId = {}, nationId = {}, maritalStatusId = {}, educationId = {},
                       ocupationId = {}, religionId = {};
    std::optional<std::string> longPhrase = {}, shortPhrase = {}, children = {}, eMail = {};
    std::optional<std::string> smallPicture = {};  ///< the bytes of the blob
    std::optional<int> id = {}, engaged = {}, priority = {};
};

/// A throwaway profile database, created from the project's schema as DB/QUENDAL.GDB in a fresh
/// temporary folder and removed with it. The fixture has an attachment of its own (opened when
/// first needed, in this process, through the client library directly), so a test can put rows
/// in and see what was really committed without going through the layer under test.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& Folder() const { return m_folder; }  ///< ends in '/'
    const std::string& Path() const { return m_path; }      ///< the database file
    ConnectionSettings Settings() const;                    ///< SYSDBA with the default password

    /// Runs one statement in a transaction of its own, committed at once. Throws DbError.
    void Execute(const std::string& sql, const std::vector<SqlValue>& params = {});
    /// The first column of the first row as text (integers in decimal, dates as yyyy-mm-dd,
    /// blobs as their bytes); nullopt for null. Throws when there is no row.
    std::optional<std::string> QueryValue(const std::string& sql, const std::vector<SqlValue>& params = {});
    /// The first column of the first row as a number; throws on null or no row.
    std::int64_t QueryInt(const std::string& sql, const std::vector<SqlValue>& params = {});

    /// Adds a row to one of the six dictionaries (NATIONS, COLORS, ...); without an id the
    /// table's generator gives the key. Returns the key.
    int InsertDictionaryRow(const std::string& table, const std::string& caption, std::optional<int> id = {});
    int InsertProfile(const ProfileValues& values);                                        ///< returns GIRL_ID
    int InsertPhoto(int girlId, const std::string& bytes, std::optional<int> picId = {});  ///< returns PIC_ID

    /// Lets go of the file (the fixture's attachment opens again when next needed).
    void Detach();
    /// Runs isql-fb on the file with the script on its standard input and returns what it printed
    /// (standard error included). Detaches the fixture first; nothing else in this process may
    /// hold the file open then, since the embedded engine opens it for one process only.
    std::string Isql(const std::string& script);

private:
    Firebird::IAttachment* Attachment();

    std::string m_folder;
    std::string m_path;
    Firebird::IAttachment* m_attachment = nullptr;
};
