/*
 * Starts each cloud emulator when a test first asks for its URL and keeps it for the life of the
 * test process. A request goes to a registry under a lock, which checks the installation, picks a
 * free port, forks the run script and polls until the emulator itself answers there. The outcome,
 * a URL or an error, is stored per kind and returned to later callers. At normal exit the registry
 * stops the processes and removes their logs.
 */
#include "emulator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "storage/store/cloud/common.h"
#include "storage/store/cloud/http.h"

namespace korvel::testing {
namespace {

// Counted per start attempt. Running out of it is final, as only an early exit leads to another
// attempt.
constexpr auto kReadyTimeout = std::chrono::seconds(90);
// Another test process can take the port between free_port() and the emulator's bind.
constexpr int kStartAttempts = 4;

// The environment variable wins. Otherwise the known tail is cut from the compiled path, so
// "/src/korvel/tests/cpp/..." gives "/src/korvel"; a relative path lacks the tail's leading slash
// and falls back to the working directory.
std::string repo_root() {
    if (const char* r = std::getenv("KORVEL_REPO_ROOT")) return r;
    std::string here = __FILE__;
    std::string tail = "/tests/cpp/storage/store/cloud/emulator.cpp";
    if (here.size() > tail.size() && here.compare(here.size() - tail.size(), tail.size(), tail) == 0) {
        return here.substr(0, here.size() - tail.size());
    }
    return ".";
}

// Binding to port 0 lets the kernel choose, and `getsockname` reads the choice. The port is
// released before returning, so it is only likely to stay free; 0 means failure.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

const char* name_of(EmulatorKind k) {
    switch (k) {
        case EmulatorKind::S3: return "s3";
        case EmulatorKind::Gcs: return "gcs";
        case EmulatorKind::Azure: return "azure";
    }
    return "?";
}

// What must exist before the run script can start an emulator.
std::string installed_marker(const std::string& root, EmulatorKind k) {
    switch (k) {
        case EmulatorKind::S3: return root + "/.venv/lib";
        case EmulatorKind::Gcs: return root + "/build/emulators/bin/fake-gcs-server";
        case EmulatorKind::Azure: return root + "/build/emulators/node_modules/azurite/package.json";
    }
    return root;
}

// Inodes of the sockets listening at that port, or nothing when no socket table can be read.
std::optional<std::vector<std::string>> listening_inodes(int port) {
    std::vector<std::string> out;
    char want[8];
    // The socket tables give ports as four uppercase hex digits: 8080 becomes "1F90".
    std::snprintf(want, sizeof want, "%04X", port);
    bool readable = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        readable = true;
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >>
                timeout >> inode;
            auto colon = local.rfind(':');
            // State 0A is a listening TCP socket; connections using the same port are passed over.
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == want) {
                // Written just as the links under /proc/<pid>/fd read, so the two can be compared
                // as text.
                out.push_back("socket:[" + inode + "]");
            }
        }
    }
    // An empty list means that nobody listens yet, while no value means that this cannot be known;
    // the caller treats them in opposite ways.
    if (!readable) return std::nullopt;
    return out;
}

// Whether `pid` itself holds the listening socket, so an answer on the port is our emulator's
// and not one another test process started on the same port. Where /proc cannot tell, the
// answer alone is trusted.
bool listens_on(pid_t pid, int port) {
    // Sockets held by a child of `pid` are not seen, so the run script has to replace itself with
    // the emulator and not start it beside itself.
    auto inodes = listening_inodes(port);
    if (!inodes) return true;
    if (inodes->empty()) return false;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return true;
    bool found = false;
    while (auto* e = ::readdir(d)) {
        char target[64];
        std::string link = dir + "/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // The entries "." and ".." are not links and are skipped here, as are descriptors closed
        // in the meantime.
        if (n <= 0) continue;
        target[n] = '\0';
        for (const auto& i : *inodes) found = found || i == target;
        if (found) break;
    }
    ::closedir(d);
    return found;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // Keeps the last 2000 bytes: of a 2500-byte log, the first 500 are dropped. An unreadable file
    // gives an empty string.
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// A non-empty `error` means that `url` must not be used. `pid` stays positive while there is a
// process to stop, which is also so after a timeout.
struct Running {
    pid_t pid = -1;
    std::string url;
    std::string error;
    std::string log;
};

class Registry {
public:
    ~Registry() {
        for (auto& [kind, r] : running_) {
            if (r.pid > 0) {
                ::kill(r.pid, SIGTERM);
                ::waitpid(r.pid, nullptr, 0);
            }
            if (!r.log.empty()) ::unlink(r.log.c_str());
        }
    }

    // The lock is held during the start, so concurrent callers wait and share one emulator per
    // kind. Failures are stored too: later calls get the same error at once, with no new start.
    Result<std::string, std::string> get(EmulatorKind kind) {
        std::lock_guard lock(mu_);
        auto it = running_.find(kind);
        if (it == running_.end()) it = running_.emplace(kind, start(kind)).first;
        if (!it->second.error.empty()) return err(it->second.error);
        return it->second.url;
    }

private:
    Running start(EmulatorKind kind) {
        std::string root = repo_root();
        struct stat st{};
        if (::stat(installed_marker(root, kind).c_str(), &st) != 0) {
            Running out;
            out.error = std::string("the ") + name_of(kind) +
                        " emulator is not installed (missing " + installed_marker(root, kind) +
                        "): run scripts/setup";
            return out;
        }
        Running out;
        // Each attempt picks a new port, which gets past one that was taken. After the last
        // attempt its error is what remains.
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            bool exited_early = false;
            out = start_once(root, kind, exited_early);
            if (!exited_early) break;
        }
        return out;
    }

    Running start_once(const std::string& root, EmulatorKind kind, bool& exited_early) {
        Running out;
        int port = free_port();
        if (port == 0) {
            out.error = "no free loopback port";
            return out;
        }
        std::string script = root + "/scripts/emulators/run";
        std::string port_text = std::to_string(port);
        // The process id keeps parallel test processes apart; a further attempt in the same
        // process truncates the file.
        std::string log = "/tmp/korvel-emulator-" + std::string(name_of(kind)) + "-" +
                          std::to_string(::getpid()) + ".log";
        std::vector<std::string> args = {"/bin/bash", script, name_of(kind), port_text};
        // Built before the fork, because the child of a threaded process should not allocate
        // memory. The pointers refer into `args`, which must not change afterwards.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            // The emulator dies with the test process, even when that process crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before the death signal was set, that signal would never come, so
            // the child checks and leaves by itself.
            if (::getppid() != parent) ::_exit(1);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid < 0) {
            out.error = "could not fork the emulator";
            return out;
        }
        out.pid = pid;
        out.log = log;
        out.url = "http://127.0.0.1:" + port_text;
        cloud::HttpOptions opts;
        // The loop below does the repeating; retries inside the client would delay noticing an
        // early exit.
        opts.retry.max_retries = 0;
        opts.connect_timeout_ms = 1000;
        cloud::HttpClient probe(opts);
        auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
        while (true) {
            int status = 0;
            // This call also reaps the process, so `pid` is reset to keep the destructor from
            // signalling an id that may since belong to another process.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                out.pid = -1;
                out.error = std::string("the ") + name_of(kind) + " emulator exited early: " +
                            read_file(log);
                ::unlink(log.c_str());
                exited_early = true;
                return out;
            }
            if (listens_on(pid, port)) {
                // Any response ends the wait; its status is not looked at here.
                auto r = probe.send_once({"GET", out.url + "/", {}, {}});
                if (r) break;
            }
            // The pid and log stay set in the result, so the registry still stops the slow
            // emulator and removes its log at exit.
            if (std::chrono::steady_clock::now() > deadline) {
                out.error = std::string("the ") + name_of(kind) +
                            " emulator did not answer in time: " + read_file(log);
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }

    std::mutex mu_;
    // Guarded by `mu_`; entries are never replaced once stored.
    std::map<EmulatorKind, Running> running_;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

Result<std::string, std::string> emulator_url(EmulatorKind kind) { return registry().get(kind); }

// The random suffix keeps tests that share a bucket out of each other's keys.
std::string fresh_root(const std::string& label) { return label + "-" + cloud::random_hex(6); }

}  // namespace korvel::testing
