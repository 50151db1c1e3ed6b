// PageClient: WebSocket pages for the tests, played by page_client.py (python3-websockets) in a
// child process, so that the server is checked against a client that is not libwebsockets.
#pragma once

#include <json/value.h>

#include <sys/types.h>

#include <deque>
#include <map>
#include <string>

// One test thread drives it. Every wait has a deadline.
class PageClient {
public:
    PageClient();
    ~PageClient();
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    // Connects page id to ws://127.0.0.1:port/, sending origin as its Origin header (none when
    // empty). False (reason in LastError) on failure.
    bool Open(const std::string& id, int port, int timeoutMs = 10000, const std::string& origin = "");
    // A WebSocket handshake on a raw socket with these Host and Origin headers (each left out when
    // empty): the response's status (0: none) and every byte that followed the response head until
    // the server closed or 0.3 s passed.
    bool RawUpgrade(int port, const std::string& host, const std::string& origin, int* status, std::string* after);
    // Sends text on page id and waits until the client has written it.
    bool Send(const std::string& id, const std::string& text, int timeoutMs = 10000);
    // The next message page id received, waiting up to timeoutMs.
    bool NextMessage(const std::string& id, std::string* text, int timeoutMs = 10000);
    // Receive time (CLOCK_MONOTONIC seconds) of the message NextMessage returned last.
    double LastMessageTime() const { return m_lastTime; }
    // Closes page id and waits until the close is done.
    bool Close(const std::string& id, int timeoutMs = 10000);
    // Sends count random and malformed frames (see page_client.py) on page id.
    bool Fuzz(const std::string& id, int count, int seed, int timeoutMs = 120000);
    // Drops the messages page id received so far.
    void DropMessages(const std::string& id);
    // Waits until page id has been closed by the server; its close code and reason when asked.
    bool WaitClosed(const std::string& id, int timeoutMs = 10000, int* code = nullptr, std::string* reason = nullptr);
    const std::string& LastError() const { return m_error; }

private:
    bool WaitForEvent(const std::string& ev, const std::string& id, int timeoutMs, Json::Value* out);
    bool ReadMore(int timeoutMs);
    void Dispatch(const Json::Value& event);
    bool Command(const Json::Value& command);

    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    std::string m_buffer;
    bool m_eof = false;  // the child closed its output
    std::map<std::string, std::deque<Json::Value>> m_messages;
    std::deque<Json::Value> m_events;  // everything but messages
    double m_lastTime = 0;
    std::string m_error;
};
