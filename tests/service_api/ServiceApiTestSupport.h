// The dispatcher with its sends recorded, for the service's unit tests.
#pragma once

#include "KDInkoraServer.h"
#include "MessageDecoding.h"

#include <mutex>
#include <string>
#include <vector>

// The dispatcher with its sends and closes recorded instead of handed to the WebSocket layer. It
// is the target of the library callbacks while it lives.
class RecordingServer : public KDInkoraServer {
public:
    struct Posted {
        ClientId client = kNoClient;
        std::string text;
        bool bLog = false;
    };
    struct Closed {
        ClientId client = kNoClient;
        int code = 0;
        std::string reason;
    };
    // The page the tests' requests come from unless they name another.
    static constexpr ClientId kPage = 1;

    RecordingServer();
    ~RecordingServer() override;

    // One frame from client, then waits until the pad worker has nothing left to do.
    void Request(const std::string& frame, ClientId client = kPage);
    // Everything sent since the last call, in order.
    std::vector<Posted> Take();
    // Every ClosePage so far.
    std::vector<Closed> Closes();

protected:
    // Any thread.
    void PostToPages(ClientId client, const std::string& text, bool bLog) override;
    void ClosePage(ClientId client, int code, const std::string& reason) override;

private:
    std::mutex m_mutex;
    std::vector<Posted> m_posted;  // guarded by m_mutex
    std::vector<Closed> m_closed;  // guarded by m_mutex
};
