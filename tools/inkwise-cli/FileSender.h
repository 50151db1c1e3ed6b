// FileSender: sends one file to the pad through the library's base interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class FileSender {
public:
    // Final outcomes, as the library's transfer reports them.
    enum Status { kConfirmed = 0, kUnreadable = 1, kTimedOut = 2, kFailed = 3, kProgress = 100 };

    static FileSender& Instance();

    // Opens the pad on a link of its own, announces path under name (empty: the file's own
    // name), and waits at most timeout for the pad's verdict, printing progress when asked.
    // Returns the final Status, or -1 when the pad could not be opened and -2 when the
    // announcement could not be written.
    int Send(const std::string& path, const std::string& name, int fileType, std::chrono::milliseconds timeout,
             bool showProgress);

private:
    FileSender() = default;
    // Transfer thread of the library.
    static void OnProgress(int status, long sent, long total);
    void Update(int status, long sent, long total);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_status = -1;       // guarded by m_mutex; the last final status, -1 while running
    long m_sent = 0;         // guarded by m_mutex
    long m_total = 0;        // guarded by m_mutex
    bool m_showProgress = false;
};
