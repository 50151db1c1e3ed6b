// ConsentDialog: the non-modal window asking whether one site may use the signature pad.
#pragma once

#include "ConsentPrompt.h"
#include "SysTrayIconWidget.h"

#include <QDialog>

#include <functional>

class QPushButton;

// "ORIGIN wants to use your signature pad" with Allow once / Always allow / Deny. Closing the
// window or pressing Escape is no answer (nothing is remembered). The handler is called at most
// once: with the button's answer, or kNoAnswer on close; never after dismiss().
//
// Threads: GUI thread only.
class ConsentDialog : public QDialog {
    Q_OBJECT

public:
    ConsentDialog(const QString& origin, const TrayTexts& texts,
                  std::function<void(inkwise::ConsentAnswer)> handler, QWidget* parent = nullptr);

    const QString& origin() const { return m_origin; }
    // The button that gives answer (kAllowOnce, kAlwaysAllow, kDeny); null for kNoAnswer.
    QPushButton* button(inkwise::ConsentAnswer answer) const;
    // Closes the window without calling the handler (the question was answered elsewhere).
    void dismiss();

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void answer(inkwise::ConsentAnswer answer);
    QPushButton* addAnswerButton(const QString& text, inkwise::ConsentAnswer answer);

    QString m_origin;
    std::function<void(inkwise::ConsentAnswer)> m_handler;  // emptied once called
    QPushButton* m_allowOnce = nullptr;
    QPushButton* m_alwaysAllow = nullptr;
    QPushButton* m_deny = nullptr;
};
