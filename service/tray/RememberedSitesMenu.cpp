// RememberedSitesMenu: building the entries from the lists, forgetting one.
#include "RememberedSitesMenu.h"

#include "easylog.h"

#include <QAction>

RememberedSitesMenu::RememberedSitesMenu(const TrayTexts& texts, QWidget* parent)
    : QMenu(texts.sites, parent), m_texts(texts) {
    connect(this, &QMenu::aboutToShow, this, &RememberedSitesMenu::refresh);
    refresh();
}

void RememberedSitesMenu::setOriginPolicy(const inkwise::OriginPolicy& policy) {
    m_policy = policy;
    refresh();
}

void RememberedSitesMenu::refresh() {
    clear();
    std::vector<std::string> problems;
    const auto entries = m_policy.List(&problems);
    for (const auto& problem : problems) KDLogI("origin list: %s", problem.c_str());
    for (const auto& entry : entries) {
        const QString origin = QString::fromStdString(entry.pattern);
        QAction* action;
        if (entry.system) {
            action = addAction((entry.allow ? m_texts.systemAllowed : m_texts.systemDenied).arg(origin));
            action->setEnabled(false);
        } else {
            action = addAction((entry.allow ? m_texts.forgetAllowed : m_texts.forgetDenied).arg(origin));
            const std::string pattern = entry.pattern;
            connect(action, &QAction::triggered, this, [this, pattern] { forget(pattern); });
        }
        action->setData(origin);
    }
    if (entries.empty()) addAction(m_texts.noSites)->setEnabled(false);
}

void RememberedSitesMenu::forget(const std::string& pattern) {
    std::string error;
    if (!m_policy.Forget(pattern, &error) && !error.empty()) {
        KDLogI("forgetting %s failed: %s", pattern.c_str(), error.c_str());
    }
    // Later: the triggering action is one of those refresh() deletes.
    QMetaObject::invokeMethod(this, &RememberedSitesMenu::refresh, Qt::QueuedConnection);
}
