// SysTrayIconWidget: tray icon, locale texts, menu and the restart/exit actions.
#include "SysTrayIconWidget.h"

#include "OriginPolicy.h"
#include "RememberedSitesMenu.h"
#include "ServiceWindow.h"
#include "SiteName.h"
#include "WsServer.h"
#include "easylog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

// Declared for posix_spawnp in runAndWait, which passes this process's whole environment on to the
// child, so the spawned program sees the same variables this process was started with.
extern char** environ;

namespace {
// The only locale name that gets the Chinese texts.
const char* const kChineseLocale = "zh_CN";
// The icon: next to the program (the build tree), else in the installation's data directory
// (<prefix>/share/inkwise beside <prefix>/bin).
const char* const kIconFileName = "/logo.png";
// Taken relative to the program's directory. serviceIconPath runs the result through
// QDir::cleanPath, which folds the "..": a program in /usr/bin gives /usr/share/inkwise/logo.png.
const char* const kInstalledIconDir = "/../share/inkwise";
}  // namespace

// m_texts is filled in the member list from the system locale, so initSysTrayIcon and initWindow
// can read it. m_server may be null, and stopServer then does nothing.
SysTrayIconWidget::SysTrayIconWidget(WsServer* server, QWidget* parent, IconMode icon)
    : QWidget(parent), m_server(server), m_texts(textsForLocale(QLocale::system().name())), m_iconMode(icon) {
    // The program ends by the tray's actions, a signal or a fatal error: never because its last
    // window (the consent question, a confirmation, the service's window) closed.
    QApplication::setQuitOnLastWindowClosed(false);
    // The icon, actions and menus come first, then the window. refreshState and showWindow use
    // both m_connectedMenu and m_window, so neither may run before the constructor has finished.
    initSysTrayIcon();
    initWindow();
}

// initWindow gives the window no parent, so it is deleted here. The tray icon, menus, actions and
// poll timer are created with this widget (or its menu) as parent and go with the QObject tree.
SysTrayIconWidget::~SysTrayIconWidget() { delete m_window; }

// A logo.png beside the executable wins. Otherwise the installed path is returned without checking
// that it exists, and a missing file then gives a null pixmap and an empty icon.
QString SysTrayIconWidget::serviceIconPath() {
    const QString programDir = QCoreApplication::applicationDirPath();
    QString iconPath = programDir + QLatin1String(kIconFileName);
    if (QFileInfo::exists(iconPath)) return iconPath;
    return QDir::cleanPath(programDir + QLatin1String(kInstalledIconDir) + QLatin1String(kIconFileName));
}

// A missing or unreadable file gives a null pixmap, hence an empty icon.
QIcon SysTrayIconWidget::serviceIcon() { return QIcon(QPixmap(serviceIconPath())); }

// Only an exact match of the locale name selects the Chinese set: "zh_CN" does, while "zh_TW" or
// "zh" get the English one. Both branches fill the same fields. %1 and %2 are filled later with
// QString::arg, and '&' marks a keyboard mnemonic on buttons and actions.
TrayTexts SysTrayIconWidget::textsForLocale(const QString& localeName) {
    TrayTexts t;
    if (localeName == QLatin1String(kChineseLocale)) {
        t.toolTip = QString::fromUtf8("5寸签批屏服务软件(服务运行中)");
        t.restart = QString::fromUtf8("重启服务");
        t.exit = QString::fromUtf8("退出");
        t.sites = QString::fromUtf8("已记住的网站");
        t.noSites = QString::fromUtf8("没有已记住的网站");
        t.forgetAllowed = QString::fromUtf8("忘记 %1（已允许）");
        t.forgetDenied = QString::fromUtf8("忘记 %1（已拒绝）");
        t.systemAllowed = QString::fromUtf8("%1（管理员允许）");
        t.systemDenied = QString::fromUtf8("%1（管理员拒绝）");
        t.consentTitle = QString::fromUtf8("Inkwise：签名板访问");
        t.consentQuestion =
            QString::fromUtf8("该网站想使用您的签名板：它可以读取签名板信息、采集您的签名，并在签名板上显示图片。");
        t.consentRemembered = QString::fromUtf8(
            "“仅允许这一次”在该网站的页面打开期间有效，页面关闭后再保持 30 秒。“始终允许”和“拒绝”会被记住，之后可在"
            "托盘图标（“5寸签批屏服务软件”）菜单的“已记住的网站”中撤销。关闭此窗口（或按 Esc）表示“暂不”：拒绝该页面，"
            "不记住任何内容，下次访问时会再次询问。");
        t.allowOnce = QString::fromUtf8("仅允许这一次(&O)");
        t.alwaysAllow = QString::fromUtf8("始终允许(&A)");
        t.deny = QString::fromUtf8("拒绝(&D)");
        t.consentLookAlike = QString::fromUtf8("此名称含有可能与其他字符相似的字符，因此按地址中的写法（xn--…）显示。");
        t.denySite = QString::fromUtf8("拒绝 %1 的所有页面（包括其子域名）(&E)");
        t.forgetTitle = QString::fromUtf8("忘记网站");
        t.forgetQuestion = QString::fromUtf8("忘记 %1？该网站下次想使用签名板时会再次询问您。");
        t.forgetConfirm = QString::fromUtf8("忘记(&F)");
        t.cancel = QString::fromUtf8("取消(&C)");
        t.padConnected = QString::fromUtf8("签名板：已连接（%1，序列号 %2）");
        t.padConnectedUnnamed = QString::fromUtf8("签名板：已连接");
        t.padAbsent = QString::fromUtf8("签名板：未连接");
        t.padUnknown = QString::fromUtf8("签名板：正在检查");
        t.captureFor = QString::fromUtf8("正在为 %1 采集签名");
        t.captureUnnamed = QString::fromUtf8("正在采集签名");
        t.pictureFor = QString::fromUtf8("%1 正在签名板上显示图片");
        t.ratingFor = QString::fromUtf8("%1 正在签名板上请求评价");
        t.connectedSites = QString::fromUtf8("已连接的网站：%1");
        t.noConnectedSites = QString::fromUtf8("没有已连接的网站");
        t.connectedMenu = QString::fromUtf8("已连接的网站");
        t.waitingQuestions = QString::fromUtf8("等待您的回答：%1");
        t.allowedOnceSites = QString::fromUtf8("仅允许这一次：%1");
        t.openWindow = QString::fromUtf8("状态和设置");
        t.windowTitle = QString::fromUtf8("签批屏服务");
        t.windowHint = QString::fromUtf8(
            "关闭此窗口后服务继续运行。可从托盘图标或应用程序菜单中的“Inkwise signature service”再次打开。");
        t.noCapture = QString::fromUtf8("没有正在采集的签名");
        t.rememberedAllowed = QString::fromUtf8("%1（已允许）");
        t.rememberedDenied = QString::fromUtf8("%1（已拒绝）");
        t.forgetButton = QString::fromUtf8("忘记…(&F)");
        t.close = QString::fromUtf8("关闭(&L)");
        return t;
    }
    // The English set, used for every locale name other than kChineseLocale.
    t.toolTip = QStringLiteral("5-inch Signature Screen Service V1.1.2 (service running)");
    t.restart = QStringLiteral("RestartService");
    t.exit = QStringLiteral("Exit");
    t.sites = QStringLiteral("Remembered sites");
    t.noSites = QStringLiteral("No remembered sites");
    t.forgetAllowed = QStringLiteral("Forget %1 (allowed)");
    t.forgetDenied = QStringLiteral("Forget %1 (denied)");
    t.systemAllowed = QStringLiteral("%1 (allowed by the administrator)");
    t.systemDenied = QStringLiteral("%1 (denied by the administrator)");
    t.consentTitle = QStringLiteral("Inkwise: signature pad access");
    t.consentQuestion = QStringLiteral(
        "This site wants to use your signature pad: it could read the pad's details, capture your "
        "signature and show pictures on the pad.");
    t.consentRemembered = QStringLiteral(
        "\u201CAllow once\u201D lasts while the site's pages are open and 30 seconds after they close. "
        "\u201CAlways allow\u201D and \u201CDeny\u201D are remembered; undo them from the menu of the tray icon "
        "\u201C5-inch Signature Screen Service\u201D, under \u201CRemembered sites\u201D. Closing this window "
        "(or Escape) means \u201Cnot now\u201D: the page is refused, nothing is remembered, and the site is "
        "asked again next time.");
    t.allowOnce = QStringLiteral("Allow &once");
    t.alwaysAllow = QStringLiteral("&Always allow");
    t.deny = QStringLiteral("&Deny");
    t.consentLookAlike = QStringLiteral(
        "This name uses characters that can look like others, so it is shown as the address writes it (xn--\u2026).");
    t.denySite = QStringLiteral("Deny &every page of %1 (its subdomains too)");
    t.forgetTitle = QStringLiteral("Forget site");
    t.forgetQuestion = QStringLiteral(
        "Forget %1? The site will be asked about again the next time it wants to use the signature pad.");
    t.forgetConfirm = QStringLiteral("&Forget");
    t.cancel = QStringLiteral("&Cancel");
    t.padConnected = QStringLiteral("Pad: connected (%1, serial %2)");
    t.padConnectedUnnamed = QStringLiteral("Pad: connected");
    t.padAbsent = QStringLiteral("Pad: not connected");
    t.padUnknown = QStringLiteral("Pad: checking");
    t.captureFor = QStringLiteral("Capturing a signature for %1");
    t.captureUnnamed = QStringLiteral("Capturing a signature");
    t.pictureFor = QStringLiteral("Showing a picture on the pad for %1");
    t.ratingFor = QStringLiteral("Asking for a rating on the pad for %1");
    t.connectedSites = QStringLiteral("Connected sites: %1");
    t.noConnectedSites = QStringLiteral("No site connected");
    t.connectedMenu = QStringLiteral("Connected sites");
    t.waitingQuestions = QStringLiteral("Waiting for your answer: %1");
    t.allowedOnceSites = QStringLiteral("Allowed once: %1");
    t.openWindow = QStringLiteral("Status and settings");
    t.windowTitle = QStringLiteral("Inkwise signature service");
    t.windowHint = QStringLiteral(
        "Closing this window leaves the service running. Open it again from the tray icon or from "
        "\u201CInkwise signature service\u201D in the applications menu.");
    t.noCapture = QStringLiteral("No signature being captured");
    t.rememberedAllowed = QStringLiteral("%1 (allowed)");
    t.rememberedDenied = QStringLiteral("%1 (denied)");
    t.forgetButton = QStringLiteral("&Forget\u2026");
    t.close = QStringLiteral("C&lose");
    return t;
}

// A connected pad with neither model nor serial gets the unnamed text rather than "(, serial )".
// If only one of the two is known, the full text is still used, with one slot left empty. kUnknown
// leaves the switch and gets the "checking" text, as does any value the switch does not handle.
QString SysTrayIconWidget::padLine(const TrayState& state, const TrayTexts& texts) {
    switch (state.pad) {
        case TrayState::Pad::kConnected:
            return state.padModel.isEmpty() && state.padSerial.isEmpty()
                       ? texts.padConnectedUnnamed
                       : texts.padConnected.arg(state.padModel, state.padSerial);
        case TrayState::Pad::kAbsent:
            return texts.padAbsent;
        case TrayState::Pad::kUnknown:
            break;
    }
    return texts.padUnknown;
}

// A running capture takes precedence over a held picture or rating. The result is empty when the
// pad is in neither use, and toolTipFor then leaves the line out. Origins are shortened by
// ElideMiddle, which keeps both ends of a long name.
QString SysTrayIconWidget::padUseLine(const TrayState& state, const TrayTexts& texts) {
    if (state.captureRunning)
        return state.captureOrigin.isEmpty()
                   ? texts.captureUnnamed
                   : texts.captureFor.arg(sitename::ElideMiddle(state.captureOrigin, kMaxOriginChars));
    // A page without an origin is a local program: named like a capture without a site.
    const QString site =
        state.holdOrigin.isEmpty() ? QStringLiteral("-") : sitename::ElideMiddle(state.holdOrigin, kMaxOriginChars);
    switch (state.hold) {
        case TrayState::Hold::kPicture:
            return texts.pictureFor.arg(site);
        case TrayState::Hold::kRating:
            return texts.ratingFor.arg(site);
        case TrayState::Hold::kNone:
            break;
    }
    return QString();
}

// The lines go in a fixed order: title, pad, pad use (if any), waiting questions, allowed-once
// sites, connected sites. The last line is always present. With one connected origin and nothing
// else going on, the tooltip has three lines: the title, the pad line and "Connected sites:
// <origin>".
QString SysTrayIconWidget::toolTipFor(const TrayState& state, const TrayTexts& texts) {
    QStringList lines{texts.toolTip, padLine(state, texts)};
    const QString padUse = padUseLine(state, texts);
    if (!padUse.isEmpty()) lines << padUse;
    const auto list = [](const QStringList& origins) {
        QStringList shown;
        for (const QString& origin : origins) shown << sitename::ElideMiddle(origin, kMaxOriginChars);
        return shown.join(QStringLiteral(", "));
    };
    if (!state.waiting.isEmpty()) lines << texts.waitingQuestions.arg(list(state.waiting));
    if (!state.allowedOnce.isEmpty()) lines << texts.allowedOnceSites.arg(list(state.allowedOnce));
    lines << (state.connected.isEmpty() ? texts.noConnectedSites : texts.connectedSites.arg(list(state.connected)));
    return lines.join(QLatin1Char('\n'));
}

QString SysTrayIconWidget::toolTip() const { return m_trayIcon->toolTip(); }

// Calling this again replaces the source but keeps the single timer. The timer is a child of this
// widget, so it is deleted with it. The immediate refreshState shows the state without waiting for
// the first poll.
void SysTrayIconWidget::setStateSource(std::function<TrayState()> source) {
    m_stateSource = std::move(source);
    if (m_stateTimer == nullptr) {
        m_stateTimer = new QTimer(this);
        m_stateTimer->setInterval(kStatePollMs);
        // GUI thread: the timer.
        connect(m_stateTimer, &QTimer::timeout, this, &SysTrayIconWidget::refreshState);
    }
    refreshState();
}

// Queued, so the caller need not be on the GUI thread. refreshState runs later on this object's
// thread, where the window and menus may be touched. Each call queues one more refresh.
void SysTrayIconWidget::stateMayHaveChanged() {
    QMetaObject::invokeMethod(this, &SysTrayIconWidget::refreshState, Qt::QueuedConnection);
}

// Does nothing until setStateSource has given a source. Each run reads the state once, then
// decides on polling and updates the window, the tooltip and the connected-sites submenu from that
// single snapshot.
void SysTrayIconWidget::refreshState() {
    if (!m_stateSource) return;
    const TrayState state = m_stateSource();
    // Read again while something goes on that can change without telling (a capture, a question,
    // "Allow once" running out, the pad's first status); an idle service wakes nobody.
    const bool live = state.pad == TrayState::Pad::kUnknown || state.captureRunning ||
                      state.hold != TrayState::Hold::kNone || !state.connected.isEmpty() || !state.waiting.isEmpty() ||
                      !state.allowedOnce.isEmpty() || m_window->isVisible();
    // start() on a running timer would restart its interval. Starting it only when it is inactive
    // keeps frequent calls from pushing the next poll further and further away.
    if (live && !m_stateTimer->isActive()) m_stateTimer->start();
    if (!live) m_stateTimer->stop();
    m_window->showState(state);
    const QString tip = toolTipFor(state, m_texts);
    // Only a changed tooltip is set and logged, so polling every kStatePollMs does not repeat the
    // same log line.
    if (tip != m_trayIcon->toolTip()) {
        m_trayIcon->setToolTip(tip);
        // Administrators read what the user saw in the log.
        QString line = tip;
        line.replace(QLatin1Char('\n'), QStringLiteral(" | "));
        KDLogI("tray: %s", line.toUtf8().constData());
    }
    // Rebuilt only when it changed: the menu may be open.
    if (state.connected == m_shownConnected && !m_connectedMenu->isEmpty()) return;
    m_shownConnected = state.connected;
    m_connectedMenu->clear();
    for (const QString& origin : state.connected)
        m_connectedMenu->addAction(sitename::ElideMiddle(origin, kMaxOriginChars))->setEnabled(false);
    if (state.connected.isEmpty()) m_connectedMenu->addAction(m_texts.noConnectedSites)->setEnabled(false);
}

// The remembered-sites menu and the window get the policy. A shared copy is kept so that
// updateToolTip can add the administrator-only line.
void SysTrayIconWidget::setOriginPolicy(const inkwise::OriginPolicy& policy) {
    m_sitesMenu->setOriginPolicy(policy);
    m_window->setOriginPolicy(policy);
    m_policy = std::make_shared<const inkwise::OriginPolicy>(policy);
    updateToolTip();
}

// Starts from the locale's base tooltip and adds one line when a policy is set and it is
// administrator-only. This runs when the context menu is about to show. The text it sets differs
// from the state tooltip, so the next refreshState sets and logs the state tooltip again.
void SysTrayIconWidget::updateToolTip() {
    const QString locale = QLocale::system().name();
    QString tip = textsForLocale(locale).toolTip;
    if (m_policy && m_policy->Settings().administratorOnly)
        tip += locale == QLatin1String(kChineseLocale)
                   ? QString::fromUtf8("\n仅管理员列出的网站可以使用签名板")
                   : QStringLiteral("\nOnly the sites your administrator lists can use the pad");
    m_trayIcon->setToolTip(tip);
}

// The widget itself stays hidden; the user sees only the tray icon, its menu and the service
// window. With any mode other than kShown, the icon, actions and menu are still built but the icon
// is not displayed.
void SysTrayIconWidget::initSysTrayIcon() {
    hide();
    m_trayIcon = new QSystemTrayIcon(this);
    const QString iconPath = serviceIconPath();
    std::printf("iconpath::%s", iconPath.toUtf8().constData());
    m_trayIcon->setIcon(QIcon(QPixmap(iconPath)));
    m_trayIcon->setToolTip(m_texts.toolTip);
    // GUI thread: a click (or double click, or middle click) on the icon opens the window; the
    // context menu has its own signal.
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Context is left out because that reason goes with the context menu set in createMenu.
        // Every other activation opens the service window.
        if (reason != QSystemTrayIcon::Context) showWindow();
    });
    createActions();
    createMenu();
    if (m_iconMode == IconMode::kShown) m_trayIcon->show();
}

// Its restart and exit buttons go to the same slots as the menu entries, so both paths stop the
// service in the same order.
void SysTrayIconWidget::initWindow() {
    m_window = new ServiceWindow(m_texts);
    // GUI thread: the window's buttons are the menu's actions.
    connect(m_window, &ServiceWindow::restartRequested, this, &SysTrayIconWidget::on_restartAction);
    connect(m_window, &ServiceWindow::exitRequested, this, &SysTrayIconWidget::on_exitAppAction);
}

// Without a source, refreshState returns at once, and the window is shown a default-constructed
// TrayState instead. The state is filled in before present(), so the window never appears with
// stale contents.
void SysTrayIconWidget::showWindow() {
    refreshState();
    if (!m_stateSource) m_window->showState(TrayState());
    m_window->present();
    KDLogI("service window shown");
}

void SysTrayIconWidget::ShowServiceMessage(const QString& text, bool warning) {
    // A warning stays until the user sees it; 0 would be taken as the platform's default.
    constexpr int kWarningMs = 24 * 60 * 60 * 1000;
    // Information messages last ten seconds.
    constexpr int kInfoMs = 10 * 1000;
    m_trayIcon->showMessage(QStringLiteral("Inkwise"), text,
                            warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                            warning ? kWarningMs : kInfoMs);
}

// The open, restart and exit actions are children of this widget. Restart and exit share their
// slots with the window's buttons.
void SysTrayIconWidget::createActions() {
    m_openAction = new QAction(m_texts.openWindow, this);
    connect(m_openAction, &QAction::triggered, this, &SysTrayIconWidget::showWindow);
    m_restartAction = new QAction(m_texts.restart, this);
    m_exitAction = new QAction(m_texts.exit, this);
    connect(m_restartAction, &QAction::triggered, this, &SysTrayIconWidget::on_restartAction);
    connect(m_exitAction, &QAction::triggered, this, &SysTrayIconWidget::on_exitAppAction);
}

// The menu reads, from top to bottom: open window, connected sites, remembered sites, restart,
// exit, with separators between. The connected-sites submenu starts with one disabled placeholder,
// so refreshState's isEmpty check sees entries from the start. The object name lets the submenu be
// found with findChild.
void SysTrayIconWidget::createMenu() {
    m_menu = new QMenu(this);
    m_menu->addAction(m_openAction);
    m_menu->addSeparator();
    m_connectedMenu = new QMenu(m_texts.connectedMenu, m_menu);
    m_connectedMenu->setObjectName(QStringLiteral("connectedSites"));
    m_connectedMenu->addAction(m_texts.noConnectedSites)->setEnabled(false);
    m_menu->addMenu(m_connectedMenu);
    m_sitesMenu = new RememberedSitesMenu(m_texts, m_menu);
    m_menu->addMenu(m_sitesMenu);
    m_menu->addSeparator();
    m_menu->addAction(m_restartAction);
    m_menu->addSeparator();
    m_menu->addAction(m_exitAction);
    connect(m_menu, &QMenu::aboutToShow, this, &SysTrayIconWidget::updateToolTip);
    m_trayIcon->setContextMenu(m_menu);
}

// GUI thread: the restart entry. The launch script starts the program again.
void SysTrayIconWidget::on_restartAction() {
    // The server thread is stopped and joined before the event loop is told to end. The exit code
    // is 0 on both paths; whether the program starts again depends only on whether the launch
    // script is still running.
    std::printf(">> restart_cb!\n");
    stopServer();
    QCoreApplication::exit(0);
}

// GUI thread: the exit entry. With the launch script gone, nothing starts the program again.
void SysTrayIconWidget::on_exitAppAction() {
    std::printf(">> exit!\n");
    // The launch script is killed first, so it cannot start the program again once this process
    // exits. Then the systemd unit is stopped, and only then the server.
    killLaunchScript();
    stopUserUnit();
    stopServer();
    QCoreApplication::exit(0);
}

void SysTrayIconWidget::closeEvent(QCloseEvent* event) {
    // Closing the widget only hides it (and the program never ends because a window closed).
    hide();
    event->ignore();
}

// Returns once the server thread has ended.
void SysTrayIconWidget::stopServer() {
    // A failure in CloseServer or WsJoin is printed, not rethrown, so the restart and exit slots
    // always reach QCoreApplication::exit.
    if (m_server == nullptr) return;
    try {
        m_server->CloseServer();
        m_server->WsJoin();
    } catch (const std::exception& e) {
        std::printf("stopping the server failed: %s\n", e.what());
    } catch (...) {
        std::printf("stopping the server failed\n");
    }
}

// Runs "killall -u USER -9 kdinkoraserver.sh": only this user's launch script, also when the service
// runs as root (other users' scripts keep theirs running). Without the script running there is
// nothing to kill.
void SysTrayIconWidget::killLaunchScript() {
    // Looks up the real uid. If that uid has no passwd entry, a line is printed and nothing is
    // run, so the script keeps running.
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || user->pw_name == nullptr) {
        std::printf("exit: the user name of uid %d is unknown: the launch script is left running\n",
                    static_cast<int>(getuid()));
        return;
    }
    // Copied because getpwuid's result may be overwritten by a later passwd lookup, and argv needs
    // a writable char*.
    std::string name = user->pw_name;
    // posix_spawnp takes char* const[], hence the const_casts. The list must end with nullptr.
    char* const argv[] = {const_cast<char*>(kKillProgram),
                          const_cast<char*>("-u"),
                          name.data(),
                          const_cast<char*>("-9"),
                          const_cast<char*>(kLaunchScriptName),
                          nullptr};
    runAndWait(argv);
}

// Runs "systemctl --user --no-block stop inkwise.service" when systemd started this process;
// without --no-block systemctl would wait for this very process to end.
void SysTrayIconWidget::stopUserUnit() {
    // systemd sets INVOCATION_ID for processes it runs as part of a unit. If it is unset or empty,
    // the process was not started that way and there is no unit to stop.
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation == nullptr || *invocation == '\0') return;
    char* const argv[] = {const_cast<char*>(kSystemctlProgram), const_cast<char*>("--user"),
                          const_cast<char*>("--no-block"),      const_cast<char*>("stop"),
                          const_cast<char*>(kUnitName),         nullptr};
    runAndWait(argv);
}

// posix_spawnp searches PATH when argv[0] has no slash. If the spawn fails, the function returns
// quietly. waitpid is retried on EINTR, so the call returns only after the child has ended and
// been reaped. The child's exit status is never read.
void SysTrayIconWidget::runAndWait(char* const argv[]) {
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
