// Test helpers of the service tests.
#include "ServiceTestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace svctest {
namespace {

const char* const kPython = "/usr/bin/python3";

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for fd to become readable until the deadline; false on time-out.
bool PollIn(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/inkwise-svctest-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) m_path = tmpl;
}

TempDir::~TempDir() {
    if (!m_path.empty()) ::nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void TempDir::WriteFile(const std::string& rel, const std::string& content) const {
    std::ofstream(m_path + "/" + rel, std::ios::binary) << content;
}

HttpReply RawHttp(int port, const std::string& request, std::chrono::milliseconds timeout) {
    HttpReply reply;
    auto deadline = Clock::now() + timeout;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[65536];
        while (PollIn(fd, deadline)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    size_t headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    reply.head = raw.substr(0, headEnd);
    if (headEnd != std::string::npos) reply.body = raw.substr(headEnd + 4);
    return reply;
}

HttpReply HttpGet(int port, const std::string& path, const std::string& host) {
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    if (!host.empty()) request += "Host: " + host + "\r\n";
    request += "Connection: close\r\n\r\n";
    return RawHttp(port, request);
}

bool WsAgent::Available(std::string* why) {
    if (::access(kPython, X_OK) != 0) {
        *why = "/usr/bin/python3 is missing";
        return false;
    }
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) {
        *why = "python3-websockets is missing (apt-get install python3-websockets)";
        return false;
    }
    return true;
}

WsAgent::WsAgent() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* const argv[] = {const_cast<char*>(kPython), const_cast<char*>(INKWISE_WS_AGENT), nullptr};
    if (posix_spawn(&m_pid, kPython, &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_toChild = in[1];
    m_fromChild = out[0];
}

WsAgent::~WsAgent() {
    if (m_toChild >= 0) ::close(m_toChild);  // end of input: the agent closes its connections
    if (m_pid > 0) {
        int status;
        bool exited = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                std::chrono::seconds(5));
        if (!exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    if (m_fromChild >= 0) ::close(m_fromChild);
}

void WsAgent::Command(const Json::Value& cmd) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string line = Json::writeString(builder, cmd) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(m_toChild, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool WsAgent::ReadMore(Clock::time_point deadline) {
    if (!PollIn(m_fromChild, deadline)) return false;
    char buf[65536];
    ssize_t n = ::read(m_fromChild, buf, sizeof buf);
    if (n <= 0) return false;
    m_partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = m_partial.find('\n')) != std::string::npos) {
        Json::Value event;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const char* begin = m_partial.data();
        if (reader->parse(begin, begin + nl, &event, &errors)) m_events.push_back(event);
        m_partial.erase(0, nl + 1);
    }
    return true;
}

Json::Value WsAgent::WaitEvent(const std::function<bool(const Json::Value&)>& pred,
                               std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        for (auto it = m_events.begin(); it != m_events.end(); ++it) {
            if (pred(*it)) {
                Json::Value event = *it;
                m_events.erase(it);
                return event;
            }
        }
        if (!ReadMore(deadline)) return Json::Value();
    }
}

bool WsAgent::Open(const std::string& id, const std::string& url,
                   const std::vector<std::string>& subprotocols, Json::Value* event,
                   const std::string& origin) {
    Json::Value cmd;
    cmd["op"] = "open";
    cmd["id"] = id;
    cmd["url"] = url;
    if (!subprotocols.empty()) {
        cmd["subprotocols"] = Json::Value(Json::arrayValue);
        for (const auto& p : subprotocols) cmd["subprotocols"].append(p);
    }
    if (!origin.empty()) cmd["origin"] = origin;
    Command(cmd);
    Json::Value ev = WaitEvent([&](const Json::Value& e) {
        return e["id"] == id && (e["ev"] == "open" || e["ev"] == "error");
    });
    if (event != nullptr) *event = ev;
    return ev["ev"] == "open";
}

bool WsAgent::Send(const std::string& id, const std::string& text) {
    Json::Value cmd;
    cmd["op"] = "send";
    cmd["id"] = id;
    cmd["text"] = text;
    Command(cmd);
    return !WaitEvent([&](const Json::Value& e) { return e["id"] == id && e["ev"] == "sent"; })
                .isNull();
}

Json::Value WsAgent::WaitMessage(const std::string& id, std::chrono::milliseconds timeout) {
    return WaitEvent([&](const Json::Value& e) { return e["id"] == id && e["ev"] == "msg"; },
                     timeout);
}

bool WsAgent::Close(const std::string& id) {
    Json::Value cmd;
    cmd["op"] = "close";
    cmd["id"] = id;
    Command(cmd);
    return !WaitEvent([&](const Json::Value& e) { return e["id"] == id && e["ev"] == "closed"; })
                .isNull();
}

}  // namespace svctest
