// The recording dispatcher.
#include "ServiceApiTestSupport.h"

RecordingServer::RecordingServer() { SetInstanceForTest(this); }

RecordingServer::~RecordingServer() {
    CloseServer();
    SetInstanceForTest(nullptr);
}

void RecordingServer::PostToPages(const std::string& text, bool bLog) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posted.push_back({text, bLog});
}

std::vector<RecordingServer::Posted> RecordingServer::Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Posted> posted;
    posted.swap(m_posted);
    return posted;
}
