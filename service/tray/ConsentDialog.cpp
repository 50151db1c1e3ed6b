// ConsentDialog: layout and the once-only answer.
#include "ConsentDialog.h"

#include "SiteName.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Preferred width of the texts, in average characters, when the screen leaves room.
constexpr int kPreferredChars = 60;

// A label for text from a web page: never markup, wraps anywhere.
QLabel* PlainLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QLatin1String(name));
    return label;
}
}  // namespace

ConsentDialog::ConsentDialog(const QString& origin, const TrayTexts& texts,
                             std::function<void(inkwise::ConsentAnswer)> handler, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), m_origin(origin), m_handler(std::move(handler)) {
    setWindowTitle(texts.consentTitle);
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);

    const QString site = sitename::RegistrableDomain(origin);
    auto* siteLabel = PlainLabel(sitename::Breakable(site), "site", this);
    QFont large = siteLabel->font();
    large.setPointSizeF(large.pointSizeF() * 1.5);
    large.setBold(true);
    siteLabel->setFont(large);
    auto* originLabel = PlainLabel(sitename::Breakable(origin), "origin", this);
    QFont small = originLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    originLabel->setFont(small);
    auto* question = PlainLabel(texts.consentQuestion, "question", this);
    auto* remembered = PlainLabel(texts.consentRemembered, "remembered", this);

    m_allowOnce = addAnswerButton(texts.allowOnce, inkwise::ConsentAnswer::kAllowOnce);
    m_alwaysAllow = addAnswerButton(texts.alwaysAllow, inkwise::ConsentAnswer::kAlwaysAllow);
    m_deny = addAnswerButton(texts.deny, inkwise::ConsentAnswer::kDeny);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_allowOnce);
    buttons->addWidget(m_alwaysAllow);
    buttons->addWidget(m_deny);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(siteLabel);
    layout->addWidget(originLabel);
    layout->addSpacing(fontMetrics().height() / 2);
    layout->addWidget(question);
    layout->addWidget(remembered);
    layout->addLayout(buttons);
    // Enter must not allow by accident: no button is the default, and Deny has the focus.
    for (QPushButton* b : {m_allowOnce, m_alwaysAllow, m_deny}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    m_deny->setFocus(Qt::OtherFocusReason);
    fitScreen();
}

// The texts wrap at the preferred width, or at 90 % of the screen when that is narrower.
void ConsentDialog::fitScreen() {
    QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    const int preferred = fontMetrics().averageCharWidth() * kPreferredChars;
    int limit = preferred;
    if (screen != nullptr) {
        const int screenLimit = static_cast<int>(screen->availableGeometry().width() * kMaxScreenShare);
        setMaximumWidth(screenLimit);
        limit = std::min(preferred, screenLimit);
    }
    const QMargins margins = layout()->contentsMargins();
    for (QLabel* label : findChildren<QLabel*>()) label->setMaximumWidth(limit - margins.left() - margins.right());
    adjustSize();
}

void ConsentDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    m_deny->setFocus(Qt::OtherFocusReason);
}

QPushButton* ConsentDialog::addAnswerButton(const QString& text, inkwise::ConsentAnswer answer) {
    auto* button = new QPushButton(text, this);
    // GUI thread: a click, or the button's Alt mnemonic.
    connect(button, &QPushButton::clicked, this, [this, answer] { this->answer(answer); });
    return button;
}

QPushButton* ConsentDialog::button(inkwise::ConsentAnswer answer) const {
    switch (answer) {
        case inkwise::ConsentAnswer::kAllowOnce:
            return m_allowOnce;
        case inkwise::ConsentAnswer::kAlwaysAllow:
            return m_alwaysAllow;
        case inkwise::ConsentAnswer::kDeny:
            return m_deny;
        case inkwise::ConsentAnswer::kNoAnswer:
            break;
    }
    return nullptr;
}

void ConsentDialog::answer(inkwise::ConsentAnswer answer) {
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    close();
    if (handler) handler(answer);
}

void ConsentDialog::dismiss() {
    m_handler = nullptr;
    close();
}

void ConsentDialog::reject() { answer(inkwise::ConsentAnswer::kDeny); }

void ConsentDialog::closeEvent(QCloseEvent* event) {
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    event->accept();
    if (handler) handler(inkwise::ConsentAnswer::kNoAnswer);
}
