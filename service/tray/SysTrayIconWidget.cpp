// SysTrayIconWidget: tray icon, locale texts, menu and the restart/exit actions.
#include "SysTrayIconWidget.h"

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
#include <spawn.h>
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
        return {QString::fromUtf8("5寸签批屏服务软件(服务运行中)"), QString::fromUtf8("重启服务"),
                QString::fromUtf8("退出")};
    return {QStringLiteral("5-inch Signature Screen Service V1.1.2 (service running)"),
            QStringLiteral("RestartService"), QStringLiteral("Exit")};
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

void SysTrayIconWidget::createActions() {
    TrayTexts texts = textsForLocale(QLocale::system().name());
    m_restartAction = new QAction(texts.restart, this);
    m_exitAction = new QAction(texts.exit, this);
    connect(m_restartAction, &QAction::triggered, this, &SysTrayIconWidget::on_restartAction);
    connect(m_exitAction, &QAction::triggered, this, &SysTrayIconWidget::on_exitAppAction);
}

void SysTrayIconWidget::createMenu() {
    m_menu = new QMenu(this);
    m_menu->addAction(m_restartAction);
    m_menu->addSeparator();
    m_menu->addAction(m_exitAction);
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

// Runs "killall -9 kdinkoraserver.sh" (fixed arguments, no shell) and waits for it. The result is
// ignored: without the script running there is nothing to kill.
void SysTrayIconWidget::killLaunchScript() {
    char* const argv[] = {const_cast<char*>(kKillProgram), const_cast<char*>("-9"),
                          const_cast<char*>(kLaunchScriptName), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, kKillProgram, nullptr, nullptr, argv, environ) != 0) return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
