// The recording dispatcher.
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

// Registers this object as the instance that the library callbacks reach, for as long as it lives.
RecordingServer::RecordingServer() { SetInstanceForTest(this); }

RecordingServer::~RecordingServer() {
    CloseServer();
    SetInstanceForTest(nullptr);
}

void RecordingServer::Request(const std::string& frame, ClientId client) {
    HandlerWsMsg(client, frame);
    // Waiting up to 10 s for the pad worker to go idle means every reply to this frame is recorded
    // before the test calls Take.
    EXPECT_TRUE(WaitUntilIdle(std::chrono::seconds(10))) << "the pad worker is stuck";
}

void RecordingServer::PostToPages(ClientId client, const std::string& text, bool bLog) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posted.push_back({client, text, bLog});
}

void RecordingServer::ClosePage(ClientId client, int code, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed.push_back({client, code, reason});
}

std::vector<RecordingServer::Posted> RecordingServer::Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Posted> posted;
    // Swapping leaves m_posted empty, so each Take returns only what was sent since the previous
    // one.
    posted.swap(m_posted);
    return posted;
}

std::vector<RecordingServer::Closed> RecordingServer::Closes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy and keeps the list, so closes accumulate across calls.
    return m_closed;
}
