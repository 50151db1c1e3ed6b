// main: start-up of the signing service KDInkwise, in named steps: the options, the process set-up,
// the single instance, the log, the server, the tray and the window, the restart signal.
//   KDInkwise [--no-tray]   (INKWISE_NO_TRAY=1 does the same as --no-tray)
//   KDInkwise --help | --version   (prints, exits 0, serves nothing)
// Exit status 2: an unknown option (the usage goes to standard error).
// Exit status 3: this user's service already runs in this PID namespace (it is asked to show its
//                window, and this process ends at once).
// Exit status 4: port 12351 is taken and there is no tray to tell the user (with one, it retries).
#include "ConsentDialog.h"  // TrayConsentPrompt.h needs it complete (QPointer<ConsentDialog>)
#include "File.h"
#include "FixedPaths.h"
#include "InkwiseIdentity.h"
#include "KDInkoraServer.h"
#include "Mutex.h"
#include "OriginPolicy.h"
#include "Owners.h"
#include "SafeFs.h"
#include "ServiceInstance.h"
#include "SysTrayIconWidget.h"
#include "TimeUtils.h"
#include "TrayConsentPrompt.h"
#include "UserPaths.h"
#include "WindowRequests.h"
#include "easylog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>

INITIALIZE_EASYLOGGINGPP

namespace {

// The shell pipeline that stated the single-instance rule; printed at start as before. The rule
// itself is ServiceInstance's: this user's service in this PID namespace.
constexpr const char* kInstanceCommand = "ps -ef |grep KDInkwise|grep -v  \"grep\" |grep \"KDInkwise$\"  |wc -l";

// Allocations from this size on are mapped on their own and go back to the system when freed.
// glibc raises the threshold after such a block is freed (up to 32 MiB), and blocks below it stay
// in the heap: large messages from pages, grown and freed, would then keep the process bigger
// long after (measured: 16 MB more for two unfinished 15 MiB messages).
constexpr int kMmapThresholdBytes = 1 << 20;
// Exit status when the port is taken and no tray can tell the user (the launch script then stops).
constexpr int kExitPortTaken = 4;
// With a tray, the time between attempts to listen while the port is taken.
constexpr std::chrono::seconds kListenRetry{5};

// Exit statuses the launch script and the systemd unit act on (they do not restart on these).
constexpr int kExitAlreadyRunning = 3;
// The log's words when no tray shows (inkwise-cli doctor looks for the first part).
constexpr const char* kNoTrayNote = "no system tray on this desktop";
constexpr const char* kNoTrayIconNote = "no system tray (--no-tray)";

// Runs without a tray icon even with a desktop: the option, or the variable set to anything but
// "" and "0".
constexpr const char* kNoTrayOption = "--no-tray";
constexpr const char* kNoTrayVariable = "INKWISE_NO_TRAY";

constexpr const char* kHelpOption = "--help";
constexpr const char* kVersionOption = "--version";
constexpr int kExitUsage = 2;

std::string Usage() {
    return "Usage: KDInkwise [--no-tray]\n"
           "       KDInkwise --help | --version\n"
           "\n"
           "Lets web pages in a browser on this computer use the signature pad, through a WebSocket\n"
           "server on ws://127.0.0.1:" +
           std::to_string(FixedPaths::kServicePort) +
           ", an icon in the desktop's system tray and a window. Started again while it runs, it\n"
           "shows the running service's window.\n"
           "\n"
           "  --no-tray   run without the tray icon (the window and the questions about new sites stay)\n"
           "  --help      print this help and exit\n"
           "  --version   print the version and exit\n"
           "\n"
           "Environment: INKWISE_NO_TRAY=1 is --no-tray. See KDInkwise(1).\n";
}

// --help and --version print and end the program (0); an unknown option prints the usage on
// standard error and ends it (kExitUsage). Returns -1 when the program is to run.
int HandleOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kHelpOption) == 0) {
            std::fputs(Usage().c_str(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], kVersionOption) == 0) {
            std::printf("KDInkwise %s\n", INKWISE_VERSION);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kNoTrayOption) == 0) continue;
        std::fprintf(stderr, "KDInkwise: unknown option '%s'\n%s", argv[i], Usage().c_str());
        return kExitUsage;
    }
    return -1;
}

// Where the tray reads the service's state; asks the pad while its state is unknown.
TrayState ReadTrayState(KDInkoraServer* server) {
    const KDInkoraServer::ServiceState s = server->GetServiceState();
    TrayState state;
    switch (s.pad) {
        case KDInkoraServer::ServiceState::Pad::kConnected:
            state.pad = TrayState::Pad::kConnected;
            break;
        case KDInkoraServer::ServiceState::Pad::kAbsent:
            state.pad = TrayState::Pad::kAbsent;
            break;
        case KDInkoraServer::ServiceState::Pad::kUnknown:
            state.pad = TrayState::Pad::kUnknown;
            server->RefreshPadState();
            break;
    }
    state.padModel = QString::fromStdString(s.padModel);
    state.padSerial = QString::fromStdString(s.padSerial);
    state.captureRunning = s.captureRunning;
    state.captureOrigin = QString::fromStdString(s.captureOrigin);
    for (const std::string& origin : s.connectedOrigins) state.connected << QString::fromStdString(origin);
    for (const std::string& origin : s.allowedOnceOrigins) state.allowedOnce << QString::fromStdString(origin);
    if (s.holdKind == PadAccess::Holding::Kind::kPicture) state.hold = TrayState::Hold::kPicture;
    if (s.holdKind == PadAccess::Holding::Kind::kEvaluation) state.hold = TrayState::Hold::kRating;
    state.holdOrigin = QString::fromStdString(s.holdOrigin);
    return state;
}

// The single-instance rule concerns the service: the program started without arguments or only
// with --no-tray. Started with anything else, it is not checked (and does not count).
bool RunsAsService(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], kNoTrayOption) != 0) return false;
    return true;
}

bool NoTrayWanted(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], kNoTrayOption) == 0) return true;
    const char* value = std::getenv(kNoTrayVariable);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Without any display (a login-less boot, a kiosk, the systemd unit before the desktop is there)
// Qt would abort at start: the service then runs offscreen, without a tray or window. A Wayland
// session without X (no DISPLAY) gets Qt's Wayland platform, which Qt 5 does not choose by
// itself unless XDG_SESSION_TYPE says "wayland"; where both are there, Qt's own choice stands
// (XWayland on GNOME, Wayland elsewhere).
void ChooseQtPlatform() {
    if (Set("QT_QPA_PLATFORM")) return;
    if (Set("DISPLAY")) return;
    setenv("QT_QPA_PLATFORM", Set("WAYLAND_DISPLAY") ? "wayland" : "offscreen", 1);
}

// Creates this user's service log directory and today's file without following links (both
// only this user's); the directory with a trailing "/" for initlog, or "" (console only) with
// *why set.
std::string PrepareLogDir(std::string* why) {
    const std::string dir = UserPaths::ServiceLogDir();
    const ScopedFd dirFd(UserPaths::Make(dir, why));
    if (!dirFd.valid()) return {};
    const std::string name = TimeUtils::get_date_time_yymmdd() + ".log";
    const ScopedFd fd(SafeFs::OpenOwnFileAt(dirFd.get(), dir + "/" + name, name, O_WRONLY | O_APPEND | O_CREAT, why));
    if (!fd.valid()) return {};
    return dir + "/";
}

// The server thread's reports on listening ("listening" and the text), on their way to the GUI
// thread.
class ListenReports {
public:
    using Report = std::pair<bool, std::string>;
    // Server thread.
    void Push(bool listening, const std::string& text) EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        m_reports.emplace_back(listening, text);
    }
    // GUI thread: the reports queued so far, oldest first.
    std::deque<Report> TakeAll() EXCLUDES(m_mutex) {
        std::deque<Report> batch;
        MutexLock lock(m_mutex);
        batch.swap(m_reports);
        return batch;
    }

private:
    Mutex m_mutex;
    std::deque<Report> m_reports GUARDED_BY(m_mutex);
};

// SIGUSR1 asks the service to restart: the package's maintainer scripts send it after installing
// a new version. The handler (any thread) only wakes the GUI thread through this eventfd, which
// stays open until the process ends: a signal may come at any moment up to then.
int g_restartFd = -1;
extern "C" void OnRestartSignal(int) {
    const uint64_t one = 1;
    const ssize_t written = write(g_restartFd, &one, sizeof one);
    (void)written;
}
// While a capture or a rating runs, the restart waits: checked again this often.
constexpr std::chrono::seconds kRestartCheck{1};
// A second start waits this long for the running service to show its window.
constexpr std::chrono::milliseconds kShowWindowWait{800};
// A tray host may come up after the service (the panel starts late): only then is its absence told.
constexpr std::chrono::seconds kTrayGrace{10};

// The command line: what to do.
struct Options {
    int exitNow = -1;  // >= 0: --help, --version or a bad option; the status to end with
    bool noTray = false;
    bool asService = true;  // the single-instance rule applies (no arguments but --no-tray)
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    options.exitNow = HandleOptions(argc, argv);
    options.noTray = NoTrayWanted(argc, argv);
    options.asService = RunsAsService(argc, argv);
    return options;
}

// Before QApplication: unbuffered output, the Qt platform, the allocator; SIGUSR1 (a restart
// asked for) is caught before anything is served: one that arrives while the service starts is
// kept in the eventfd and acted on once the GUI loop runs, instead of ending the program by the
// signal's default action.
void PrepareProcess() {
    setbuf(stdout, nullptr);
    ChooseQtPlatform();
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    g_restartFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction onRestart {};
    onRestart.sa_handler = OnRestartSignal;
    sigemptyset(&onRestart.sa_mask);
    onRestart.sa_flags = SA_RESTART;
    if (g_restartFd >= 0) sigaction(SIGUSR1, &onRestart, nullptr);
}

// The single-instance rule. True when this process is to be the service; otherwise the running
// one has been asked to show its window and the program ends with kExitAlreadyRunning.
bool BecomeTheInstance(const Options& options, ServiceInstance* instance, std::string* lockNote) {
    printf("cmd::%s\n", kInstanceCommand);
    int count = 0;
    if (!options.asService || instance->Acquire(&count, lockNote)) return true;
    printf("alerady running count={%d\n}\n", count);
    // On standard error: standard output keeps the text it always had.
    if (WindowRequests::AskToShow(WindowRequests::SocketPath(), kShowWindowWait))
        std::fprintf(stderr, "KDInkwise: the running service shows its window\n");
    else
        std::fprintf(stderr, "KDInkwise: the running service shows no window (it runs without a display)\n");
    return false;
}

// The log directory and file, the lock's note, the instance record and the start line.
void StartLogging(const Options& options, ServiceInstance* instance, const std::string& lockNote,
                  const std::string& port) {
    printf("path=%s\n", toolkit::File::GetModulePath().c_str());
    std::string logWhy;
    const std::string logDir = PrepareLogDir(&logWhy);
    if (!logDir.empty())
        initlog(logDir);
    else
        KDLogI("service log: %s: refused, logging to the console only", logWhy.c_str());
    if (!lockNote.empty()) KDLogI("single-instance lock: %s: refused, counting processes instead", lockNote.c_str());
    instance->WriteRecord(port, INKWISE_VERSION);
    // Also the first entry of every log file after a roll-over.
    const passwd* user = getpwuid(getuid());
    char facts[512];
    std::snprintf(facts, sizeof facts, "KDInkwise %s started (pid %d, uid %d (%s), port %s%s)", INKWISE_VERSION,
                  static_cast<int>(getpid()), static_cast<int>(getuid()),
                  user != nullptr && user->pw_name != nullptr ? user->pw_name : "no name", port.c_str(),
                  options.noTray ? ", no tray icon" : "");
    SetLogStartFacts(facts);
    KDLogI("%s", facts);
}

// What lives from the server's start to the end of the event loop, on main's stack. The prompt
// outlives the server: the server is stopped (by the tray's actions or main) before it goes.
struct Service {
    std::shared_ptr<inkwise::OriginPolicy> policy = std::make_shared<inkwise::OriginPolicy>();
    TrayConsentPrompt prompt;
    KDInkoraServer* server = KDInkoraServer::get_instance();
    // The tray icon and the window; none offscreen. Made once the server thread is on its way:
    // loading the icon (Qt's image plugins) takes several milliseconds that pages would otherwise
    // wait for.
    std::unique_ptr<SysTrayIconWidget> ui;
    bool haveTray = false;  // a tray icon can tell the user about the port
    ListenReports reports;
    ScopedFd wakeOwner{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::unique_ptr<QSocketNotifier> wake;
    WindowRequests windowRequests;
};

// GUI thread: the server thread's listen reports. The port taken: with a tray the user is told
// there and the server keeps trying; without one, the program says so on standard error and ends
// with kExitPortTaken.
void OnListenReports(Service* service) {
    uint64_t count;
    while (read(service->wakeOwner.get(), &count, sizeof count) > 0) {
    }
    for (const auto& [listening, text] : service->reports.TakeAll()) {
        if (listening) {
            if (service->haveTray) service->ui->ShowServiceMessage(QString::fromStdString(text), false);
            continue;
        }
        const std::string retry =
            service->haveTray ? " Trying again every " + std::to_string(kListenRetry.count()) + " seconds." : "";
        std::fprintf(stderr, "KDInkwise: %s%s\n", text.c_str(), retry.c_str());
        if (service->haveTray) {
            service->ui->ShowServiceMessage(QString::fromStdString(text + retry), true);
            continue;
        }
        KDLogI("no tray to tell the user: the program ends with status %d", kExitPortTaken);
        service->server->CloseServer();  // the thread has ended: joined here
        QCoreApplication::exit(kExitPortTaken);
    }
}

// The lists decide which sites may connect; the person at the screen is asked about the others
// (offscreen nobody can be, and they are refused). The server thread queues its listen reports
// and wakes the GUI thread through an eventfd.
void StartService(const Options& options, Service* service, const std::string& port) {
    service->server->SetOriginPolicy(service->policy);
    service->server->SetConsentPrompt(&service->prompt);
    service->haveTray = !options.noTray && QSystemTrayIcon::isSystemTrayAvailable();
    const int wakeFd = service->wakeOwner.get();  // outlives the notifier and the server thread
    service->wake = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
    QObject::connect(service->wake.get(), &QSocketNotifier::activated, [service] { OnListenReports(service); });
    service->server->SetListenReport(
        // Server thread: queues the report for the GUI thread.
        [reports = &service->reports, wakeFd](bool listening, const std::string& text) {
            reports->Push(listening, text);
            const uint64_t one = 1;
            if (write(wakeFd, &one, sizeof one) < 0) KDLogI("listen report: eventfd write failed");
        },
        service->haveTray ? std::chrono::milliseconds(kListenRetry) : std::chrono::milliseconds(0));
    service->server->StartServer(port);
}

// Where the tray and the window read the service's state. GUI thread.
TrayState ReadState(const Service& service) {
    TrayState state = ReadTrayState(service.server);
    for (const std::string& origin : service.prompt.waitingOrigins()) state.waiting << QString::fromStdString(origin);
    return state;
}

// The tray icon (unless --no-tray) and the service's window, on any desktop (X11 or Wayland);
// nothing offscreen. A second start of the program shows the window. Where no tray shows, the
// log says once how the window is reached (inkwise-cli doctor repeats it).
void StartUserInterface(const Options& options, Service* service) {
    if (!TrayConsentPrompt::PlatformCanAsk(QGuiApplication::platformName())) {
        KDLogI("no display: no tray icon or window; only the sites on the lists are served");
        return;
    }
    service->ui = std::make_unique<SysTrayIconWidget>(
        service->server, nullptr,
        options.noTray ? SysTrayIconWidget::IconMode::kHidden : SysTrayIconWidget::IconMode::kShown);
    service->ui->setOriginPolicy(*service->policy);
    service->ui->setStateSource([service] { return ReadState(*service); });
    // Server thread, library timer thread: a page came or went, the pad was plugged or unplugged.
    // Cleared in Finish, before the window goes.
    service->server->SetStateChangedNotifier([ui = service->ui.get()] { ui->stateMayHaveChanged(); });
    service->ui->hide();
    SysTrayIconWidget* ui = service->ui.get();
    QObject::connect(&service->windowRequests, &WindowRequests::showWindowAsked, ui, &SysTrayIconWidget::showWindow);
    QString why;
    if (!service->windowRequests.Listen(WindowRequests::SocketPath(), &why))
        KDLogI("window requests: %s: a second start cannot show the window", why.toUtf8().constData());
    const bool noTray = options.noTray;
    // GUI thread: a while after start, the tray host has had its chance.
    QTimer::singleShot(kTrayGrace, ui, [noTray] {
        if (!noTray && QSystemTrayIcon::isSystemTrayAvailable()) return;
        KDLogI(
            "%s: the service's window opens from \"Inkwise signature service\" in the applications menu, "
            "or by running KDInkwise again (platform %s)",
            noTray ? kNoTrayIconNote : kNoTrayNote, QGuiApplication::platformName().toUtf8().constData());
    });
}

// A restart asked for (SIGUSR1, after an upgrade): the service ends as soon as no capture, rating
// or other pad request runs; the launch script or the systemd unit starts the program again, now
// the new version, and pages reconnect.
class RestartWatch {
public:
    explicit RestartWatch(KDInkoraServer* server) : m_server(server), m_note(g_restartFd, QSocketNotifier::Read) {
        m_wait.setInterval(kRestartCheck);
        QObject::connect(&m_note, &QSocketNotifier::activated, [this] { Check(); });
        QObject::connect(&m_wait, &QTimer::timeout, [this] { Check(); });
    }

private:
    // GUI thread: the signal came, or the wait's timer.
    void Check() {
        uint64_t count;
        while (read(g_restartFd, &count, sizeof count) > 0) {
        }
        if (m_server->CaptureRunning() || !m_server->WaitUntilIdle(std::chrono::milliseconds(0))) {
            if (!m_wait.isActive()) KDLogI("restart asked: waiting for the running capture or request to end");
            m_wait.start();
            return;
        }
        m_wait.stop();
        KDLogI("restart asked (a new version was installed): the service ends, to be started again");
        QCoreApplication::exit(0);
    }

    KDInkoraServer* const m_server;
    QSocketNotifier m_note;
    QTimer m_wait;
};

// After the event loop: the server stops; with the port taken the process leaves at once.
int Finish(Service* service, int status) {
    service->server->SetStateChangedNotifier(nullptr);
    service->server->CloseServer();
    if (status == kExitPortTaken) {
        // The device library's threads still run (it is never shut down): leave without the
        // static destructors, which would pull its log from under them.
        el::Loggers::flushAll();
        std::fflush(nullptr);
        _exit(status);
    }
    service->server->SetConsentPrompt(nullptr);
    return status;
}

}  // namespace

// GUI thread (the process's first thread).
int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    if (options.exitNow >= 0) return options.exitNow;
    PrepareProcess();
    QApplication app(argc, argv);
    // The program ends by the tray's or window's actions, a signal or a fatal error: never
    // because a window (the consent question, the service's window) closed.
    QApplication::setQuitOnLastWindowClosed(false);

    ServiceInstance instance;
    std::string lockNote;
    if (!BecomeTheInstance(options, &instance, &lockNote)) return kExitAlreadyRunning;
    const std::string port = std::to_string(FixedPaths::kServicePort);
    StartLogging(options, &instance, lockNote, port);

    Service service;
    StartService(options, &service, port);
    StartUserInterface(options, &service);
    RestartWatch restart(service.server);
    return Finish(&service, app.exec());
}
