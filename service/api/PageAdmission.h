// PageAdmission: which pages may use the pad: the origin policy, the user's consent, "Allow once",
// and each admitted page's state with the requests that wait for the user's answer.
#pragma once

#include "HandshakeDecision.h"
#include "Mutex.h"
#include "PageRequest.h"
#include "WaitingLimit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace inkwise {
class ConsentPrompt;
class OriginPolicy;
enum class ConsentAnswer;
}  // namespace inkwise

// Admitted: the service's own pages, pages without an Origin (not browsers) and the origins the
// OriginPolicy allows; an origin on no list is admitted pending the user's answer when the
// ConsentPrompt can ask (its requests wait here, at most kMaxWaiting, then "-7" for as many again,
// then the page is closed with 1008: WaitingTurnFor), and refused at the handshake otherwise. One question per
// origin at a time; its answer applies to every connection of that origin waiting for it. "Always
// allow" and "Deny" are remembered in the user's list (Deny of the whole site as its registrable
// domain and every subdomain of it). Any other answer closes those connections with 1008 and a
// reason of its own ("denied by the user", "not now, said the user", "no answer from the user", ...).
// The entries about consent share the log's rate for outside input.
// "Allow once" lets the origin in while it has an open connection and for the grace
// (kAllowOnceGrace) after its last one closed (so that a page's reconnects are not asked again).
// When every connection of an origin asked about has gone, the question is withdrawn
// (ConsentPrompt::Withdraw): the origin is neither allowed nor denied.
//
// Threads: CheckOrigin, OnClientOpened, OnClientClosed and Admit run on the WebSocket server
// thread; the user's answer comes on the prompt's thread (the GUI thread); the rest on any thread.
// Every member state is guarded by m_mutex. Hooks::submit and Hooks::post run with m_mutex held
// (so that a page's requests and texts keep their order across threads), Hooks::close with or
// without it, the prompt's Ask and Withdraw and the OriginPolicy's calls without it. Lock order:
// the answer target's mutex, then m_mutex, then whatever the hooks take (the pad worker's lock, the
// WebSocket server's hand-over lock).
class PageAdmission {
public:
    using ClientId = PageLink::ClientId;

    // What the admission asks of the dispatcher.
    struct Hooks {
        // m_mutex held: the request goes its way to the pad (or is answered). False when the page
        // sends on although as many refusals wait as requests may: it is then closed.
        std::function<bool(PageRequest request)> submit;
        // m_mutex held: a text (logged) to a page; never waits for the server thread.
        std::function<void(ClientId client, const std::string& text)> post;
        // Closes a page with a close code and reason; never waits for the server thread.
        std::function<void(ClientId client, int code, const std::string& reason)> close;
    };

    PageAdmission(Hooks hooks, size_t maxWaiting);
    // StopAnswers().
    ~PageAdmission();
    PageAdmission(const PageAdmission&) = delete;
    PageAdmission& operator=(const PageAdmission&) = delete;

    // From now on the user's answers reach nobody (the dispatcher stops before its pad worker
    // goes). Any thread but the prompt's; waits for an answer being delivered. Idempotent.
    void StopAnswers();

    // The lists that decide which origins are admitted (the default lists until set); null is
    // ignored. Applies from the next handshake.
    void SetOriginPolicy(std::shared_ptr<inkwise::OriginPolicy> policy) EXCLUDES(m_mutex);
    // Who asks about unknown origins; null (the default): nobody, they are refused. Not owned; it
    // must outlive its use (stop the server first). Applies from the next handshake.
    void SetConsentPrompt(inkwise::ConsentPrompt* prompt) EXCLUDES(m_mutex);
    // How long "Allow once" outlives the origin's last connection (tests shorten it).
    void SetAllowOnceGrace(std::chrono::milliseconds grace) EXCLUDES(m_mutex);
    static constexpr std::chrono::seconds kAllowOnceGrace{30};

    // Server thread: the policy's verdict on an upgrade's Origin; port is the service's own.
    handshake::OriginDecision CheckOrigin(const std::string& origin, int port) EXCLUDES(m_mutex);
    // Server thread: a page is admitted; one that needs consent is told so and the user is asked.
    void OnClientOpened(const handshake::ClientInfo& client) EXCLUDES(m_mutex);
    // Server thread: a page closed; a question nobody waits for any more is withdrawn.
    void OnClientClosed(ClientId client) EXCLUDES(m_mutex);
    // Server thread: a parsed request; it waits for the user's consent, is dropped (a page being
    // closed), or goes to Hooks::submit. A client never opened here (a test feeding frames
    // directly) is served like an admitted one.
    void Admit(PageRequest request) EXCLUDES(m_mutex);

    // The origin of an admitted page; empty when unknown or without an Origin.
    std::string OriginOf(ClientId client) EXCLUDES(m_mutex);
    // The origins of the admitted pages the user let in (sorted, once each, none empty), and in
    // holderOrigin (when not null) the origin of page holder, if it has one.
    std::vector<std::string> ConnectedOrigins(ClientId holder, std::string* holderOrigin) EXCLUDES(m_mutex);
    // The origins "Allow once" still lets in (sorted): while their pages are open and for the grace
    // after; expired ones are dropped here.
    std::vector<std::string> AllowedOnceOrigins() EXCLUDES(m_mutex);

private:
    // What the admission knows of an admitted page.
    struct Page {
        enum class Consent { kGranted, kPending, kClosing } consent = Consent::kGranted;
        std::string origin;
        std::deque<PageRequest> waiting;  // requests that came before the user's answer
    };
    // Where the ConsentPrompt's answers go; StopAnswers unhooks it, so an answer that comes later
    // reaches nobody.
    struct AnswerTarget {
        Mutex mutex;
        PageAdmission* admission GUARDED_BY(mutex) = nullptr;
    };

    // Prompt's thread: the user's answer for origin.
    static void DeliverAnswer(const std::shared_ptr<AnswerTarget>& target, const std::string& origin, uint64_t question,
                              inkwise::ConsentAnswer answer);
    // question: the number OnClientOpened gave it; an answer to a withdrawn question is dropped.
    void OnConsentAnswer(const std::string& origin, uint64_t question, inkwise::ConsentAnswer answer) EXCLUDES(m_mutex);
    // Hooks::submit; a page that must close is marked so and closed.
    void SubmitLocked(PageRequest request) REQUIRES(m_mutex);
    // Whether "Allow once" still lets origin in.
    bool AllowedOnceLocked(const std::string& origin) REQUIRES(m_mutex);
    static std::string ConsentText(const char* state, const std::string& origin);

    const Hooks m_hooks;
    const size_t m_maxWaiting;

    Mutex m_mutex;
    std::unordered_map<ClientId, Page> m_pages GUARDED_BY(m_mutex);
    // Origins asked about, each with its question's number (numbers are never reused).
    std::map<std::string, uint64_t> m_openQuestions GUARDED_BY(m_mutex);
    uint64_t m_lastQuestion GUARDED_BY(m_mutex) = 0;
    // Origins the user allowed once, with the time their last connection closed (or the answer).
    std::map<std::string, std::chrono::steady_clock::time_point> m_allowedOnce GUARDED_BY(m_mutex);
    std::chrono::milliseconds m_allowOnceGrace GUARDED_BY(m_mutex) = kAllowOnceGrace;
    std::shared_ptr<inkwise::OriginPolicy> m_policy GUARDED_BY(m_mutex);  // never null
    inkwise::ConsentPrompt* m_prompt GUARDED_BY(m_mutex) = nullptr;
    const std::shared_ptr<AnswerTarget> m_answerTarget;  // set by the constructor
};
