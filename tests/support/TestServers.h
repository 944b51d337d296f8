#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

/// A process tree started by a test: killed with everything it started when the object goes.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { Kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    /// Starts the program (an absolute path) with the arguments; output goes to the log file.
    void Start(const std::vector<std::string>& argv, const std::string& logPath);
    /// SIGKILL to the process and to every process below it, then waits for it.
    void Kill();
    bool Running() const { return m_pid > 0; }
    /// False once the process has ended.
    bool Alive();

private:
    pid_t m_pid = -1;
};

/// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();
/// Waits (a bounded time) until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs = 10000);
/// Runs a shell command; true when it exits with 0.
bool Shell(const std::string& command);

/// OpenSSH's sshd on 127.0.0.1 on a free port, in a folder of its own: a throwaway host key,
/// a throwaway user key that may log in, and the SFTP subsystem. Throws when it cannot start.
class SshServer {
public:
    explicit SshServer(const std::string& folder);  ///< the folder ends in '/'
    void Start();                                   ///< again after Kill(), on the same port with the same keys
    void Kill() { m_process.Kill(); }

    int Port() const { return m_port; }
    std::string User() const { return m_user; }
    std::string UserKey() const { return m_folder + "user_key"; }
    /// The known_hosts line of the host key.
    std::string KnownHostsLine() const;
    /// sftp://user@127.0.0.1:port followed by the absolute folder (ending in '/').
    std::string Url(const std::string& remoteFolder) const;

private:
    std::string m_folder;
    std::string m_user;
    int m_port = 0;
    ServerProcess m_process;
};

/// pyftpdlib on 127.0.0.1 on a free port, one user with a password whose home is the root
/// folder; with TLS (explicit, required for control and data) when `tls` is set, the
/// certificate made for 127.0.0.1 and kept in CaFile(). Throws when it cannot start.
class FtpServer {
public:
    FtpServer(const std::string& folder, const std::string& root, bool tls);
    void Kill() { m_process.Kill(); }
    int Port() const { return m_port; }
    std::string CaFile() const { return m_folder + "cert.pem"; }
    std::string Url(const std::string& scheme) const;  ///< scheme://velmora@127.0.0.1:port/
    static constexpr const char* kUser = "velmora";
    static constexpr const char* kPassword = "s3cret-ftp";

private:
    std::string m_folder;
    int m_port = 0;
    ServerProcess m_process;
};
