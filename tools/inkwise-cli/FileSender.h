// FileSender: sends one file to the pad through the library's base interface.
#pragma once

#include "Mutex.h"

#include <chrono>
#include <condition_variable>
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
    void Update(int status, long sent, long total) EXCLUDES(m_mutex);

    Mutex m_mutex;
    std::condition_variable_any m_changed;  // with m_mutex: a final status came
    int m_status GUARDED_BY(m_mutex) = -1;  // the last final status, -1 while running
    long m_sent GUARDED_BY(m_mutex) = 0;
    long m_total GUARDED_BY(m_mutex) = 0;
    bool m_showProgress GUARDED_BY(m_mutex) = false;
};
