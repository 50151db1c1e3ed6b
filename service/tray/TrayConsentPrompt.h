// TrayConsentPrompt: the desktop's answer to "may this site use the signature pad?".
#pragma once

#include "ConsentDialog.h"  // complete for QPointer<ConsentDialog>
#include "ConsentPrompt.h"
#include "ConsentQueue.h"
#include "SysTrayIconWidget.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QTimer;

// The ConsentPrompt of the tray. Use (in the program, next to SysTrayIconWidget):
//
//   TrayConsentPrompt prompt;                       // on the GUI thread, after QApplication
//   dispatcher.SetConsentPrompt(&prompt);           // whatever asks; any thread may call Ask()
//   ... app.exec() ...                              // the answers come on the GUI thread
//   // stop the server (and with it every Ask) before prompt is destroyed
//
// Ask() may come from any thread: the question is handed to the GUI thread
// (QMetaObject::invokeMethod, Qt::QueuedConnection), which shows one non-modal ConsentDialog at a
// time. Which question shows next, and which are refused without asking, follows ConsentQueue:
// sites (registrable domains) take turns, each has a few questions at most, a new site always gets
// its place, and a site turned away three times in a row is refused for a while (kHeldBack). Each
// question's time-out runs from its Ask(), not from when its window appears, so a burst of origins
// cannot keep a page waiting for minutes: a question still unanswered then is answered kNoAnswer
// (its window, if shown, closes). A second Ask() for an origin already waiting shares that
// question's answer. The prompt remembers nothing: the caller records "Always allow" and "Deny"
// (OriginPolicy::Remember).
//
// Questions still waiting when the prompt is destroyed are answered kNoAnswer then. Ask() must
// not race with the destruction (a question posted after it is lost).
class TrayConsentPrompt : public QObject, public inkwise::ConsentPrompt {
    Q_OBJECT

public:
    // GUI thread. timeout: how long each question waits (tests shorten it).
    explicit TrayConsentPrompt(
        std::chrono::milliseconds timeout = std::chrono::seconds(inkwise::kConsentTimeoutSeconds),
        QObject* parent = nullptr);
    ~TrayConsentPrompt() override;

    // Any thread. True wherever a window can be shown to a person (an X11 or Wayland session, with
    // or without a system tray); false offscreen (no display).
    bool CanAsk() const override;
    // Any thread; done runs on the GUI thread.
    void Ask(const std::string& origin, std::function<void(inkwise::ConsentAnswer)> done) override;
    // Any thread: the question about origin goes (its window closes; its callbacks get kNoAnswer)
    // and the next one shows.
    void Withdraw(const std::string& origin) override;

    // GUI thread: the window on screen (null when nothing is asked) and how many questions wait,
    // the shown one included.
    ConsentDialog* currentDialog() const { return m_dialog; }
    size_t pendingCount() const { return m_questions.size(); }
    // GUI thread: the origins whose questions wait, the shown one first, the others by name.
    std::vector<std::string> waitingOrigins() const;
    // Whether a platform can show the question: not the offscreen or minimal one.
    static bool PlatformCanAsk(const QString& platformName);

    // GUI thread, before the first Ask(): other limits for the queue (tests).
    void setQueueLimits(const inkwise::ConsentQueue::Limits& limits) { m_queue = inkwise::ConsentQueue(limits); }

private:
    struct Question {
        std::vector<std::function<void(inkwise::ConsentAnswer)>> done;
        QTimer* timer = nullptr;  // child of this; deleted with the question
    };

    // GUI thread: queues a question (or joins one for the same origin).
    void enqueue(const std::string& origin, std::function<void(inkwise::ConsentAnswer)> done);
    // GUI thread: removes origin's question (and those that end with it), closes its window, calls
    // the callbacks.
    void finish(const std::string& origin, inkwise::ConsentAnswer answer);
    // GUI thread: calls the callbacks of origin's question, which has left the queue.
    void deliver(const std::string& origin, inkwise::ConsentAnswer answer);
    // GUI thread: shows the first waiting question when no window is up.
    void showNext();
    void updateCanAsk();

    const std::chrono::milliseconds m_timeout;
    const TrayTexts m_texts;
    std::atomic<bool> m_canAsk{false};            // written on the GUI thread, read by any
    inkwise::ConsentQueue m_queue;                // GUI thread only: the order and the limits
    std::map<std::string, Question> m_questions;  // GUI thread only: origin -> its question
    QPointer<ConsentDialog> m_dialog;             // GUI thread only
};
