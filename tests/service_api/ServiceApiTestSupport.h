// The dispatcher with its sends recorded, for the service's unit tests.
#pragma once

#include "KDInkoraServer.h"
#include "MessageDecoding.h"

#include <mutex>
#include <string>
#include <vector>

// The dispatcher with its sends recorded instead of handed to the WebSocket layer. It is the
// target of the library callbacks while it lives.
class RecordingServer : public KDInkoraServer {
public:
    struct Posted {
        std::string text;
        bool bLog = false;
    };

    RecordingServer();
    ~RecordingServer() override;

    // Everything sent since the last call, in order.
    std::vector<Posted> Take();

protected:
    // Any thread.
    void PostToPages(const std::string& text, bool bLog) override;

private:
    std::mutex m_mutex;
    std::vector<Posted> m_posted;  // guarded by m_mutex
};
