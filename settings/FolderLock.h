#pragma once
#include <string>

struct AppPaths;

inline constexpr char kFolderLockFileName[] = "velmora.lock";

/// The application folder held for one writer: an exclusive advisory lock (flock) on
/// AppPath + "velmora.lock" from construction to destruction. A run, a marking as published
/// and a settings flush each hold it, so that two processes (two desks sharing the folder,
/// or a desk and a job from cron) never write the folder's site, list and stores at once.
/// The file is created when missing and stays; the lock goes with the process that holds it,
/// however it ends. Within one process the lock is shared: a holder taken while another is
/// alive (the marking at the end of a run) goes ahead, and the lock is released when the last
/// one ends. Other programs can take the same lock with flock(1).
class FolderLock {
public:
    /// Throws FileError at once, without waiting, when another process holds the folder, with
    /// a message that names it; and when the lock file can be neither opened nor created.
    explicit FolderLock(const AppPaths& paths);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::string m_lockPath;
};

/// The message of a folder that another process holds.
std::string FolderBusyMessage(const std::string& folder);
