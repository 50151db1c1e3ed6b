// SysTrayIconWidget: tray icon, locale texts, menu and the restart/exit actions.
#include "SysTrayIconWidget.h"

#include "OriginPolicy.h"
#include "RememberedSitesMenu.h"
#include "WsServer.h"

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

#include <cerrno>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <sys/wait.h>

extern char** environ;

namespace {
// The only locale name that gets the Chinese texts.
const char* const kChineseLocale = "zh_CN";
// The icon: next to the program (the build tree), else in the installation's data directory
// (<prefix>/share/inkwise beside <prefix>/bin).
const char* const kIconFileName = "/logo.png";
const char* const kInstalledIconDir = "/../share/inkwise";
}  // namespace

SysTrayIconWidget::SysTrayIconWidget(WsServer* server, QWidget* parent)
    : QWidget(parent), m_server(server) {
    initSysTrayIcon();
}

TrayTexts SysTrayIconWidget::textsForLocale(const QString& localeName) {
    if (localeName == QLatin1String(kChineseLocale))
        return {QString::fromUtf8("5寸签批屏服务软件(服务运行中)"),
                QString::fromUtf8("重启服务"),
                QString::fromUtf8("退出"),
                QString::fromUtf8("已记住的网站"),
                QString::fromUtf8("没有已记住的网站"),
                QString::fromUtf8("忘记 %1（已允许）"),
                QString::fromUtf8("忘记 %1（已拒绝）"),
                QString::fromUtf8("%1（管理员允许）"),
                QString::fromUtf8("%1（管理员拒绝）"),
                QString::fromUtf8("签名板访问"),
                QString::fromUtf8("%1 想使用您的签名板"),
                QString::fromUtf8("仅允许这一次"),
                QString::fromUtf8("始终允许"),
                QString::fromUtf8("拒绝")};
    return {QStringLiteral("5-inch Signature Screen Service V1.1.2 (service running)"),
            QStringLiteral("RestartService"),
            QStringLiteral("Exit"),
            QStringLiteral("Remembered sites"),
            QStringLiteral("No remembered sites"),
            QStringLiteral("Forget %1 (allowed)"),
            QStringLiteral("Forget %1 (denied)"),
            QStringLiteral("%1 (allowed by the administrator)"),
            QStringLiteral("%1 (denied by the administrator)"),
            QStringLiteral("Signature pad access"),
            QStringLiteral("%1 wants to use your signature pad"),
            QStringLiteral("Allow once"),
            QStringLiteral("Always allow"),
            QStringLiteral("Deny")};
}

void SysTrayIconWidget::setOriginPolicy(const inkwise::OriginPolicy& policy) {
    m_sitesMenu->setOriginPolicy(policy);
    m_policy = std::make_shared<const inkwise::OriginPolicy>(policy);
    updateToolTip();
}

void SysTrayIconWidget::updateToolTip() {
    const QString locale = QLocale::system().name();
    QString tip = textsForLocale(locale).toolTip;
    if (m_policy && m_policy->Settings().administratorOnly)
        tip += locale == QLatin1String(kChineseLocale)
                   ? QString::fromUtf8("\n仅管理员列出的网站可以使用签名板")
                   : QStringLiteral("\nOnly the sites your administrator lists can use the pad");
    m_trayIcon->setToolTip(tip);
}

void SysTrayIconWidget::initSysTrayIcon() {
    hide();
    m_trayIcon = new QSystemTrayIcon(this);
    const QString programDir = QCoreApplication::applicationDirPath();
    QString iconPath = programDir + QLatin1String(kIconFileName);
    if (!QFileInfo::exists(iconPath))
        iconPath = QDir::cleanPath(programDir + QLatin1String(kInstalledIconDir) + QLatin1String(kIconFileName));
    std::printf("iconpath::%s", iconPath.toUtf8().constData());
    // A missing or unreadable file gives a null pixmap, hence an empty icon.
    m_trayIcon->setIcon(QIcon(QPixmap(iconPath)));
    m_trayIcon->setToolTip(textsForLocale(QLocale::system().name()).toolTip);
    // Clicking the icon does nothing: the context menu is the only way to act.
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason) {});
    createActions();
    createMenu();
    m_trayIcon->show();
}

void SysTrayIconWidget::ShowServiceMessage(const QString& text, bool warning) {
    // A warning stays until the user sees it; 0 would be taken as the platform's default.
    constexpr int kWarningMs = 24 * 60 * 60 * 1000;
    constexpr int kInfoMs = 10 * 1000;
    m_trayIcon->showMessage(QStringLiteral("Inkwise"), text,
                            warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                            warning ? kWarningMs : kInfoMs);
}

void SysTrayIconWidget::createActions() {
    TrayTexts texts = textsForLocale(QLocale::system().name());
    m_restartAction = new QAction(texts.restart, this);
    m_exitAction = new QAction(texts.exit, this);
    connect(m_restartAction, &QAction::triggered, this, &SysTrayIconWidget::on_restartAction);
    connect(m_exitAction, &QAction::triggered, this, &SysTrayIconWidget::on_exitAppAction);
}

void SysTrayIconWidget::createMenu() {
    m_menu = new QMenu(this);
    m_sitesMenu = new RememberedSitesMenu(textsForLocale(QLocale::system().name()), m_menu);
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
    std::printf(">> restart_cb!\n");
    stopServer();
    QCoreApplication::exit(0);
}

// GUI thread: the exit entry. With the launch script gone, nothing starts the program again.
void SysTrayIconWidget::on_exitAppAction() {
    std::printf(">> exit!\n");
    killLaunchScript();
    stopUserUnit();
    stopServer();
    QCoreApplication::exit(0);
}

void SysTrayIconWidget::closeEvent(QCloseEvent* event) {
    // Closing the widget never ends the program.
    QApplication::setQuitOnLastWindowClosed(true);
    hide();
    event->ignore();
}

// Returns once the server thread has ended.
void SysTrayIconWidget::stopServer() {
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
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || user->pw_name == nullptr) {
        std::printf("exit: the user name of uid %d is unknown: the launch script is left running\n",
                    static_cast<int>(getuid()));
        return;
    }
    std::string name = user->pw_name;
    char* const argv[] = {const_cast<char*>(kKillProgram), const_cast<char*>("-u"), name.data(),
                          const_cast<char*>("-9"), const_cast<char*>(kLaunchScriptName), nullptr};
    runAndWait(argv);
}

// Runs "systemctl --user --no-block stop inkwise.service" when systemd started this process;
// without --no-block systemctl would wait for this very process to end.
void SysTrayIconWidget::stopUserUnit() {
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation == nullptr || *invocation == '\0') return;
    char* const argv[] = {const_cast<char*>(kSystemctlProgram), const_cast<char*>("--user"),
                          const_cast<char*>("--no-block"), const_cast<char*>("stop"),
                          const_cast<char*>(kUnitName), nullptr};
    runAndWait(argv);
}

void SysTrayIconWidget::runAndWait(char* const argv[]) {
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
