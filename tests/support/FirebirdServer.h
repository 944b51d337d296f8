#pragma once
#include <string>
#include <sys/types.h>

/// A Firebird server of the tests' own: the Debian server binary run on 127.0.0.1 on a free
/// port, with its configuration, security database, lock folder and database folder in a
/// temporary folder, and a random SYSDBA password. When the tests run as root the server runs
/// as the user `firebird` (the database folder is then given to that user). Stopped and
/// removed at the end. Construction throws std::runtime_error when the server cannot be set up
/// or does not start listening: a test that needs a server fails, it is never skipped.
class FirebirdServer {
public:
    FirebirdServer();
    ~FirebirdServer();
    FirebirdServer(const FirebirdServer&) = delete;
    FirebirdServer& operator=(const FirebirdServer&) = delete;

    void Start();   ///< (again) on the same port; waits until it listens
    void Stop();    ///< SIGTERM, then waits; SIGKILL after a few seconds
    void Kill();    ///< SIGKILL at once, as a crash or a pulled cable would
    void Pause();   ///< SIGSTOP: it still takes connections but answers nothing, as a hung server
    void Resume();  ///< SIGCONT
    bool Running() const { return m_pid > 0; }

    int Port() const { return m_port; }
    const std::string& Password() const { return m_password; }
    /// A folder the server may create database files in (ends in '/').
    const std::string& DatabaseFolder() const { return m_dbFolder; }
    /// "127.0.0.1/PORT:" + DatabaseFolder() + name: the connection string of a database there.
    std::string Connection(const std::string& name) const;
    /// The root of the server's own files (configuration, security database, log).
    const std::string& Root() const { return m_root; }

private:
    void Prepare();
    bool Listening() const;

    std::string m_root;
    std::string m_dbFolder;
    std::string m_password;
    int m_port = 0;
    pid_t m_pid = -1;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_switchUser = false;
};
