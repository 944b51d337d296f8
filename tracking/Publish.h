#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracking/ChangeComparison.h"

struct AppPaths;

// The publish target, a section of Velmora.ini that nothing else reads.
inline constexpr char kPublishSection[] = "PUBLISH";
inline constexpr char kKeyTarget[] = "Target";          ///< sftp://, ftp://, ftps:// URL or a folder
inline constexpr char kKeyKeyFile[] = "KeyFile";        ///< SSH private key; empty: the agent, ~/.ssh/id_*
inline constexpr char kKeyKnownHosts[] = "KnownHosts";  ///< empty: ~/.ssh/known_hosts
inline constexpr char kKeyCaFile[] = "CaFile";          ///< empty: the system's certificate authorities
/// The FTP password (or the SSH key's passphrase) comes from here only, never from a file.
inline constexpr char kPublishPasswordVariable[] = "VELMORA_PUBLISH_PASSWORD";

enum class TargetKind : std::uint8_t { Folder, Sftp, Ftp, Ftps };

/// Where the site goes and how to log in; the paths of the settings are joined to AppPath.
struct PublishTarget {
    TargetKind kind = TargetKind::Folder;
    std::string target;  ///< as written in the settings
    std::string url;     ///< the URL curl is given, ending in '/' (ftps:// becomes ftp://)
    std::string host;    ///< host[:port] as it appears in messages
    std::string folder;  ///< the folder target, or the remote folder of a URL; ends in '/'
    std::string keyFile, knownHosts, caFile;
};

struct PublishSettings {
    std::string target, keyFile, knownHosts, caFile;
};

PublishSettings LoadPublishSettings(const AppPaths& paths);
/// Writes the section; throws FileError "Unable to write to <path>".
void SavePublishSettings(const AppPaths& paths, const PublishSettings& settings);
/// Reads and checks the target. Throws PublishError when none is set or it cannot be read.
PublishTarget LoadPublishTarget(const AppPaths& paths);
PublishTarget ParsePublishTarget(const PublishSettings& settings, const AppPaths& paths);

/// A publish that failed or was refused; what() is a UTF-8 sentence for the user.
class PublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What a publish does with one file.
struct PublishAction {
    std::string name;  ///< as listed in out/ (sent), or the stored key (deleted)
    TFileState state = fsAdded;
};

/// The actions of a publish, in their order: added and changed photos (.jpg), then the other
/// added and changed files, then the deletions, pages first. Without a store the host is taken
/// to hold nothing, so every file is sent.
std::vector<PublishAction> PlanPublish(const std::string& folder, const std::string& storePath);

/// A host key that known_hosts does not hold.
struct HostKeyQuestion {
    std::string host;         ///< host[:port]
    std::string type;         ///< "ssh-ed25519", "ssh-rsa", ...
    std::string fingerprint;  ///< "SHA256:..." as ssh-keygen -l shows it
    std::string knownHosts;   ///< the file the key would be added to
};

/// What a publish needs of its user.
class PublishUi {
public:
    virtual ~PublishUi() = default;
    /// True to trust the key and add it to known_hosts; the command line refuses.
    virtual bool ConfirmHostKey(const HostKeyQuestion& question) = 0;
    /// Before the action with the index (from 0) of the plan starts.
    virtual void Starting(std::size_t index, std::size_t count, const PublishAction& action) = 0;
    /// Once the action is done: the file has arrived under its name, or is gone from the host.
    virtual void Done(const PublishAction& action) = 0;
    /// Asked often while a file is sent (bytes of it so far); false stops the publish.
    virtual bool KeepGoing(std::uint64_t sent, std::uint64_t total) = 0;
};

struct PublishSummary {
    std::size_t sent = 0;
    std::size_t deleted = 0;
};

/// Sends the plan to the target and records in the store each action that is done, so that the
/// store always says what the host holds. Throws PublishError at the first failure (or when
/// the user stops), the store written with what was done until then.
PublishSummary RunPublish(const AppPaths& paths, const PublishTarget& target, const std::vector<PublishAction>& plan,
                          PublishUi& ui);
