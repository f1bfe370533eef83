/*
 * Serves HTTP/1.1 on a loopback port and answers each request with what the given handler returns,
 * so a client can be tested against exact replies and dropped connections. One thread accepts and
 * starts a worker per connection; a worker parses a request, records it under mu_, calls the
 * handler, replies and waits for the next request on the same connection. Waiting loops poll with
 * a 20 ms timeout so that they notice stop_. The destructor sets it and joins the accepting
 * thread, which joins the workers before it ends.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace korvel::testing {
namespace {

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

// A send may take just part of the data, so it loops. MSG_NOSIGNAL makes a closed peer return an
// error here and not end the process with SIGPIPE.
bool send_all(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

}  // namespace

// The name must be given in lower case, as names are lowered when parsed. The first match wins,
// and a missing header gives an empty string.
std::string ScriptedRequest::header(const std::string& lower_name) const {
    for (const auto& [n, v] : headers) {
        if (n == lower_name) return v;
    }
    return {};
}

// The handler runs on the workers without mu_ held, so one that keeps state across connections has
// to synchronise it. The port is left at zero for the kernel to choose and read back with
// getsockname. Listening starts before the thread does, so an early client waits in the backlog.
ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listen_fd_, 16) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    // Joined before the close, so the accepting loop is not left polling a closed descriptor.
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ScriptedServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ScriptedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

void ScriptedServer::serve() {
    int connections = 0;
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Numbered in accept order, which lets a test tell a reused connection from a new one.
        int id = connections++;
        workers_.emplace_back([this, fd, id] {
            serve_connection(fd, id);
            ::close(fd);
        });
    }
    for (auto& w : workers_) w.join();
}

void ScriptedServer::serve_connection(int fd, int connection) {
    std::string buf;
    while (!stop_) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (stop_) return;
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buf.append(chunk, size_t(n));
        }
        ScriptedRequest req;
        req.connection = connection;
        std::string head = buf.substr(0, end);
        // Bytes past the blank line stay in buf, as they may be the start of the body or of the
        // next request.
        buf.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            size_t e = head.find("\r\n", at);
            if (e == std::string::npos) e = head.size();
            std::string h = head.substr(at, e - at);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string v = h.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                req.headers.emplace_back(lower(h.substr(0, colon)), v);
            }
            at = e + 2;
        }
        // Without a Content-Length header this parses an empty string to 0, and the request has no
        // body.
        size_t want = size_t(std::strtoull(req.header("content-length").c_str(), nullptr, 10));
        while (buf.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (stop_) return;
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buf.append(chunk, size_t(n));
        }
        req.body = buf.substr(0, want);
        buf.erase(0, want);
        {
            // Recorded before the handler runs, so requests whose reply is dropped also show up in
            // requests().
            std::lock_guard lock(mu_);
            seen_.push_back(req);
        }
        ScriptedReply reply = handler_(req);
        // Returning makes the worker close the socket with nothing sent, so the client loses the
        // answer to a request that did arrive.
        if (reply.drop) return;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        // A HEAD reply states the body's length but leaves the body out, as HTTP requires.
        if (req.method != "HEAD") out += reply.body;
        if (!send_all(fd, out)) return;
    }
}

}  // namespace korvel::testing
