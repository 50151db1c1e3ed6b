// ConsentDialog: layout and the once-only answer.
#include "ConsentDialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ConsentDialog::ConsentDialog(const QString& origin, const TrayTexts& texts,
                             std::function<void(inkwise::ConsentAnswer)> handler, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), m_origin(origin),
      m_handler(std::move(handler)) {
    setWindowTitle(texts.consentTitle);
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* label = new QLabel(texts.consentQuestion.arg(origin), this);
    // The origin comes from a web page: never interpreted as markup.
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("question"));
    auto* buttons = new QHBoxLayout;
    m_allowOnce = addAnswerButton(texts.allowOnce, inkwise::ConsentAnswer::kAllowOnce);
    m_alwaysAllow = addAnswerButton(texts.alwaysAllow, inkwise::ConsentAnswer::kAlwaysAllow);
    m_deny = addAnswerButton(texts.deny, inkwise::ConsentAnswer::kDeny);
    buttons->addWidget(m_allowOnce);
    buttons->addWidget(m_alwaysAllow);
    buttons->addWidget(m_deny);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(buttons);
    // Enter must not allow by accident: no button is the default.
    m_allowOnce->setAutoDefault(false);
    m_alwaysAllow->setAutoDefault(false);
    m_deny->setAutoDefault(false);
}

QPushButton* ConsentDialog::addAnswerButton(const QString& text, inkwise::ConsentAnswer answer) {
    auto* button = new QPushButton(text, this);
    // GUI thread: a click.
    connect(button, &QPushButton::clicked, this, [this, answer] { this->answer(answer); });
    return button;
}

QPushButton* ConsentDialog::button(inkwise::ConsentAnswer answer) const {
    switch (answer) {
        case inkwise::ConsentAnswer::kAllowOnce: return m_allowOnce;
        case inkwise::ConsentAnswer::kAlwaysAllow: return m_alwaysAllow;
        case inkwise::ConsentAnswer::kDeny: return m_deny;
        case inkwise::ConsentAnswer::kNoAnswer: break;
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

void ConsentDialog::reject() {
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    QDialog::reject();
    close();
    if (handler) handler(inkwise::ConsentAnswer::kNoAnswer);
}

void ConsentDialog::closeEvent(QCloseEvent* event) {
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    event->accept();
    if (handler) handler(inkwise::ConsentAnswer::kNoAnswer);
}
