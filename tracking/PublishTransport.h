#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct PublishTarget;
class PublishUi;

/// One connection to a publish target, reused for every file of a publish.
class PublishTransport {
public:
    virtual ~PublishTransport() = default;
    /// The names directly in the target folder; an absent folder lists as empty. Being the first
    /// request, it also logs in and checks the host, so that a refused login sends nothing.
    virtual std::vector<std::string> List() = 0;
    /// Puts the bytes under a temporary name beside the file, then renames it into place, so
    /// that the name never shows a partial file.
    virtual void Upload(const std::string& name, const std::string& bytes) = 0;
    /// Removes the file from the target folder.
    virtual void Remove(const std::string& name) = 0;
    /// True when an upload replaces the old file in one step, so that a failed upload leaves it
    /// as it was; false when the old file may be gone after a failure.
    virtual bool ReplacesAtomically() const = 0;
};

/// The prefix of the temporary names of files on their way.
inline constexpr char kPartPrefix[] = ".velmora-part-";

std::unique_ptr<PublishTransport> OpenPublishTransport(const PublishTarget& target, PublishUi& ui);

/// The bytes as a URL holds them: ASCII letters, digits and the characters of `plain` as they
/// are, every other byte (a zero byte too) as %XX in upper-case hex.
std::string PercentEncoded(const std::string& bytes, std::string_view plain);
