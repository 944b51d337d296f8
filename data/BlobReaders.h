#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/Database.h"

/// Reads blobs of one database by their ids, from any thread, each read on an attachment of
/// its own that no other thread uses meanwhile. Over a server this lets several reads go side
/// by side; the attachments are made as they are needed (read-only, read committed) and kept
/// until destruction. A blob id read by another connection stays valid for these as long as
/// that connection's transaction lives.
class TBlobReaders {
public:
    explicit TBlobReaders(ConnectionSettings settings);
    ~TBlobReaders();
    TBlobReaders(const TBlobReaders&) = delete;
    TBlobReaders& operator=(const TBlobReaders&) = delete;

    /// The whole blob; empty for the id 0. Throws DbError naming the database.
    std::string Read(std::uint64_t blobId);

    /// How many attachments have been made so far.
    std::size_t Attachments() const;

private:
    class Reader;
    std::unique_ptr<Reader> Take();
    void Give(std::unique_ptr<Reader> reader);

    const ConnectionSettings m_settings;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Reader>> m_idle;
    std::size_t m_made = 0;
};

/// True when the connection string names a database on a Firebird server rather than a file
/// opened in process.
bool IsServerConnection(const std::string& database);
