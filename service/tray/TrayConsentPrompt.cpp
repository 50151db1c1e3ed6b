// TrayConsentPrompt: hand-over to the GUI thread, the queue, the time-outs.
#include "TrayConsentPrompt.h"

#include "ConsentDialog.h"

#include <QGuiApplication>
#include <QLocale>
#include <QTimer>

#include <algorithm>

TrayConsentPrompt::TrayConsentPrompt(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), m_timeout(timeout), m_texts(SysTrayIconWidget::textsForLocale(QLocale::system().name())) {
    updateCanAsk();
}

TrayConsentPrompt::~TrayConsentPrompt() {
    if (m_dialog) m_dialog->dismiss();
    // Every question gets exactly one answer.
    while (!m_questions.empty()) {
        Question question = std::move(m_questions.front());
        m_questions.pop_front();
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
    for (const Question& question : m_questions) origins.push_back(question.origin);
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
    auto same =
        std::find_if(m_questions.begin(), m_questions.end(), [&](const Question& q) { return q.origin == origin; });
    if (same != m_questions.end()) {
        same->done.push_back(std::move(done));
        return;
    }
    if (m_questions.size() >= kMaxQuestions) {
        done(inkwise::ConsentAnswer::kNoAnswer);
        return;
    }
    Question question;
    question.origin = origin;
    question.done.push_back(std::move(done));
    question.timer = new QTimer(this);
    question.timer->setSingleShot(true);
    // GUI thread: the question's time is up.
    connect(question.timer, &QTimer::timeout, this,
            [this, origin] { finish(origin, inkwise::ConsentAnswer::kNoAnswer); });
    question.timer->start(static_cast<int>(m_timeout.count()));
    m_questions.push_back(std::move(question));
    showNext();
}

void TrayConsentPrompt::finish(const std::string& origin, inkwise::ConsentAnswer answer) {
    auto it =
        std::find_if(m_questions.begin(), m_questions.end(), [&](const Question& q) { return q.origin == origin; });
    if (it == m_questions.end()) return;
    Question question = std::move(*it);
    m_questions.erase(it);
    question.timer->deleteLater();  // may be the sender of this call
    if (m_dialog && m_dialog->origin() == QString::fromStdString(origin)) {
        m_dialog->dismiss();
        m_dialog = nullptr;
    }
    for (auto& done : question.done) done(answer);
    showNext();
}

void TrayConsentPrompt::showNext() {
    if (m_dialog || m_questions.empty()) return;
    const std::string origin = m_questions.front().origin;
    // GUI thread: the person answered (or closed the window).
    m_dialog =
        new ConsentDialog(QString::fromStdString(origin), m_texts, [this, origin](inkwise::ConsentAnswer answer) {
            m_dialog = nullptr;
            finish(origin, answer);
        });
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}
