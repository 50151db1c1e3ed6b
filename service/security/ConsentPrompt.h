// ConsentPrompt: asks the person at the desktop whether a new site may use the signature pad.
#pragma once

#include <functional>
#include <string>

namespace inkwise {

enum class ConsentAnswer {
    kAllowOnce,    // this page (connection) may use the pad; nothing is remembered
    kAlwaysAllow,  // remembered as "allow" in the user's list
    kDeny,         // remembered as "deny" in the user's list; the page is closed (1008)
    kDenySite,     // "deny" remembered for the origin's registrable domain and every subdomain of it
    kNotNow,       // the person closed the question (Escape, the window's close button): the page is
                   // closed (1008), nothing is remembered, the next visit asks again
    kNoAnswer,     // nobody answered within kConsentTimeoutSeconds; the page is closed (1008)
    kTooMany,      // not asked: as many questions of the origin's registrable domain wait as may
    kHeldBack,     // not asked: the person turned the registrable domain's questions away several
                   // times in a row, and it is refused for a while
};

// How long a question waits for the user.
constexpr int kConsentTimeoutSeconds = 60;

// Implemented by the tray (GUI thread) and by tests. The request dispatcher asks once per origin
// at a time; connections of the same origin that arrive meanwhile share the answer.
class ConsentPrompt {
public:
    virtual ~ConsentPrompt() = default;

    // Any thread: whether a person can be asked at all (false without a desktop: offscreen, or no
    // system tray). When false, unknown origins are refused at the handshake.
    virtual bool CanAsk() const = 0;

    // Any thread: asks whether origin may use the pad, with Allow once / Always allow / Deny. done is called exactly
    // once, on the prompt's thread (the GUI thread for the tray), with the answer, kNoAnswer after
    // kConsentTimeoutSeconds. Remembering an answer is the caller's job, not the prompt's.
    virtual void Ask(const std::string& origin, std::function<void(ConsentAnswer)> done) = 0;

    // Any thread: every page of origin has gone; its question (shown or waiting) goes away
    // unanswered. Its done is still called (kNoAnswer), and the caller ignores that answer.
    // Questions asked after this call are new questions.
    virtual void Withdraw(const std::string& origin) { (void)origin; }
};

}  // namespace inkwise
