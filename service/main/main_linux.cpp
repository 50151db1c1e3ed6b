// main: start-up of the signing service KDInkwise (single instance, log, dispatcher, server, tray).
#include "KDInkoraServer.h"
#include "SysTrayIconWidget.h"
#include "File.h"
#include "easylog.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <dirent.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

INITIALIZE_EASYLOGGINGPP

namespace {

// The program's name as the single-instance rule matches it.
constexpr const char* kProgramName = "KDInkwise";
// The shell pipeline that states the single-instance rule; printed at start. The count is taken
// by the equivalent walk of the process table in CountInstances.
constexpr const char* kInstanceCommand =
    "ps -ef |grep KDInkwise|grep -v  \"grep\" |grep \"KDInkwise$\"  |wc -l";
// More instances than this (the counting one included) means another one runs.
constexpr int kInstanceThreshold = 1;

constexpr const char* kLogDir = "/tmp/KDInkwise/logs";
constexpr const char* kLogPrefix = "/tmp/KDInkwise/logs/";
constexpr unsigned int kLogDirMode = 666;  // not used by create_path
constexpr const char* kServerPort = "12351";
// Allocations from this size on are mapped on their own and go back to the system when freed.
// glibc raises the threshold after such a block is freed (up to 32 MiB), and blocks below it stay
// in the heap: large messages from pages, grown and freed, would then keep the process bigger
// long after (measured: 16 MB more for two unfinished 15 MiB messages).
constexpr int kMmapThresholdBytes = 1 << 20;
// Exit status when the port is taken and no tray can tell the user (the launch script then stops).
constexpr int kExitPortTaken = 4;
// With a tray, the time between attempts to listen while the port is taken.
constexpr std::chrono::seconds kListenRetry{5};

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A process's command line as ps prints it: its arguments joined by blanks; empty for kernel
// threads, zombies and processes that are gone.
std::string ReadCommandLine(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    if (!in) return {};
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!line.empty() && line.back() == '\0') line.pop_back();
    for (char& c : line)
        if (c == '\0') c = ' ';
    return line;
}

// Counts running processes whose command line ends with programName and does not contain
// "grep": the program started without arguments, whatever its directory. The caller counts
// itself.
int CountInstances(const std::string& programName) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return 0;
    int count = 0;
    while (const dirent* entry = readdir(proc.get())) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = ReadCommandLine(pid);
        if (EndsWith(cmdline, programName) && cmdline.find("grep") == std::string::npos) ++count;
    }
    return count;
}

}  // namespace

// GUI thread (the process's first thread).
int main(int argc, char** argv) {
    setbuf(stdout, nullptr);
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    QApplication app(argc, argv);

    printf("cmd::%s\n", kInstanceCommand);
    // The text as the pipeline's wc would print it.
    const std::string countText = std::to_string(CountInstances(kProgramName)) + "\n";
    if (atoi(countText.c_str()) > kInstanceThreshold) {
        printf("alerady running count={%s}\n", countText.c_str());
        return 0;
    }

    printf("path=%s\n", toolkit::File::GetModulePath().c_str());
    toolkit::File::create_path(kLogDir, kLogDirMode);
    initlog(kLogPrefix);

    KDInkoraServer* server = KDInkoraServer::get_instance();
    SysTrayIconWidget tray(server);
    tray.hide();

    // The port taken: with a tray the user is told there and the server keeps trying; without
    // one, the program says so on standard error and ends with kExitPortTaken. The server thread
    // queues its reports and wakes the GUI thread through an eventfd.
    const bool haveTray = QSystemTrayIcon::isSystemTrayAvailable();
    std::mutex reportsMutex;
    std::deque<std::pair<bool, std::string>> reports;  // guarded by reportsMutex
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    QSocketNotifier wake(wakeFd, QSocketNotifier::Read);
    // GUI thread: the reports queued so far.
    QObject::connect(&wake, &QSocketNotifier::activated, &tray, [&, server] {
        uint64_t count;
        while (read(wakeFd, &count, sizeof count) > 0) {
        }
        std::deque<std::pair<bool, std::string>> batch;
        {
            std::lock_guard<std::mutex> lock(reportsMutex);
            batch.swap(reports);
        }
        for (const auto& [listening, text] : batch) {
            if (listening) {
                tray.ShowServiceMessage(QString::fromStdString(text), false);
                continue;
            }
            const std::string retry =
                haveTray ? " Trying again every " + std::to_string(kListenRetry.count()) + " seconds." : "";
            std::fprintf(stderr, "KDInkwise: %s%s\n", text.c_str(), retry.c_str());
            if (haveTray) {
                tray.ShowServiceMessage(QString::fromStdString(text + retry), true);
                continue;
            }
            KDLogI("no tray to tell the user: the program ends with status %d", kExitPortTaken);
            server->CloseServer();  // the thread has ended: joined here
            QCoreApplication::exit(kExitPortTaken);
        }
    });
    server->SetListenReport(
        // Server thread: queues the report for the GUI thread.
        [&reportsMutex, &reports, wakeFd](bool listening, const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(reportsMutex);
                reports.emplace_back(listening, text);
            }
            const uint64_t one = 1;
            if (write(wakeFd, &one, sizeof one) < 0) KDLogI("listen report: eventfd write failed");
        },
        haveTray ? std::chrono::milliseconds(kListenRetry) : std::chrono::milliseconds(0));
    server->StartServer(kServerPort);
    const int status = app.exec();
    if (status == kExitPortTaken) {
        // The device library's threads still run (it is never shut down): leave without the
        // static destructors, which would pull its log from under them.
        el::Loggers::flushAll();
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
