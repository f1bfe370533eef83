// A tiny HTTP/1.1 server on loopback whose answers a test scripts, for behaviour no emulator
// shows on demand: throttling, server errors, answers lost after the work was done. Each
// connection is served on its own thread (keep-alive honoured), so the handler must be
// thread-safe; the server stops when destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::testing {

struct ScriptedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower case
    std::string body;
    int connection = 0;  // which accepted connection carried it, from 0
    std::string header(const std::string& lower_name) const;
};

struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool drop = false;  // close the connection without answering (the work may be done)
};

class ScriptedServer {
public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;
    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT"
    // Every request served so far, in order.
    std::vector<ScriptedRequest> requests() const;

private:
    void serve();
    void serve_connection(int fd, int connection);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
    mutable std::mutex mu_;
    std::vector<ScriptedRequest> seen_;
    std::thread thread_;
};

}  // namespace korvel::testing
