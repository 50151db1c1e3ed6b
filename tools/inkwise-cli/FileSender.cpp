// FileSender: the device manager of the base interface, KDSendFile and its progress callback.
#include "FileSender.h"

#include "CliOutput.h"
#include "SupportedPads.h"
#include "baselib.h"

#include <memory>

namespace {

// Library consumer thread: the pad's other messages are of no interest while a file goes out.
void IgnoreMessage(const unsigned char*, int) {}
// Library consumer thread.
void IgnoreFileData(const char*, const char*, bool, const char*, const char*, long, long, int) {}

struct MgrCloser {
    void operator()(void* mgr) const { KDJDestroyHidMgr(mgr); }
};

}  // namespace

FileSender& FileSender::Instance() {
    // Never destroyed: the library's threads may call in while the process ends.
    static FileSender* sender = new FileSender();
    return *sender;
}

// Library transfer thread.
void FileSender::OnProgress(int status, long sent, long total) {
    try {
        Instance().Update(status, sent, total);
    } catch (...) {
        // The library must not see an exception; the wait then ends by its time-out.
    }
}

void FileSender::Update(int status, long sent, long total) {
    MutexLock lock(m_mutex);
    if (status == kProgress) {
        m_sent = sent;
        m_total = total;
        if (m_showProgress) fprintf(CliOutput::Err(), "\rsent %ld of %ld bytes", sent, total);
        return;
    }
    m_status = status;
    m_changed.notify_all();
}

int FileSender::Send(const std::string& path, const std::string& name, int fileType, std::chrono::milliseconds timeout,
                     bool showProgress) {
    {
        MutexLock lock(m_mutex);
        m_status = -1;
        m_sent = m_total = 0;
        m_showProgress = showProgress;
    }
    PadIdArrays ids;
    std::unique_ptr<void, MgrCloser> mgr(
        KDJCreateHidMgr(ids.vids, ids.pids, kPadIdCount, IgnoreMessage, IgnoreFileData));
    if (!mgr) return -1;
    if (KDSendFile(mgr.get(), path.c_str(), name.empty() ? nullptr : name.c_str(), false, fileType,
                   &FileSender::OnProgress) != 1)
        return -2;

    int status;
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock lock(m_mutex);
        while (m_status == -1 && m_changed.wait_until(m_mutex, deadline) != std::cv_status::timeout) {
        }
        status = m_status;
        if (showProgress && m_total > 0) fprintf(CliOutput::Err(), "\n");
    }
    if (status == -1) {
        KDStopSendFile(mgr.get(), 19, "cancel operation");
        return kTimedOut;
    }
    return status;
}
