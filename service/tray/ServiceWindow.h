// ServiceWindow: the service's own window (status and settings), reachable with or without a tray.
#pragma once

#include "OriginPolicy.h"
#include "SysTrayIconWidget.h"

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

class QCloseEvent;
class QLabel;
class QListWidget;
class QMessageBox;
class QPushButton;

// What the tray's menu and tooltip offer, in a window: the pad, the capture and its site, the
// questions waiting for an answer, the sites allowed once, the connected sites, the remembered
// sites with Forget (asking first, as the tray's menu does), Restart and Exit. It opens from the
// tray icon, the tray's menu and when the program is started again on the same desktop (the
// applications menu). Closing it (the window's close button, Close, Escape) only hides it: the
// service runs on.
//
// Widgets carry object names for tests and accessibility: "pad", "capture", "waiting",
// "allowedOnce", "connected", "remembered", "forget", "restart", "exit", "close".
//
// Threads: GUI thread only.
class ServiceWindow : public QWidget {
    Q_OBJECT

public:
    explicit ServiceWindow(const TrayTexts& texts, QWidget* parent = nullptr);

    // The lists the remembered sites come from and Forget edits.
    void setOriginPolicy(const inkwise::OriginPolicy& policy);
    // Shows state (cheap when nothing changed); reads the remembered sites again.
    void showState(const TrayState& state);
    // Shows the window (again), on top, and asks the desktop to give it the focus.
    void present();

    // The confirmation of Forget on screen (null when none).
    QMessageBox* confirmation() const { return m_confirmation; }

signals:
    void restartRequested();
    void exitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Rebuilds the remembered sites' list when the lists changed (keeps the selection).
    void refreshRemembered();
    // The Forget button: asks about the selected site.
    void forgetSelected();
    static void setLines(QListWidget* list, const QStringList& lines, const QString& empty);

    const TrayTexts m_texts;
    inkwise::OriginPolicy m_policy;
    QLabel* m_pad;
    QLabel* m_capture;
    QLabel* m_waiting;
    QLabel* m_allowedOnce;
    QListWidget* m_connected;
    QListWidget* m_remembered;
    QPushButton* m_forget;
    std::vector<inkwise::OriginEntry> m_shownEntries;  // what m_remembered lists, in its order
    QPointer<QMessageBox> m_confirmation;
};
