// The tray widget under QT_QPA_PLATFORM=offscreen: texts by locale, menu, restart and exit.
#include "SysTrayIconWidget.h"

#include "OriginPolicy.h"
#include "ServiceTestSupport.h"
#include "ServiceWindow.h"
#include "SiteName.h"
#include "WsServer.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTimer>

#include <sys/stat.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

// fontconfig, loaded by Qt, frees its cache only in FcFini: not a leak of this code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

const char* const kChineseTip = "5寸签批屏服务软件(服务运行中)";
const char* const kEnglishTip = "5-inch Signature Screen Service V1.1.2 (service running)";

// A WsServer that ignores every message and counts its OnServerClosed calls, so the restart and
// exit tests can check that the menu action closed the server exactly once; the counter is atomic
// so the test thread can read it whatever thread the server calls OnServerClosed from.
class CountingServer : public WsServer {
public:
    // The destructor closes the server so a test that fails before triggering the menu still stops
    // it; it runs after that test's checks of closed, so it cannot change what they saw.
    ~CountingServer() override { CloseServer(); }
    void HandlerWsMsg(ClientId, const std::string&) override {}
    void OnServerClosed() override { ++closed; }
    std::atomic<int> closed{0};
};

class TrayWidgetTest : public ::testing::Test {
protected:
    // QApplication keeps references to argc and argv, so they are static and outlive it; setenv
    // with overwrite 0 keeps a QT_QPA_PLATFORM chosen outside the test.
    static void SetUpTestSuite() {
        // Without a display; the ctest entries set the same.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "service_tray_tests";
        static char* argv[] = {name, nullptr};
        // Only one QApplication may exist per process: it is made once for the suite and shared by
        // every test through app.
        if (QApplication::instance() == nullptr) app = new QApplication(argc, argv);
    }

    // A missing label gives a placeholder naming it, so a failed comparison shows which child was
    // absent instead of dereferencing null.
    static std::string Label(QWidget* window, const char* name) {
        auto* label = window->findChild<QLabel*>(name);
        return label != nullptr ? label->text().toStdString() : "<no " + std::string(name) + ">";
    }
    static QSystemTrayIcon* TrayIcon(SysTrayIconWidget& w) { return w.findChild<QSystemTrayIcon*>(); }
    // An empty list when there is no icon or menu, so a size assertion fails instead of crashing.
    static QList<QAction*> MenuActions(SysTrayIconWidget& w) {
        QSystemTrayIcon* icon = TrayIcon(w);
        return icon != nullptr && icon->contextMenu() != nullptr ? icon->contextMenu()->actions() : QList<QAction*>();
    }

    // Puts stand-ins for "killall" and "systemctl" first on PATH that record their arguments in
    // killall.args and systemctl.args.
    void FakeKillall() {
        for (const char* program : {"killall", "systemctl"}) {
            std::string script = dir.path() + "/" + program;
            std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << dir.path() << "/" << program << ".args'\n";
            ::chmod(script.c_str(), 0755);
        }
        // The previous PATH is kept so TearDown can put it back.
        oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    }
    // Every recorded line ends with a newline; the empty string means the program was never run,
    // because then the args file does not exist.
    std::string RecordedArgs(const char* program) const {
        std::ifstream in(dir.path() + "/" + program + ".args");
        std::string all, line;
        while (std::getline(in, line)) all += line + "\n";
        return all;
    }
    std::string KillallArgs() const { return RecordedArgs("killall"); }
    // The user name the exit test expects after -u; empty when the uid has no passwd entry.
    static std::string ThisUser() {
        const passwd* user = getpwuid(getuid());
        return user != nullptr ? user->pw_name : "";
    }
    // INVOCATION_ID is removed so only the test that sets it runs as if under systemd.
    void TearDown() override {
        if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
        unsetenv("INVOCATION_ID");
    }

    // Triggers action from the running loop and returns the loop's result.
    static int RunLoopAndTrigger(QAction* action) {
        // With a zero delay the trigger fires only once exec's loop is running, so the action's
        // quit or exit ends a live loop; the action is the timer's context, so the call is dropped
        // if the action is destroyed first.
        QTimer::singleShot(0, action, &QAction::trigger);
        // A loop that never ends fails the test instead of hanging it.
        QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
        return QApplication::exec();
    }

    static QApplication* app;
    // A fresh directory per test, holding the fake programs and their recorded arguments.
    svctest::TempDir dir;
    std::string oldPath;
};

QApplication* TrayWidgetTest::app = nullptr;

TEST_F(TrayWidgetTest, TextsDependOnTheLocaleName) {
    struct Case {
        const char* locale;
        const char* tip;
        const char* restart;
        const char* exit;
    };
    // Only zh_CN gets the Chinese texts; zh_TW and zh_HK share the language but get English, so
    // the choice goes by the full locale name, not by the language alone.
    const Case cases[] = {
        {"zh_CN", kChineseTip, "重启服务", "退出"},       {"zh_TW", kEnglishTip, "RestartService", "Exit"},
        {"en_US", kEnglishTip, "RestartService", "Exit"}, {"zh_HK", kEnglishTip, "RestartService", "Exit"},
        {"C", kEnglishTip, "RestartService", "Exit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        TrayTexts texts = SysTrayIconWidget::textsForLocale(QString::fromLatin1(c.locale));
        EXPECT_EQ(texts.toolTip.toStdString(), c.tip);
        EXPECT_EQ(texts.restart.toStdString(), c.restart);
        EXPECT_EQ(texts.exit.toStdString(), c.exit);
    }
}

// Run by ctest once per locale (LC_ALL and INKWISE_EXPECT_LOCALE set); alone it checks the
// machine's locale against the same table.
TEST_F(TrayWidgetTest, MenuIsRestartSeparatorExitInTheSystemLocale) {
    // Set by the ctest entries together with LC_ALL, so the assertion proves the locale really
    // took effect before the texts are compared.
    const char* expected = std::getenv("INKWISE_EXPECT_LOCALE");
    QString locale = QLocale::system().name();
    if (expected != nullptr) {
        ASSERT_EQ(locale.toStdString(), expected);
    }
    // Matches textsForLocale: only the exact name zh_CN counts as Chinese.
    bool chinese = locale == "zh_CN";

    SysTrayIconWidget widget(nullptr);
    // Only the tray icon appears; the widget itself stays hidden.
    EXPECT_FALSE(widget.isVisible());
    QSystemTrayIcon* icon = TrayIcon(widget);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->toolTip().toStdString(), chinese ? kChineseTip : kEnglishTip);
    EXPECT_FALSE(icon->icon().isNull()) << "logo.png is missing next to the program";
    QList<QAction*> all = MenuActions(widget);
    // Eight entries: status and settings, a separator, then connected sites, remembered sites,
    // separator, restart, separator, exit; so restart is at index 5 and exit at 7, the indices the
    // later tests trigger.
    ASSERT_EQ(all.size(), 8);
    EXPECT_EQ(all[0]->text().toStdString(), chinese ? "状态和设置" : "Status and settings");
    EXPECT_TRUE(all[1]->isSeparator());
    // Dropping the first two entries makes actions[i] the same entry as all[i + 2].
    QList<QAction*> actions = all.mid(2);
    EXPECT_EQ(actions[0]->text().toStdString(), chinese ? "已连接的网站" : "Connected sites");
    ASSERT_NE(actions[0]->menu(), nullptr);
    EXPECT_EQ(actions[1]->text().toStdString(), chinese ? "已记住的网站" : "Remembered sites");
    EXPECT_NE(actions[1]->menu(), nullptr);
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text().toStdString(), chinese ? "重启服务" : "RestartService");
    EXPECT_TRUE(actions[4]->isSeparator());
    EXPECT_EQ(actions[5]->text().toStdString(), chinese ? "退出" : "Exit");

    // The state: the tooltip's lines and the connected sites' menu follow it.
    TrayState state;
    // The lambda captures state by reference, so each later change is what the widget reads at its
    // next refresh.
    widget.setStateSource([&state] { return state; });
    const std::string padUnknown = chinese ? "签名板：正在检查" : "Pad: checking";
    const std::string none = chinese ? "没有已连接的网站" : "No site connected";
    // Once a state source is set, the default state adds two lines to the tooltip: the pad still
    // being checked and no site connected.
    EXPECT_EQ(icon->toolTip().toStdString(),
              std::string(chinese ? kChineseTip : kEnglishTip) + "\n" + padUnknown + "\n" + none);
    state.pad = TrayState::Pad::kConnected;
    state.padModel = "ESP560";
    state.padSerial = "S123";
    state.captureRunning = true;
    state.captureOrigin = "https://shop.example";
    // The second origin, with 100 letters, is longer than kMaxOriginChars, so it must be
    // shortened.
    state.connected = QStringList{"https://shop.example", "https://" + QString(100, 'a') + ".example"};
    widget.refreshState();
    const QStringList lines = icon->toolTip().split('\n');
    // Title, pad, capture and one line for the connected sites: both sites share the last line.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[1].toStdString(),
              chinese ? "签名板：已连接（ESP560，序列号 S123）" : "Pad: connected (ESP560, serial S123)");
    EXPECT_EQ(lines[2].toStdString(),
              chinese ? "正在为 https://shop.example 采集签名" : "Capturing a signature for https://shop.example");
    // A long origin keeps both ends.
    EXPECT_TRUE(lines[3].contains("https://aaa")) << lines[3].toStdString();
    // The ellipsis separates the kept start of the long origin from its kept end.
    EXPECT_TRUE(lines[3].contains(QString::fromUtf8("\u2026") + "aaaa")) << lines[3].toStdString();
    EXPECT_TRUE(lines[3].endsWith("a.example")) << lines[3].toStdString();
    QList<QAction*> connected = actions[0]->menu()->actions();
    ASSERT_EQ(connected.size(), 2);
    EXPECT_EQ(connected[0]->text().toStdString(), "https://shop.example");
    EXPECT_LE(connected[1]->text().size(), SysTrayIconWidget::kMaxOriginChars);
    // Resetting the state drops the capture line, and an empty connected list leaves the submenu
    // with a single "none" entry.
    state = TrayState();
    state.pad = TrayState::Pad::kAbsent;
    widget.refreshState();
    EXPECT_EQ(icon->toolTip().split('\n').value(1).toStdString(), chinese ? "签名板：未连接" : "Pad: not connected");
    EXPECT_EQ(actions[0]->menu()->actions().value(0)->text().toStdString(), none);

    // A question waiting and a site allowed once: lines of the tooltip, before the connected sites.
    state.waiting = QStringList{"https://ask.example"};
    state.allowedOnce = QStringList{"https://once.example"};
    widget.refreshState();
    const QStringList more = icon->toolTip().split('\n');
    // Title, pad, waiting question, allowed once, and the connected-sites line, which comes last.
    ASSERT_EQ(more.size(), 5);
    EXPECT_EQ(more[2].toStdString(),
              chinese ? "等待您的回答：https://ask.example" : "Waiting for your answer: https://ask.example");
    EXPECT_EQ(more[3].toStdString(),
              chinese ? "仅允许这一次：https://once.example" : "Allowed once: https://once.example");
    EXPECT_EQ(more[4].toStdString(), none);

    // The window shows the same, and the menu's first entry opens it.
    ServiceWindow* window = widget.window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    // Triggering the status entry directly, outside a loop, shows the window synchronously.
    all[0]->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), chinese ? "签批屏服务" : "Inkwise signature service");
    EXPECT_EQ(Label(window, "pad"), chinese ? "签名板：未连接" : "Pad: not connected");
    // The window's labels carry exactly the tooltip's lines.
    EXPECT_EQ(Label(window, "waiting"), more[2].toStdString());
    EXPECT_EQ(Label(window, "allowedOnce"), more[3].toStdString());
    // close returns false because the close event is ignored; the window is hidden instead.
    EXPECT_FALSE(window->close()) << "closing the window only hides it";
    EXPECT_FALSE(window->isVisible());

    // A site holding the pad for a picture or a rating prompt is named, in the tooltip and the window.
    state = TrayState();
    state.pad = TrayState::Pad::kAbsent;
    state.hold = TrayState::Hold::kPicture;
    state.holdOrigin = "https://picture.example";
    widget.refreshState();
    // A hold takes the capture line, index 2 of the tooltip, and the window's capture label.
    const std::string picture = chinese ? "https://picture.example 正在签名板上显示图片"
                                        : "Showing a picture on the pad for https://picture.example";
    EXPECT_EQ(icon->toolTip().split('\n').value(2).toStdString(), picture);
    EXPECT_EQ(Label(window, "capture"), picture);
    state.hold = TrayState::Hold::kRating;
    widget.refreshState();
    EXPECT_EQ(Label(window, "capture"), chinese ? "https://picture.example 正在签名板上请求评价"
                                                : "Asking for a rating on the pad for https://picture.example");

    // Idle (no page, no question, the window closed): the state is not read again until the
    // service says it may have changed, which it may say from any thread.
    state = TrayState();
    state.pad = TrayState::Pad::kAbsent;
    widget.refreshState();
    // The pad becomes connected without a refresh, so any later change of the tooltip can only
    // come from the widget reading the state again.
    state.pad = TrayState::Pad::kConnected;
    const auto padLine = [&] { return icon->toolTip().split('\n').value(1).toStdString(); };
    const auto pumpFor = [](int ms, const std::function<bool()>& done) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < ms && !done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    // Three poll periods pass with the tooltip unchanged, which shows the idle widget does not
    // poll.
    pumpFor(3 * SysTrayIconWidget::kStatePollMs, [] { return false; });
    EXPECT_EQ(padLine(), chinese ? "签名板：未连接" : "Pad: not connected") << "read again while idle";
    // The notice comes from another thread, which is joined at once; the tooltip changes only
    // while events are processed afterwards.
    std::thread([&widget] { widget.stateMayHaveChanged(); }).join();
    const std::string connectedLine = chinese ? "签名板：已连接" : "Pad: connected";
    pumpFor(10000, [&] { return padLine() == connectedLine; });
    EXPECT_EQ(padLine(), connectedLine);
}

TEST_F(TrayWidgetTest, RestartStopsTheServerAndEndsTheLoopWithZero) {
    FakeKillall();
    CountingServer server;
    // Port "0" leaves the choice of a free port to the system; the wait covers the server thread
    // reporting it.
    server.StartServer("0");
    ASSERT_TRUE(svctest::WaitUntil([&] { return server.GetListenPort() != 0; }, 5s));
    SysTrayIconWidget widget(&server);

    testing::internal::CaptureStdout();
    // Index 5 is the restart entry of the menu.
    int rc = RunLoopAndTrigger(MenuActions(widget).at(5));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find(">> restart_cb!\n"), std::string::npos) << out;
    EXPECT_EQ(server.closed.load(), 1);
    // A port of 0 after the loop means the server thread has stopped.
    EXPECT_EQ(server.GetListenPort(), 0) << "the server thread still runs";
    EXPECT_EQ(KillallArgs(), "") << "restart must not kill the launch script";
}

TEST_F(TrayWidgetTest, ExitKillsTheLaunchScriptStopsTheServerAndEndsTheLoopWithZero) {
    FakeKillall();
    CountingServer server;
    server.StartServer("0");
    ASSERT_TRUE(svctest::WaitUntil([&] { return server.GetListenPort() != 0; }, 5s));
    SysTrayIconWidget widget(&server);

    testing::internal::CaptureStdout();
    // Index 7 is the exit entry.
    int rc = RunLoopAndTrigger(MenuActions(widget).at(7));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find(">> exit!\n"), std::string::npos) << out;
    // Exactly one call: -u limits killall to this user's processes and -9 sends SIGKILL.
    EXPECT_EQ(KillallArgs(), "-u " + ThisUser() + " -9 kdinkoraserver.sh\n") << "only this user's launch script";
    EXPECT_EQ(RecordedArgs("systemctl"), "") << "not started by systemd: no unit to stop";
    EXPECT_EQ(server.closed.load(), 1);
    EXPECT_EQ(server.GetListenPort(), 0) << "the server thread still runs";
}

// Under the systemd user unit (which starts the program again whenever it ends, like the launch
// script) exit stops the unit; restart leaves it to start the program again.
TEST_F(TrayWidgetTest, UnderTheUserUnitExitStopsTheUnitAndRestartDoesNot) {
    FakeKillall();
    // systemd sets INVOCATION_ID for the processes of a unit, so its presence makes the widget act
    // as one started by the user unit.
    setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    // Restart runs first: the args file keeps growing across both passes, so after restart it must
    // still be empty and after exit it holds exactly one line.
    for (int entry : {5, 7}) {  // RestartService, Exit
        CountingServer server;
        server.StartServer("0");
        ASSERT_TRUE(svctest::WaitUntil([&] { return server.GetListenPort() != 0; }, 5s));
        SysTrayIconWidget widget(&server);
        testing::internal::CaptureStdout();
        EXPECT_EQ(RunLoopAndTrigger(MenuActions(widget).at(entry)), 0);
        // The capture must be ended before the next pass starts one; its text is not checked here.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(RecordedArgs("systemctl"), entry == 7 ? "--user --no-block stop inkwise.service\n" : "")
            << "menu entry " << entry;
    }
}

TEST_F(TrayWidgetTest, ClosingTheWidgetOnlyHidesIt) {
    SysTrayIconWidget widget(nullptr);
    widget.show();
    // close returns false because the widget ignores the close event.
    EXPECT_FALSE(widget.close()) << "the close event must be ignored";
    EXPECT_FALSE(widget.isVisible());
    // The program does not end when its last window (the consent question) closes.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// The administrator's setting shows as one more line of the tooltip, once it is set.
TEST_F(TrayWidgetTest, TooltipSaysWhenOnlyTheAdministratorsSitesMayUseThePad) {
    char dir[] = "/tmp/tray-lists-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string system = std::string(dir) + "/origins.conf";
    SysTrayIconWidget widget(nullptr);
    // Neither file exists yet, so the policy starts without the administrator-only setting.
    widget.setOriginPolicy(inkwise::OriginPolicy(system, std::string(dir) + "/user.conf"));
    const QString before = TrayIcon(widget)->toolTip();
    EXPECT_FALSE(before.contains('\n')) << before.toStdString();
    std::ofstream(system) << "administrator-only yes\n";
    // Opening the menu makes the widget read the policy again, which picks up the file just
    // written.
    emit TrayIcon(widget)->contextMenu()->aboutToShow();
    const QString after = TrayIcon(widget)->toolTip();
    // The setting adds a line after the unchanged first text.
    EXPECT_TRUE(after.startsWith(before + "\n")) << after.toStdString();
    std::remove(system.c_str());
    rmdir(dir);
}

// The window's remembered sites: the user's own can be forgotten (asking first), the
// administrator's cannot; Escape at the question keeps the site.
TEST_F(TrayWidgetTest, WindowForgetsARememberedSiteAfterAsking) {
    svctest::TempDir lists;
    const std::string system = lists.path() + "/origins.conf";
    const std::string user = lists.path() + "/user.conf";
    std::ofstream(system) << "allow https://admin.example\n";
    std::ofstream(user) << "allow https://a.example\ndeny https://b.example\n";
    // In kHidden mode the tray icon is never shown, while the window and its list still work.
    SysTrayIconWidget widget(nullptr, nullptr, SysTrayIconWidget::IconMode::kHidden);
    EXPECT_FALSE(TrayIcon(widget)->isVisible());
    widget.setOriginPolicy(inkwise::OriginPolicy(system, user));
    widget.showWindow();
    ServiceWindow* window = widget.window();
    auto* list = window->findChild<QListWidget*>("remembered");
    auto* forget = window->findChild<QPushButton*>("forget");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(forget, nullptr);
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
    // Three rows: the administrator's allowed site and the user's allowed and denied ones.
    ASSERT_EQ(rows.size(), 3) << rows.join('|').toStdString();
    const int admin = rows.indexOf(QRegularExpression(".*admin\\.example.*"));
    ASSERT_GE(admin, 0);
    list->setCurrentRow(admin);
    EXPECT_FALSE(forget->isEnabled()) << "the administrator's entry cannot be forgotten";
    // A user's row reads as the origin followed by its decision in parentheses.
    const int a = rows.indexOf("https://a.example (allowed)");
    ASSERT_GE(a, 0) << rows.join('|').toStdString();
    list->setCurrentRow(a);
    ASSERT_TRUE(forget->isEnabled());

    // The first pass declines, so the user's file must keep the site; the second accepts, so it
    // must be gone.
    for (const bool confirm : {false, true}) {
        forget->click();
        QMessageBox* box = window->confirmation();
        ASSERT_NE(box, nullptr);
        // The question names the site in the form sitename::Breakable gives it.
        EXPECT_TRUE(box->text().contains(sitename::Breakable("https://a.example"))) << box->text().toStdString();
        for (QAbstractButton* button : box->buttons())
            if ((box->buttonRole(button) == QMessageBox::AcceptRole) == confirm) {
                button->click();
                break;
            }
        std::ifstream in(user);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("https://a.example") == std::string::npos, confirm) << text;
        // The other remembered site is untouched in both passes.
        EXPECT_NE(text.find("deny https://b.example"), std::string::npos) << text;
    }
    rows.clear();
    // The list is read again because forgetting rebuilds it.
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
    EXPECT_EQ(rows.indexOf("https://a.example (allowed)"), -1) << rows.join('|').toStdString();
    EXPECT_GE(rows.indexOf("https://b.example (denied)"), 0) << rows.join('|').toStdString();
}

}  // namespace
