// Real local servers for the live tests: a simulated service of tests/sim as
// a child process, a test certificate authority, and a scripted raw HTTP
// server in-process. Everything stops by itself.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "processes.h"

namespace lumaport::testsupport {

// One JSON value per line of a record file.
inline std::vector<nlohmann::json> readRecords(const std::string& path) {
    std::vector<nlohmann::json> records;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            records.push_back(nlohmann::json::parse(line));
        }
    }
    return records;
}

// A simulated service that announces itself with a JSON ready file (its
// ports); killed with its group at the end.
class SimProcess {
public:
    SimProcess(const std::string& script, std::vector<std::string> args, const std::string& readyFile) {
        std::vector<std::string> argv = {"/usr/bin/python3", simScript(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--ready-file", readyFile, "--max-seconds", "120"});
        pid_ = spawnInGroup(argv);
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start " << script;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(readyFile)) {
                ready_ = nlohmann::json::parse(readText(readyFile));
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << script << " ended before it was ready";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << script << " was not ready in time";
    }
    ~SimProcess() { killGroup(pid_); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port(const char* name) const { return ready_.value(name, 0); }

private:
    pid_t pid_ = -1;
    nlohmann::json ready_;
};

// A test CA ("ca.pem"), a certificate for instance.nimboraapi.com and
// 127.0.0.1 from it ("server.pem", "server.key"), one from it for another
// name, and a self-signed one; made once per test program.
inline const TempDir& testCerts() {
    static TempDir dir;
    static const bool made = [] {
        const std::string cmd =
            "/usr/bin/python3 '" + simScript("certs.py") + "' '" + dir.path().string() + "' >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }();
    EXPECT_TRUE(made);
    return dir;
}

// A free TCP port on 127.0.0.1 with nothing listening on it.
inline int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// An in-process HTTP server that answers each connection with the next
// scripted reply: raw bytes, optionally a pause and then more bytes. It
// records every request it read. The thread stops at destruction, and
// every wait in it is bounded.
class RawServer {
public:
    struct Reply {
        Reply(std::string firstPart, int pause = 0, std::string restPart = "")
            : first(std::move(firstPart)), pauseMs(pause), rest(std::move(restPart)) {}
        std::string first;
        int pauseMs;
        std::string rest;
    };

    explicit RawServer(std::function<Reply(const std::string& request)> script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::string& extraHeaders = "") {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
               "Connection: close\r\n\r\n" + body;
    }

private:
    bool waitReadable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    std::string readRequest(int fd) {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline && !stop_) {
            const std::size_t headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t length = 0;
                const std::size_t cl = data.find("Content-Length: ");
                if (cl != std::string::npos && cl < headEnd) {
                    length = std::stoul(data.substr(cl + 16));
                }
                if (data.size() >= headEnd + 4 + length) {
                    break;
                }
            }
            if (!waitReadable(fd, 50)) {
                continue;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        return data;
    }

    void loop() {
        while (!stop_) {
            if (!waitReadable(fd_, 50)) {
                continue;
            }
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) {
                continue;
            }
            const std::string request = readRequest(conn);
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            const Reply reply = script_(request);
            ::send(conn, reply.first.data(), reply.first.size(), MSG_NOSIGNAL);
            for (int waited = 0; waited < reply.pauseMs && !stop_; waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::send(conn, reply.rest.data(), reply.rest.size(), MSG_NOSIGNAL);
            ::close(conn);
        }
    }

    std::function<Reply(const std::string&)> script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace lumaport::testsupport
