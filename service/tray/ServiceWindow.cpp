// ServiceWindow: layout, showing the state, the remembered sites and Forget.
#include "ServiceWindow.h"

#include "RememberedSitesMenu.h"
#include "SiteName.h"
#include "easylog.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <utility>

namespace {

// A status line for the window, empty until showState fills it. Plain text with word wrap, so a
// long origin breaks across lines instead of widening the window.
QLabel* NewLine(const QString& name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);  // origins come from web pages
    label->setWordWrap(true);
    return label;
}

// Rows too wide for the list are shortened in their middle, so both the start and the end of an
// origin stay visible.
QListWidget* NewList(const QString& name, QWidget* parent) {
    auto* list = new QListWidget(parent);
    list->setObjectName(name);
    list->setTextElideMode(Qt::ElideMiddle);
    return list;
}

QString Origins(const QStringList& origins) {
    QStringList shown;
    for (const QString& origin : origins) shown << sitename::ElideMiddle(origin, SysTrayIconWidget::kMaxOriginChars);
    return shown.join(QStringLiteral(", "));
}

// Compares in order and only the fields the remembered list shows or checks. The same entries in
// another order count as a change and cause a rebuild.
bool SameEntries(const std::vector<inkwise::OriginEntry>& a, const std::vector<inkwise::OriginEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].pattern != b[i].pattern || a[i].allow != b[i].allow || a[i].system != b[i].system) return false;
    return true;
}

}  // namespace

ServiceWindow::ServiceWindow(const TrayTexts& texts, QWidget* parent) : QWidget(parent, Qt::Window), m_texts(texts) {
    setObjectName(QStringLiteral("serviceWindow"));
    setWindowTitle(m_texts.windowTitle);
    setWindowIcon(SysTrayIconWidget::serviceIcon());

    auto* layout = new QVBoxLayout(this);
    m_pad = NewLine(QStringLiteral("pad"), this);
    m_capture = NewLine(QStringLiteral("capture"), this);
    m_waiting = NewLine(QStringLiteral("waiting"), this);
    m_allowedOnce = NewLine(QStringLiteral("allowedOnce"), this);
    for (QLabel* line : {m_pad, m_capture, m_waiting, m_allowedOnce}) layout->addWidget(line);
    // Hidden until showState finds origins for them.
    m_waiting->hide();
    m_allowedOnce->hide();

    auto* connectedBox = new QGroupBox(m_texts.connectedMenu, this);
    auto* connectedLayout = new QVBoxLayout(connectedBox);
    m_connected = NewList(QStringLiteral("connected"), connectedBox);
    // For reading only: nothing can be selected, and Tab skips the list.
    m_connected->setSelectionMode(QAbstractItemView::NoSelection);
    m_connected->setFocusPolicy(Qt::NoFocus);
    connectedLayout->addWidget(m_connected);
    layout->addWidget(connectedBox);

    auto* rememberedBox = new QGroupBox(m_texts.sites, this);
    auto* rememberedLayout = new QVBoxLayout(rememberedBox);
    m_remembered = NewList(QStringLiteral("remembered"), rememberedBox);
    rememberedLayout->addWidget(m_remembered);
    m_forget = new QPushButton(m_texts.forgetButton, rememberedBox);
    m_forget->setObjectName(QStringLiteral("forget"));
    // Enabled only while a row of the user's own entries is current (see the handler below).
    m_forget->setEnabled(false);
    rememberedLayout->addWidget(m_forget, 0, Qt::AlignLeft);
    layout->addWidget(rememberedBox);
    // GUI thread: the selection changed; only the user's own entries can be forgotten.
    connect(m_remembered, &QListWidget::currentRowChanged, this, [this](int row) {
        // The row is -1 after a clear. The "no sites" placeholder is row 0 while m_shownEntries is
        // empty, so it never enables Forget.
        m_forget->setEnabled(row >= 0 && row < static_cast<int>(m_shownEntries.size()) &&
                             !m_shownEntries[static_cast<size_t>(row)].system);
    });
    connect(m_forget, &QPushButton::clicked, this, &ServiceWindow::forgetSelected);

    auto* buttons = new QHBoxLayout;
    auto* restart = new QPushButton(m_texts.restart, this);
    restart->setObjectName(QStringLiteral("restart"));
    auto* exit = new QPushButton(m_texts.exit, this);
    exit->setObjectName(QStringLiteral("exit"));
    auto* close = new QPushButton(m_texts.close, this);
    close->setObjectName(QStringLiteral("close"));
    buttons->addWidget(restart);
    buttons->addWidget(exit);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    auto* hint = new QLabel(m_texts.windowHint, this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    // GUI thread: the buttons. Restart and Exit are the tray menu's actions (SysTrayIconWidget).
    connect(restart, &QPushButton::clicked, this, &ServiceWindow::restartRequested);
    connect(exit, &QPushButton::clicked, this, &ServiceWindow::exitRequested);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);

    // Room for an origin of kMaxOriginChars plus 10 average characters of text around it.
    setMinimumWidth(fontMetrics().averageCharWidth() * (SysTrayIconWidget::kMaxOriginChars + 10));
    // Fills every line, and the remembered list from the default m_policy, so the window is never
    // blank before the first real state arrives.
    showState(TrayState());
}

void ServiceWindow::setOriginPolicy(const inkwise::OriginPolicy& policy) {
    m_policy = policy;
    // The cleared list has a count of 0, so refreshRemembered rebuilds it even when the new policy
    // lists the same entries.
    m_shownEntries.clear();
    m_remembered->clear();
    refreshRemembered();
}

void ServiceWindow::showState(const TrayState& state) {
    m_pad->setText(SysTrayIconWidget::padLine(state, m_texts));
    const QString padUse = SysTrayIconWidget::padUseLine(state, m_texts);
    m_capture->setText(padUse.isEmpty() ? m_texts.noCapture : padUse);
    m_waiting->setText(m_texts.waitingQuestions.arg(Origins(state.waiting)));
    m_waiting->setVisible(!state.waiting.isEmpty());
    m_allowedOnce->setText(m_texts.allowedOnceSites.arg(Origins(state.allowedOnce)));
    m_allowedOnce->setVisible(!state.allowedOnce.isEmpty());
    QStringList connected;
    for (const QString& origin : state.connected)
        connected << sitename::ElideMiddle(origin, SysTrayIconWidget::kMaxOriginChars);
    setLines(m_connected, connected, m_texts.noConnectedSites);
    refreshRemembered();
}

// An empty lines list becomes one row holding empty. When the texts already shown are the wanted
// ones, the list is left alone, so an unchanged state keeps its scroll position.
void ServiceWindow::setLines(QListWidget* list, const QStringList& lines, const QString& empty) {
    const QStringList wanted = lines.isEmpty() ? QStringList{empty} : lines;
    QStringList shown;
    for (int i = 0; i < list->count(); ++i) shown << list->item(i)->text();
    if (shown == wanted) return;
    list->clear();
    list->addItems(wanted);
}

void ServiceWindow::refreshRemembered() {
    std::vector<std::string> problems;
    std::vector<inkwise::OriginEntry> entries = m_policy.List(&problems);
    // The count check forces a rebuild after setOriginPolicy cleared the list. The placeholder row
    // makes the count 1, so an unchanged empty list is skipped too. Problems are logged only on a
    // rebuild, not on every showState.
    if (SameEntries(entries, m_shownEntries) && m_remembered->count() > 0) return;
    for (const auto& problem : problems) KDLogI("origin list: %s", problem.c_str());
    // Read before clear(), which drops the current row.
    const int row = m_remembered->currentRow();
    m_shownEntries = std::move(entries);
    m_remembered->clear();
    for (const inkwise::OriginEntry& entry : m_shownEntries) {
        const QString origin =
            sitename::ElideMiddle(QString::fromStdString(entry.pattern), SysTrayIconWidget::kMaxOriginChars);
        const QString& text = entry.system ? (entry.allow ? m_texts.systemAllowed : m_texts.systemDenied)
                                           : (entry.allow ? m_texts.rememberedAllowed : m_texts.rememberedDenied);
        auto* item = new QListWidgetItem(text.arg(origin), m_remembered);
        // The full pattern, since the row's text may be shortened.
        item->setData(Qt::UserRole, QString::fromStdString(entry.pattern));
        item->setToolTip(QString::fromStdString(entry.pattern));
    }
    if (m_shownEntries.empty()) {
        auto* item = new QListWidgetItem(m_texts.noSites, m_remembered);
        // The placeholder cannot be selected. Forget is disabled here because no valid row will
        // become current to do it.
        item->setFlags(Qt::NoItemFlags);
        m_forget->setEnabled(false);
        return;
    }
    // A row stays chosen, so that Forget (Alt+F) acts at once from the keyboard.
    m_remembered->setCurrentRow(qBound(0, row, static_cast<int>(m_shownEntries.size()) - 1));
}

void ServiceWindow::forgetSelected() {
    const int row = m_remembered->currentRow();
    // The current row may be the placeholder or may lie outside the entries, so it is checked
    // before indexing.
    if (row < 0 || row >= static_cast<int>(m_shownEntries.size())) return;
    // A copy, because refreshRemembered replaces m_shownEntries.
    const inkwise::OriginEntry entry = m_shownEntries[static_cast<size_t>(row)];
    // The administrator's entries are never offered for removal, even if the button was somehow
    // enabled.
    if (entry.system) return;
    if (m_confirmation) m_confirmation->close();  // one at a time: the latest choice counts
    const std::string pattern = entry.pattern;
    // GUI thread: the user confirmed.
    m_confirmation = RememberedSitesMenu::askToForget(m_texts, pattern, [this, pattern] {
        std::string error;
        // A failure that comes with no error text is not logged.
        if (!m_policy.Forget(pattern, &error) && !error.empty())
            KDLogI("forgetting %s failed: %s", pattern.c_str(), error.c_str());
        // Rebuilds only if the lists really changed.
        refreshRemembered();
    });
}

void ServiceWindow::present() {
    // Without clearing the minimized state, show() would leave the window minimized.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    // Only a request: the desktop may keep the focus elsewhere.
    activateWindow();
}

void ServiceWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides it: the service runs on (and the program never ends because a window
    // closed).
    hide();
    // Ignoring the event keeps the widget alive, so present() shows this same window again with
    // its current state.
    event->ignore();
}
