// ConsentDialog: layout, the input delay and the once-only answer.
#include "ConsentDialog.h"

#include "SiteName.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Preferred width of the texts, in average characters, when the screen leaves room.
constexpr int kPreferredChars = 60;

// A label for text from a web page: never markup, wraps anywhere. A screen reader reads name (the
// text without the line-break opportunities).
QLabel* PlainLabel(const QString& text, const QString& name, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QLatin1String(objectName));
    label->setAccessibleName(name);
    return label;
}

// A button's or check box's text as read aloud: without the mnemonic's '&'.
QString Spoken(QString text) {
    text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    // The Chinese texts carry their mnemonic as "(&X)" at the end.
    static const QRegularExpression kMnemonicSuffix(QStringLiteral("\\([A-Z]\\)$"));
    text.remove(kMnemonicSuffix);
    return text.replace(QChar(0x01), QLatin1Char('&'));
}
}  // namespace

ConsentDialog::ConsentDialog(const QString& origin, const TrayTexts& texts,
                             std::function<void(inkwise::ConsentAnswer)> handler, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), m_origin(origin), m_handler(std::move(handler)) {
    setWindowTitle(texts.consentTitle);
    setWindowIcon(SysTrayIconWidget::serviceIcon());
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
    // The window appears without taking the keyboard from the one the signer types in.
    setAttribute(Qt::WA_ShowWithoutActivating);

    bool lookAlike = false;
    const QString site = sitename::RegistrableDomain(origin, &lookAlike);
    auto* siteLabel = PlainLabel(sitename::Breakable(site), site, "site", this);
    QFont large = siteLabel->font();
    large.setPointSizeF(large.pointSizeF() * 1.5);
    large.setBold(true);
    siteLabel->setFont(large);
    auto* originLabel = PlainLabel(sitename::Breakable(origin), origin, "origin", this);
    QFont small = originLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    originLabel->setFont(small);
    QLabel* lookAlikeLabel = nullptr;
    if (lookAlike) lookAlikeLabel = PlainLabel(texts.consentLookAlike, texts.consentLookAlike, "lookalike", this);
    auto* question = PlainLabel(texts.consentQuestion, texts.consentQuestion, "question", this);
    auto* remembered = PlainLabel(texts.consentRemembered, texts.consentRemembered, "remembered", this);
    if (sitename::HasRegistrableDomain(origin)) {
        m_denySite = new QCheckBox(texts.denySite.arg(site), this);
        m_denySite->setObjectName(QStringLiteral("denysite"));
        m_denySite->setAccessibleName(Spoken(texts.denySite.arg(site)));
    }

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
    if (lookAlikeLabel != nullptr) layout->addWidget(lookAlikeLabel);
    layout->addSpacing(fontMetrics().height() / 2);
    layout->addWidget(question);
    layout->addWidget(remembered);
    if (m_denySite != nullptr) layout->addWidget(m_denySite);
    layout->addLayout(buttons);
    // Enter and Space must not answer by accident: no button is the default, and none has the
    // focus until the person moves it there (the window itself holds it).
    for (QPushButton* b : {m_allowOnce, m_alwaysAllow, m_deny}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(texts.consentTitle);
    setAccessibleDescription(site + QLatin1Char(' ') + texts.consentQuestion);

    m_inputDelay = new QTimer(this);
    m_inputDelay->setSingleShot(true);
    // GUI thread: the delay after the window appeared is over.
    connect(m_inputDelay, &QTimer::timeout, this, [this] { setAcceptsInput(true); });
    setAcceptsInput(false);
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
    if (m_denySite != nullptr) m_denySite->setMaximumWidth(limit - margins.left() - margins.right());
    adjustSize();
}

void ConsentDialog::setAcceptsInput(bool accepts) {
    m_acceptsInput = accepts;
    // Disabled widgets take no click, key or mnemonic; they show that the window is not ready.
    for (QWidget* w : {static_cast<QWidget*>(m_allowOnce), static_cast<QWidget*>(m_alwaysAllow),
                       static_cast<QWidget*>(m_deny), static_cast<QWidget*>(m_denySite)})
        if (w != nullptr) w->setEnabled(accepts);
}

void ConsentDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        // The delay runs from each time the window appears.
        setAcceptsInput(false);
        m_inputDelay->start(kInputDelayMs);
        setFocus(Qt::OtherFocusReason);
    }
}

QPushButton* ConsentDialog::addAnswerButton(const QString& text, inkwise::ConsentAnswer answer) {
    auto* button = new QPushButton(text, this);
    button->setAccessibleName(Spoken(text));
    // GUI thread: a click, or the button's Alt mnemonic.
    connect(button, &QPushButton::clicked, this, [this, answer] {
        if (!m_acceptsInput) return;
        const bool wholeSite = m_denySite != nullptr && m_denySite->isChecked();
        this->answer(answer == inkwise::ConsentAnswer::kDeny && wholeSite ? inkwise::ConsentAnswer::kDenySite : answer);
    });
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
        default:
            break;
    }
    return nullptr;
}

void ConsentDialog::answer(inkwise::ConsentAnswer answer) {
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    m_dismissed = true;
    close();
    if (handler) handler(answer);
}

void ConsentDialog::dismiss() {
    m_handler = nullptr;
    m_dismissed = true;
    close();
}

// Escape: "not now", once the delay is over.
void ConsentDialog::reject() {
    if (m_acceptsInput) answer(inkwise::ConsentAnswer::kNotNow);
}

void ConsentDialog::closeEvent(QCloseEvent* event) {
    // The window manager's close button during the delay is ignored like any other input.
    if (!m_dismissed && !m_acceptsInput) {
        event->ignore();
        return;
    }
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    event->accept();
    if (handler) handler(inkwise::ConsentAnswer::kNotNow);
}
