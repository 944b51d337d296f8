#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum TFileState : std::uint8_t { fsDeleted = 0, fsAdded = 1, fsChanged = 2, fsUnchanged = 3 };

struct TChangedFile {
    std::string FileName;  ///< as listed (added, changed) or as stored, upper case (deleted)
    TFileState State = fsUnchanged;
};

/// The rows of the changed-files list: added and changed files in listing order, then the
/// stored names that have no file, in store order. No store gives no rows.
std::vector<TChangedFile> CompareHashes(const std::string& folder, const std::string& storePath);

/// "Удален", "Добавлен", "Изменен" or empty (UTF-8).
const char* StateText(TFileState state);
