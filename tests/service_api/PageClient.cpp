// PageClient: the child process and its line protocol.
#include "PageClient.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll treats a negative timeout as waiting forever, so an expired
// deadline must become an immediate check instead.
int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Spawns python3 with the script, its stdin fed from our in pipe and its stdout going to our out
// pipe; O_CLOEXEC keeps the other pipe ends out of the child, while the dup2'd descriptors 0 and 1
// lose that flag and survive the exec. A failed spawn leaves m_pid at -1, which Open reports.
PageClient::PageClient() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char python[] = "/usr/bin/python3";
    char script[] = INKWISE_PAGE_CLIENT;
    char* argv[] = {python, script, nullptr};
    if (posix_spawn(&m_pid, python, &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends so that a read on m_fromChild returns 0 once the child
    // exits; otherwise our own write end would keep the pipe open and EOF would never come.
    close(in[0]);
    close(out[1]);
    m_toChild = in[1];
    m_fromChild = out[0];
    // With SIGPIPE ignored, writing to an exited child makes write fail, which Command turns into
    // an error instead of the process being killed.
    signal(SIGPIPE, SIG_IGN);
}

PageClient::~PageClient() {
    if (m_toChild >= 0) close(m_toChild);  // end of stdin: the client closes its pages and ends
    // Gives the child up to five seconds to end after stdin closes, checking without blocking;
    // past the deadline it is killed and reaped.
    if (m_pid > 0) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            ReadMore(50);  // keep its stdout drained
        }
    }
    if (m_fromChild >= 0) close(m_fromChild);
}

// Sends one command per line: empty indentation yields single-line JSON, so the trailing newline
// frames it. The loop resumes after partial writes and EINTR; a zero or failed write means the
// child is gone.
bool PageClient::Command(const Json::Value& command) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string line = Json::writeString(builder, command) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(m_toChild, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_error = "the page client is gone";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns false on timeout, on error or at EOF (which also sets m_eof), and true whenever a chunk
// arrived, even one without a full line. A partial last line stays in m_buffer until its newline
// is read; lines that do not parse as JSON are dropped.
bool PageClient::ReadMore(int timeoutMs) {
    pollfd pfd{m_fromChild, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = read(m_fromChild, buf, sizeof buf);
    if (n == 0) m_eof = true;
    if (n <= 0) return false;
    m_buffer.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = m_buffer.find('\n')) != std::string::npos) {
        const std::string line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 1);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value event;
        if (reader->parse(line.data(), line.data() + line.size(), &event, nullptr)) Dispatch(event);
    }
    return true;
}

// Messages are queued per page id for NextMessage; every other event goes to the shared list that
// WaitForEvent scans.
void PageClient::Dispatch(const Json::Value& event) {
    if (event["ev"].asString() == "msg")
        m_messages[event["id"].asString()].push_back(event);
    else
        m_events.push_back(event);
}

// Takes the first event of this page that is either the awaited kind or "error", leaving others
// queued for later waits; it returns true only for the awaited kind, and an error's text becomes
// m_error.
bool PageClient::WaitForEvent(const std::string& ev, const std::string& id, int timeoutMs, Json::Value* out) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (auto it = m_events.begin(); it != m_events.end(); ++it) {
            if ((*it)["id"].asString() != id) continue;
            const std::string got = (*it)["ev"].asString();
            if (got == ev || got == "error") {
                if (out != nullptr) *out = *it;
                m_events.erase(it);
                if (got == "error") m_error = (*out)["error"].asString();
                return got == ev;
            }
        }
        // Checked after the scan, so events already buffered are still found after EOF or when no
        // time is left.
        if (m_eof || MillisLeft(deadline) == 0) {
            m_error = "no \"" + ev + "\" for page " + id + " in time";
            return false;
        }
        ReadMore(MillisLeft(deadline));
    }
}

bool PageClient::Open(const std::string& id, int port, int timeoutMs, const std::string& origin) {
    if (m_pid <= 0) {
        m_error = "/usr/bin/python3 could not be started";
        return false;
    }
    Json::Value command;
    command["op"] = "open";
    command["id"] = id;
    command["url"] = "ws://127.0.0.1:" + std::to_string(port) + "/";
    if (!origin.empty()) command["origin"] = origin;
    Json::Value event;
    return Command(command) && WaitForEvent("open", id, timeoutMs, &event);
}

bool PageClient::RawUpgrade(int port, const std::string& host, const std::string& origin, int* status,
                            std::string* after) {
    // Static, so every raw upgrade gets its own id, across all PageClient instances as well.
    static int upgrades = 0;
    const std::string id = "raw-upgrade-" + std::to_string(++upgrades);
    Json::Value command;
    command["op"] = "raw_upgrade";
    command["id"] = id;
    command["port"] = port;
    command["host"] = host;
    command["origin"] = origin;
    Json::Value event;
    if (!Command(command) || !WaitForEvent("upgrade", id, 10000, &event)) return false;
    *status = event["status"].asInt();
    // Each pair of hex digits becomes one byte, so "4142" gives "AB"; an odd trailing digit is
    // ignored by the loop bound.
    const std::string hex = event["after"].asString();
    after->clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        after->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return true;
}

bool PageClient::Send(const std::string& id, const std::string& text, int timeoutMs) {
    Json::Value command;
    command["op"] = "send";
    command["id"] = id;
    command["text"] = text;
    return Command(command) && WaitForEvent("sent", id, timeoutMs, nullptr);
}

bool PageClient::NextMessage(const std::string& id, std::string* text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto& queue = m_messages[id];
        if (!queue.empty()) {
            *text = queue.front()["text"].asString();
            // The message's "t" value is kept in m_lastTime for the caller to read afterwards.
            m_lastTime = queue.front()["t"].asDouble();
            queue.pop_front();
            return true;
        }
        if (m_eof || MillisLeft(deadline) == 0) {
            m_error = "no message for page " + id + " in time";
            return false;
        }
        ReadMore(MillisLeft(deadline));
    }
}

bool PageClient::WaitClosed(const std::string& id, int timeoutMs, int* code, std::string* reason) {
    Json::Value event;
    if (!WaitForEvent("closed", id, timeoutMs, &event)) return false;
    // A close event without an integer code reports 0.
    if (code != nullptr) *code = event["code"].isInt() ? event["code"].asInt() : 0;
    if (reason != nullptr) *reason = event["reason"].asString();
    return true;
}

bool PageClient::Close(const std::string& id, int timeoutMs) {
    Json::Value command;
    command["op"] = "close";
    command["id"] = id;
    return Command(command) && WaitForEvent("closed", id, timeoutMs, nullptr);
}

// The child acknowledges the whole batch with a single "sent" event.
bool PageClient::Fuzz(const std::string& id, int count, int seed, int timeoutMs) {
    Json::Value command;
    command["op"] = "fuzz";
    command["id"] = id;
    command["count"] = count;
    command["seed"] = seed;
    return Command(command) && WaitForEvent("sent", id, timeoutMs, nullptr);
}

// Reads all output already available without waiting, then discards that page's queued messages;
// other pages' queues are untouched.
void PageClient::DropMessages(const std::string& id) {
    while (ReadMore(0)) {
    }
    m_messages[id].clear();
}
