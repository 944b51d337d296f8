// The change comparison over an arbitrary store: CompareHashes of a folder of fuzzed files
// against fuzzed "files.hash" bytes, row by row against the comparison's rules; then a marking
// of the same folder, which the next comparison must find in agreement with it.
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "data/Cp1251.h"
#include "settings/IniFile.h"
#include "tracking/ChangeComparison.h"
#include "tracking/Fingerprints.h"

namespace {

std::string Md5(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    FUZZ_CHECK(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) == 1, "MD5");
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::string Describe(const std::vector<TChangedFile>& rows)
{
    std::string text;
    for (const TChangedFile& row : rows) text += std::to_string(row.State) + ":" + Hex(row.FileName) + " ";
    return text;
}

/// The rows the comparison's rules give: each listed file in listing order against the value
/// stored under its upper-cased name ("_" when there is none), then the stored names that no
/// listed file crossed out (the first one equal to it regardless of case), in store order.
std::vector<TChangedFile> ExpectedRows(const std::string& folder, const std::string& store,
                                       const std::vector<std::string>& names)
{
    std::vector<TChangedFile> rows;
    struct stat st {};
    if (::stat(store.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return rows;
    TIniFile ini(store);
    std::vector<std::string> keys;
    ini.ReadSection(kStoreSection, keys);
    std::vector<bool> crossed(keys.size(), false);
    for (const std::string& name : names) {
        if (!IsStorableName(name)) {
            rows.push_back({name, fsAdded});
            continue;
        }
        const std::string key = UpperCase1251(name);
        const std::string stored = ini.ReadString(kStoreSection, key, "_");
        if (stored == "_") {
            rows.push_back({name, fsAdded});
        }
        else if (stored != HashFile(folder + name)) {
            rows.push_back({name, fsChanged});
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (!crossed[i] && UpperCase1251(keys[i]) == key) {
                crossed[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!crossed[i]) rows.push_back({keys[i], fsDeleted});
    }
    return rows;
}

bool SameRows(const std::vector<TChangedFile>& a, const std::vector<TChangedFile>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].FileName != b[i].FileName || a[i].State != b[i].State) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Layout: the number of entries (0 to 7); per entry a name length (1 to 24), the name, a
    // content length and the content (a name that begins with byte 01 makes a folder); then
    // the bytes of the store ("files.hash"); no bytes at all leave no store.
    InputReader in(data, size);
    const std::string folder = ScratchFolder() + "out/";
    const std::string store = ScratchFolder() + "files.hash";
    const std::string marked = ScratchFolder() + "marked.hash";
    EmptyFolder(ScratchFolder());
    FUZZ_CHECK(::mkdir(folder.c_str(), 0755) == 0, "mkdir");

    std::set<std::string> folded;  // names that differ only in letter case share a key: one each
    std::vector<std::pair<std::string, std::string>> files;
    const int entries = in.Byte() % 8;
    for (int e = 0; e < entries; ++e) {
        std::string name(in.Bytes(1 + in.Byte() % 24));
        const std::string content(in.Bytes(in.Byte()));
        const bool isFolder = !name.empty() && name.front() == '\x01';
        for (char& c : name) {
            if (c == '/' || c == '\0') c = '_';
        }
        if (name.empty() || name == "." || name == ".." || !folded.insert(UpperCase1251(name)).second) continue;
        if (isFolder) {
            FUZZ_CHECK(::mkdir((folder + name).c_str(), 0755) == 0, "mkdir " + Hex(name));
            WriteBytes(folder + name + "/inside", content);
        }
        else {
            WriteBytes(folder + name, content);
            files.emplace_back(name, content);
        }
    }
    const std::string_view storeBytes = in.Rest();
    if (!storeBytes.empty()) WriteBytes(store, storeBytes);

    std::vector<std::string> names;
    ListFiles(folder, names);
    FUZZ_CHECK(names.size() == files.size(),
               "ListFiles gives " + std::to_string(names.size()) + " of " + std::to_string(files.size()) + " files");
    for (const auto& [name, content] : files) {
        FUZZ_CHECK(HashFile(folder + name) == Md5(content), "HashFile of " + Hex(name));
    }

    const std::vector<TChangedFile> rows = CompareHashes(folder, store);
    const std::vector<TChangedFile> expected = ExpectedRows(folder, store, names);
    FUZZ_CHECK(SameRows(rows, expected), "rows " + Describe(rows) + "expected " + Describe(expected));

    // A marking of the folder agrees with it: only names no key can hold stay added, and a
    // folder without a storable file leaves no store.
    StoreHashes(folder, marked);
    std::vector<TChangedFile> unstorable;
    bool anyStored = false;
    for (const std::string& name : names) {
        if (IsStorableName(name)) {
            anyStored = true;
        }
        else {
            unstorable.push_back({name, fsAdded});
        }
    }
    struct stat st {};
    FUZZ_CHECK((::stat(marked.c_str(), &st) == 0) == anyStored, "a store for a folder without storable files");
    if (!anyStored) unstorable.clear();
    const std::vector<TChangedFile> again = CompareHashes(folder, marked);
    FUZZ_CHECK(SameRows(again, unstorable), "after marking: " + Describe(again));
    return 0;
}
