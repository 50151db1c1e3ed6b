// SysTrayIconWidget: the service's tray icon with its restart/exit menu.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class QAction;
class QCloseEvent;
class QMenu;
class QSystemTrayIcon;
class RememberedSitesMenu;
class WsServer;

namespace inkwise {
class OriginPolicy;
}

// Texts of the tray, chosen by the name of the system locale.
struct TrayTexts {
    QString toolTip;
    QString restart;
    QString exit;
    // The menu of remembered sites (RememberedSitesMenu); %1 is an origin.
    QString sites;
    QString noSites;
    QString forgetAllowed;
    QString forgetDenied;
    QString systemAllowed;
    QString systemDenied;
    // The consent question (ConsentDialog); %1 is an origin.
    QString consentTitle;
    QString consentQuestion;
    QString allowOnce;
    QString alwaysAllow;
    QString deny;
};

// The only user interface of the service besides the consent question (TrayConsentPrompt). The
// widget itself is never shown; its tray icon carries a tooltip and a context menu (the remembered
// sites, separator, restart, separator, exit). Restart and exit stop the WebSocket server and end
// the Qt event loop with 0; the launch script then starts the program again, unless exit killed
// that script first.
//
// Threads: GUI thread only (construction, slots, events).
class SysTrayIconWidget : public QWidget {
    Q_OBJECT

public:
    // server: the server both actions stop (the request dispatcher in the program); not owned, may
    // be null. It must outlive the widget.
    explicit SysTrayIconWidget(WsServer* server, QWidget* parent = nullptr);

    // The texts for a locale name: Chinese for exactly "zh_CN", English for every other name.
    static TrayTexts textsForLocale(const QString& localeName);

    // The lists the "remembered sites" entry shows and edits (the default paths until set).
    void setOriginPolicy(const inkwise::OriginPolicy& policy);
    // Shows text as a balloon message of the tray icon (a warning stays until clicked). GUI thread.
    void ShowServiceMessage(const QString& text, bool warning);

    // Name of the launch script the exit action kills, and the command that kills it.
    static constexpr const char* kLaunchScriptName = "kdinkoraserver.sh";
    static constexpr const char* kKillProgram = "killall";
    // Under the systemd user unit (systemd sets INVOCATION_ID) the exit action stops the unit
    // instead, which would otherwise start the program again.
    static constexpr const char* kSystemctlProgram = "systemctl";
    static constexpr const char* kUnitName = "inkwise.service";

public slots:
    void on_restartAction();
    void on_exitAppAction();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void initSysTrayIcon();
    void createActions();
    void createMenu();
    void stopServer();
    // The tooltip, with a line when the administrator lets only the listed sites in.
    void updateToolTip();
    static void killLaunchScript();
    static void stopUserUnit();
    // Runs argv (fixed arguments, no shell) and waits for it; the result is ignored.
    static void runAndWait(char* const argv[]);

    WsServer* m_server;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_menu = nullptr;
    RememberedSitesMenu* m_sitesMenu = nullptr;
    QAction* m_restartAction = nullptr;
    QAction* m_exitAction = nullptr;
    std::shared_ptr<const inkwise::OriginPolicy> m_policy;  // the lists' setting, for the tooltip
};
