// ConsentDialog: the non-modal window asking whether one site may use the signature pad.
#pragma once

#include "ConsentPrompt.h"
#include "SysTrayIconWidget.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QPushButton;
class QTimer;

// Names the site by its registrable domain (large; in Unicode only when it passes the spoof checks,
// otherwise in its "xn--" form with a line saying why), the whole origin below it (small), says what
// the site may do with the pad, how long "Allow once" lasts and what is remembered, with Allow once
// (Alt+O) / Always allow (Alt+A) / Deny (Alt+D) and, where the site has a registrable domain, a
// check box (Alt+E) that makes Deny cover the whole domain (kDenySite).
//
// No answer without intent: the window appears without taking the keyboard from the window the
// signer types in, no button is the default nor has the focus, and for kInputDelay after it
// appears every key, click and close is ignored (the buttons are disabled). Escape or closing the
// window afterwards is kNotNow: this page is refused and nothing is remembered. Every text wraps:
// the window is never wider than 90 % of the screen. The widgets carry accessible names for screen
// readers. The handler is called at most once: with the answer, or kNotNow on close; never after
// dismiss().
//
// Threads: GUI thread only.
class ConsentDialog : public QDialog {
    Q_OBJECT

public:
    ConsentDialog(const QString& origin, const TrayTexts& texts, std::function<void(inkwise::ConsentAnswer)> handler,
                  QWidget* parent = nullptr);

    const QString& origin() const { return m_origin; }
    // The button that gives answer (kAllowOnce, kAlwaysAllow, kDeny); null for the others.
    QPushButton* button(inkwise::ConsentAnswer answer) const;
    // The check box that turns Deny into kDenySite; null when the site has no registrable domain.
    QCheckBox* denySiteBox() const { return m_denySite; }
    // Whether input counts yet (kInputDelay has passed since the window appeared).
    bool acceptsInput() const { return m_acceptsInput; }
    // Closes the window without calling the handler (the question was answered elsewhere, or
    // withdrawn).
    void dismiss();

    // Escape.
    void reject() override;

    // Largest share of the screen's width the window takes.
    static constexpr double kMaxScreenShare = 0.9;
    // How long after it appears the window ignores input (as browsers' security delay).
    static constexpr int kInputDelayMs = 1200;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void answer(inkwise::ConsentAnswer answer);
    QPushButton* addAnswerButton(const QString& text, inkwise::ConsentAnswer answer);
    void fitScreen();
    void setAcceptsInput(bool accepts);

    QString m_origin;
    std::function<void(inkwise::ConsentAnswer)> m_handler;  // emptied once called
    QPushButton* m_allowOnce = nullptr;
    QPushButton* m_alwaysAllow = nullptr;
    QPushButton* m_deny = nullptr;
    QCheckBox* m_denySite = nullptr;
    QTimer* m_inputDelay = nullptr;
    bool m_acceptsInput = false;
    bool m_dismissed = false;  // dismiss(): the close is the program's, not the person's
};
