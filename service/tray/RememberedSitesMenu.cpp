// RememberedSitesMenu: building the entries from the lists, forgetting one.
#include "RememberedSitesMenu.h"

#include "SiteName.h"
#include "easylog.h"

#include <QAction>
#include <QMessageBox>
#include <QPushButton>

RememberedSitesMenu::RememberedSitesMenu(const TrayTexts& texts, QWidget* parent)
    : QMenu(texts.sites, parent), m_texts(texts) {
    // GUI thread: the menu opens; the lists may have changed since.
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
        const QString shown = sitename::ElideMiddle(origin, SysTrayIconWidget::kMaxOriginChars);
        QAction* action;
        if (entry.system) {
            action = addAction((entry.allow ? m_texts.systemAllowed : m_texts.systemDenied).arg(shown));
            action->setEnabled(false);
        } else {
            action = addAction((entry.allow ? m_texts.forgetAllowed : m_texts.forgetDenied).arg(shown));
            const std::string pattern = entry.pattern;
            // GUI thread: the entry was chosen.
            connect(action, &QAction::triggered, this, [this, pattern] { confirmForget(pattern); });
        }
        action->setData(origin);
    }
    if (entries.empty()) addAction(m_texts.noSites)->setEnabled(false);
}

void RememberedSitesMenu::confirmForget(const std::string& pattern) {
    if (m_confirmation) m_confirmation->close();  // one at a time: the latest choice counts
    m_confirmation = askToForget(m_texts, pattern, [this, pattern] { forget(pattern); });
}

QMessageBox* RememberedSitesMenu::askToForget(const TrayTexts& texts, const std::string& pattern,
                                              std::function<void()> confirmed) {
    const QString origin = QString::fromStdString(pattern);
    auto* box = new QMessageBox(QMessageBox::Question, texts.forgetTitle,
                                texts.forgetQuestion.arg(sitename::Breakable(origin)), QMessageBox::NoButton);
    box->setTextFormat(Qt::PlainText);  // the origin came from a web page
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    QPushButton* confirm = box->addButton(texts.forgetConfirm, QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(texts.cancel, QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // GUI thread: a button was pressed (or the box closed: no button, nothing forgotten).
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [confirm, confirmed = std::move(confirmed)](QAbstractButton* clicked) {
                         if (clicked == confirm) confirmed();
                     });
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

void RememberedSitesMenu::forget(const std::string& pattern) {
    std::string error;
    if (!m_policy.Forget(pattern, &error) && !error.empty()) {
        KDLogI("forgetting %s failed: %s", pattern.c_str(), error.c_str());
    }
    // Later: the triggering action is one of those refresh() deletes.
    QMetaObject::invokeMethod(this, &RememberedSitesMenu::refresh, Qt::QueuedConnection);
}
