// ConsentDialog: the non-modal window asking whether one site may use the signature pad.
#pragma once

#include "ConsentPrompt.h"
#include "SysTrayIconWidget.h"

#include <QDialog>

#include <functional>

class QPushButton;

// Names the site by its registrable domain (large), the whole origin below it (small), says what
// the site may do with the pad and what "Always allow" and "Deny" remember, with Allow once (Alt+O)
// / Always allow (Alt+A) / Deny (Alt+D). Escape is Deny; closing the window is no answer (nothing
// is remembered). Deny has the initial focus and no button is the default, so that keys typed for
// another window never allow. Every text wraps: the window is never wider than 90 % of the screen.
// The handler is called at most once: with the answer, or kNoAnswer on close; never after
// dismiss().
//
// Threads: GUI thread only.
class ConsentDialog : public QDialog {
    Q_OBJECT

public:
    ConsentDialog(const QString& origin, const TrayTexts& texts, std::function<void(inkwise::ConsentAnswer)> handler,
                  QWidget* parent = nullptr);

    const QString& origin() const { return m_origin; }
    // The button that gives answer (kAllowOnce, kAlwaysAllow, kDeny); null for kNoAnswer.
    QPushButton* button(inkwise::ConsentAnswer answer) const;
    // Closes the window without calling the handler (the question was answered elsewhere, or
    // withdrawn).
    void dismiss();

    // Escape.
    void reject() override;

    // Largest share of the screen's width the window takes.
    static constexpr double kMaxScreenShare = 0.9;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void answer(inkwise::ConsentAnswer answer);
    QPushButton* addAnswerButton(const QString& text, inkwise::ConsentAnswer answer);
    void fitScreen();

    QString m_origin;
    std::function<void(inkwise::ConsentAnswer)> m_handler;  // emptied once called
    QPushButton* m_allowOnce = nullptr;
    QPushButton* m_alwaysAllow = nullptr;
    QPushButton* m_deny = nullptr;
};
