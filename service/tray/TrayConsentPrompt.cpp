// TrayConsentPrompt: hand-over to the GUI thread, the queue, the time-outs.
#include "TrayConsentPrompt.h"

#include "ConsentDialog.h"

#include <QGuiApplication>
#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <optional>

TrayConsentPrompt::TrayConsentPrompt(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), m_timeout(timeout), m_texts(SysTrayIconWidget::textsForLocale(QLocale::system().name())) {
    updateCanAsk();
}

TrayConsentPrompt::~TrayConsentPrompt() {
    if (m_dialog) m_dialog->dismiss();
    // Every question gets exactly one answer.
    while (!m_questions.empty()) {
        Question question = std::move(m_questions.begin()->second);
        m_questions.erase(m_questions.begin());
        for (auto& done : question.done) done(inkwise::ConsentAnswer::kNoAnswer);
    }
}

// GUI thread (constructor). The question is a window of its own: it needs a display, not a tray.
void TrayConsentPrompt::updateCanAsk() { m_canAsk = PlatformCanAsk(QGuiApplication::platformName()); }

bool TrayConsentPrompt::PlatformCanAsk(const QString& platformName) {
    return platformName != QLatin1String("offscreen") && platformName != QLatin1String("minimal") &&
           !platformName.isEmpty();
}

std::vector<std::string> TrayConsentPrompt::waitingOrigins() const {
    std::vector<std::string> origins;
    const std::optional<std::string>& shown = m_queue.Shown();
    if (shown) origins.push_back(*shown);
    for (const auto& [origin, question] : m_questions)
        if (!shown || origin != *shown) origins.push_back(origin);
    return origins;
}

bool TrayConsentPrompt::CanAsk() const { return m_canAsk; }

void TrayConsentPrompt::Ask(const std::string& origin, std::function<void(inkwise::ConsentAnswer)> done) {
    // GUI thread: the question arrives.
    QMetaObject::invokeMethod(
        this, [this, origin, done = std::move(done)]() mutable { enqueue(origin, std::move(done)); },
        Qt::QueuedConnection);
}

void TrayConsentPrompt::Withdraw(const std::string& origin) {
    // GUI thread: after every Ask() this thread made before (one queue).
    QMetaObject::invokeMethod(
        this, [this, origin] { finish(origin, inkwise::ConsentAnswer::kNoAnswer); }, Qt::QueuedConnection);
}

void TrayConsentPrompt::enqueue(const std::string& origin, std::function<void(inkwise::ConsentAnswer)> done) {
    const inkwise::ConsentQueue::AddResult added = m_queue.Add(origin, std::chrono::steady_clock::now());
    switch (added.added) {
        case inkwise::ConsentQueue::Added::kJoined:
            m_questions[origin].done.push_back(std::move(done));
            return;
        case inkwise::ConsentQueue::Added::kTooMany:
            return done(inkwise::ConsentAnswer::kTooMany);
        case inkwise::ConsentQueue::Added::kHeldBack:
            return done(inkwise::ConsentAnswer::kHeldBack);
        case inkwise::ConsentQueue::Added::kNew:
            break;
    }
    Question& question = m_questions[origin];
    question.done.push_back(std::move(done));
    question.timer = new QTimer(this);
    question.timer->setSingleShot(true);
    // GUI thread: the question's time is up.
    connect(question.timer, &QTimer::timeout, this,
            [this, origin] { finish(origin, inkwise::ConsentAnswer::kNoAnswer); });
    question.timer->start(static_cast<int>(m_timeout.count()));
    // A question that made room for this one ends (it was waiting, not shown).
    if (!added.displaced.empty()) deliver(added.displaced, inkwise::ConsentAnswer::kTooMany);
    showNext();
}

void TrayConsentPrompt::deliver(const std::string& origin, inkwise::ConsentAnswer answer) {
    auto it = m_questions.find(origin);
    if (it == m_questions.end()) return;
    Question question = std::move(it->second);
    m_questions.erase(it);
    if (question.timer != nullptr) question.timer->deleteLater();  // may be the sender of this call
    if (m_dialog && m_dialog->origin() == QString::fromStdString(origin)) {
        m_dialog->dismiss();
        m_dialog = nullptr;
    }
    for (auto& done : question.done) done(answer);
}

void TrayConsentPrompt::finish(const std::string& origin, inkwise::ConsentAnswer answer) {
    if (!m_queue.Contains(origin)) return;
    const auto others = m_queue.Finish(origin, answer, std::chrono::steady_clock::now());
    deliver(origin, answer);
    for (const auto& [other, otherAnswer] : others) deliver(other, otherAnswer);
    showNext();
}

void TrayConsentPrompt::showNext() {
    if (m_dialog) return;
    const std::optional<std::string> next = m_queue.ShowNext();
    if (!next) return;
    const std::string& origin = *next;
    // GUI thread: the person answered (or closed the window).
    m_dialog =
        new ConsentDialog(QString::fromStdString(origin), m_texts, [this, origin](inkwise::ConsentAnswer answer) {
            m_dialog = nullptr;
            finish(origin, answer);
        });
    // Shown without taking the keyboard from the window the signer types in (ConsentDialog).
    m_dialog->show();
    m_dialog->raise();
}
