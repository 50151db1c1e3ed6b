// RememberedSitesMenu: the tray's submenu of the sites the user allowed or denied, each removable.
#pragma once

#include "OriginPolicy.h"
#include "SysTrayIconWidget.h"

#include <QMenu>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <string>

// Lists the user's remembered answers ("Forget https://shop.example (allowed)", a long origin
// shortened in its middle); choosing one asks first (a non-modal confirmation naming the whole
// origin), then removes it from the user list (OriginPolicy::Forget), so the site is asked about
// again on its next connection (connections already open stay as they are). The administrator's entries are
// shown disabled: a user cannot change them. The list is read again each time the menu opens.
//
// Threads: GUI thread only.
class RememberedSitesMenu : public QMenu {
    Q_OBJECT

public:
    RememberedSitesMenu(const TrayTexts& texts, QWidget* parent = nullptr);

    void setOriginPolicy(const inkwise::OriginPolicy& policy);

    // Builds the entries from the lists (also done on every aboutToShow).
    void refresh();

    // The confirmation on screen (null when none). GUI thread.
    QMessageBox* confirmation() const { return m_confirmation; }

    // GUI thread: shows the non-modal confirmation of forgetting pattern (Cancel is the default
    // and Escape's button); confirmed runs on the GUI thread when the user confirms. The box
    // deletes itself when closed.
    static QMessageBox* askToForget(const TrayTexts& texts, const std::string& pattern,
                                    std::function<void()> confirmed);

private:
    // GUI thread: a "Forget" entry was chosen: asks.
    void confirmForget(const std::string& pattern);
    // GUI thread: the user confirmed.
    void forget(const std::string& pattern);

    TrayTexts m_texts;
    inkwise::OriginPolicy m_policy;        // GUI thread only
    QPointer<QMessageBox> m_confirmation;  // GUI thread only
};
