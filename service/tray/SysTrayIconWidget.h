// SysTrayIconWidget: the service's tray icon with its restart/exit menu.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QCloseEvent;
class QIcon;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class RememberedSitesMenu;
class ServiceWindow;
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
    // The consent question (ConsentDialog). The answers carry their Alt mnemonics.
    QString consentTitle;
    QString consentQuestion;    // what the site may do
    QString consentRemembered;  // what is remembered, and where to undo it
    QString allowOnce;
    QString alwaysAllow;
    QString deny;
    QString consentLookAlike;  // the site's name is shown in its "xn--" form
    QString denySite;          // the check box that widens Deny; %1 is a registrable domain
    // Forgetting a remembered site asks first; %1 is an origin.
    QString forgetTitle;
    QString forgetQuestion;
    QString forgetConfirm;
    QString cancel;
    // The tooltip's lines below toolTip: the pad (%1 model, %2 serial), the capture (%1 a site),
    // the connected sites (%1 the list); and the menu of connected sites.
    QString padConnected;
    QString padConnectedUnnamed;
    QString padAbsent;
    QString padUnknown;
    QString captureFor;
    QString captureUnnamed;
    QString pictureFor;  // %1: the site showing a picture on the pad
    QString ratingFor;   // %1: the site whose rating prompt is on the pad
    QString connectedSites;
    QString noConnectedSites;
    QString connectedMenu;
    // Questions waiting for an answer and sites "Allow once" still lets in (%1 the list): the
    // tooltip's and the window's lines.
    QString waitingQuestions;
    QString allowedOnceSites;
    // The service's window (ServiceWindow) and the menu entry that opens it.
    QString openWindow;
    QString windowTitle;
    QString windowHint;
    QString noCapture;
    QString rememberedAllowed;  // %1 an origin
    QString rememberedDenied;
    QString forgetButton;
    QString close;
};

// What the tray shows of the service.
struct TrayState {
    enum class Pad { kUnknown, kConnected, kAbsent } pad = Pad::kUnknown;
    QString padModel;
    QString padSerial;
    bool captureRunning = false;
    QString captureOrigin;    // empty: a page without an origin, or no capture
    QStringList connected;    // origins of the admitted pages
    QStringList waiting;      // origins whose consent question waits, the shown one first
    QStringList allowedOnce;  // origins "Allow once" still lets in
    // A page that holds the pad without a capture (empty origin: a page without one).
    enum class Hold { kNone, kPicture, kRating } hold = Hold::kNone;
    QString holdOrigin;
};

// The service's user interface besides the consent question (TrayConsentPrompt): the tray icon
// and the service's window (ServiceWindow). The widget itself is never shown; its tray icon
// carries a tooltip (the service, the pad, the capture, waiting questions, sites allowed once, the
// connected sites) and a context menu (the window, separator, connected sites, remembered sites,
// separator, restart, separator, exit); clicking the icon opens the window. Without a tray (none
// on the desktop, or IconMode::kHidden) the window is the way in: showWindow(). Restart and exit
// stop the WebSocket server and end the Qt event loop with 0; the launch script then starts the
// program again, unless exit killed that script first. Closing a window never ends the program:
// the constructor turns Qt's quit-on-last-window-closed off.
//
// Threads: GUI thread only (construction, slots, events).
class SysTrayIconWidget : public QWidget {
    Q_OBJECT

public:
    // server: the server both actions stop (the request dispatcher in the program); not owned, may
    // be null. It must outlive the widget.
    // kHidden: no tray icon (--no-tray); the window and the actions are there all the same.
    enum class IconMode { kShown, kHidden };
    explicit SysTrayIconWidget(WsServer* server, QWidget* parent = nullptr, IconMode icon = IconMode::kShown);
    ~SysTrayIconWidget() override;

    // The service's icon (logo.png beside the program or in the installation's data directory).
    static QIcon serviceIcon();
    static QString serviceIconPath();
    // The pad's line of the tooltip and the window.
    static QString padLine(const TrayState& state, const TrayTexts& texts);
    // The service's window; made with the widget, shown by showWindow().
    ServiceWindow* window() const { return m_window; }

    // The texts for a locale name: Chinese for exactly "zh_CN", English for every other name.
    static TrayTexts textsForLocale(const QString& localeName);

    // The lists the "remembered sites" entry shows and edits (the default paths until set).
    void setOriginPolicy(const inkwise::OriginPolicy& policy);
    // Where the tray reads the service's state (none: the tooltip is toolTip alone). GUI thread.
    // It is read every kStatePollMs while anything is going on (a page connected, a question, an
    // "Allow once" running, the window open, the pad's state not known yet) and not at all while
    // the service idles: then stateMayHaveChanged() starts the reading again.
    void setStateSource(std::function<TrayState()> source);
    // Any thread: a page came or went, or the pad was plugged or unplugged; the state is read on
    // the GUI thread soon after.
    void stateMayHaveChanged();
    // What uses the pad: the capture and its site, or a site's picture or rating prompt; empty: nothing.
    static QString padUseLine(const TrayState& state, const TrayTexts& texts);
    // The tooltip for state: toolTip, then a line for the pad, the capture and the sites.
    static QString toolTipFor(const TrayState& state, const TrayTexts& texts);
    QString toolTip() const;
    // Reads the state now and updates the tooltip and the menu of connected sites. GUI thread.
    void refreshState();
    static constexpr int kStatePollMs = 1000;
    // Longest origin shown in the tooltip and menus (longer ones are shortened in the middle).
    static constexpr int kMaxOriginChars = 60;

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
    // Shows the service's window with the current state (the tray icon, its menu, a second start).
    void showWindow();
    void on_restartAction();
    void on_exitAppAction();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void initSysTrayIcon();
    void initWindow();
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
    TrayTexts m_texts;
    std::function<TrayState()> m_stateSource;
    QTimer* m_stateTimer = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_menu = nullptr;
    QMenu* m_connectedMenu = nullptr;
    QStringList m_shownConnected;  // the sites m_connectedMenu lists
    RememberedSitesMenu* m_sitesMenu = nullptr;
    QAction* m_openAction = nullptr;
    QAction* m_restartAction = nullptr;
    QAction* m_exitAction = nullptr;
    std::shared_ptr<const inkwise::OriginPolicy> m_policy;  // the lists' setting, for the tooltip
    const IconMode m_iconMode;
    ServiceWindow* m_window = nullptr;  // a window of its own (no parent); deleted by the destructor
};
