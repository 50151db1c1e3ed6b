// PageAdmission: the pages (connections), their origins and the user's consent.
#include "PageAdmission.h"

#include "ConsentPrompt.h"
#include "JsonText.h"
#include "LogRateLimiter.h"
#include "OriginPolicy.h"
#include "RegistrableDomain.h"
#include "easylog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <exception>
#include <set>
#include <utility>

namespace {

// These are the close reasons that RefusalReason gives refused pages. A page sees them as the 1008
// close reason.
constexpr const char* kReasonDenied = "denied by the user";
constexpr const char* kReasonNotNow = "not now, said the user";
constexpr const char* kReasonNoAnswer = "no answer from the user";
constexpr const char* kReasonTooMany = "too many questions from this site";
constexpr const char* kReasonHeldBack = "turned away by the user, not asked again for a while";

// This is log text only. kNoAnswer, and any value outside the listed cases, leaves the switch and
// gets "not answered".
const char* AnswerName(inkwise::ConsentAnswer answer) {
    switch (answer) {
        case inkwise::ConsentAnswer::kAllowOnce:
            return "allowed once";
        case inkwise::ConsentAnswer::kAlwaysAllow:
            return "always allowed";
        case inkwise::ConsentAnswer::kDeny:
            return "denied";
        case inkwise::ConsentAnswer::kDenySite:
            return "denied with its whole domain";
        case inkwise::ConsentAnswer::kNotNow:
            return "not now (the question was closed)";
        case inkwise::ConsentAnswer::kTooMany:
            return "not asked, too many questions from its domain";
        case inkwise::ConsentAnswer::kHeldBack:
            return "not asked, its domain was turned away lately";
        case inkwise::ConsentAnswer::kNoAnswer:
            break;
    }
    return "not answered";
}

// The close reason of a page refused by answer.
const char* RefusalReason(inkwise::ConsentAnswer answer) {
    // Only refused pages are closed with a reason, and refusals happen only for answers other than
    // the two allowing ones. Those two therefore never reach the default here.
    switch (answer) {
        case inkwise::ConsentAnswer::kDeny:
        case inkwise::ConsentAnswer::kDenySite:
            return kReasonDenied;
        case inkwise::ConsentAnswer::kNotNow:
            return kReasonNotNow;
        case inkwise::ConsentAnswer::kTooMany:
            return kReasonTooMany;
        case inkwise::ConsentAnswer::kHeldBack:
            return kReasonHeldBack;
        default:
            break;
    }
    return kReasonNoAnswer;
}

// The entries remembered for answer about origin ("allow"/"deny" patterns; none for the answers
// that remember nothing). Deny of the whole site covers its registrable domain and every
// subdomain, with origin's scheme and port.
std::vector<std::string> RememberedPatterns(const std::string& origin, inkwise::ConsentAnswer answer) {
    if (answer == inkwise::ConsentAnswer::kAlwaysAllow || answer == inkwise::ConsentAnswer::kDeny) return {origin};
    if (answer != inkwise::ConsentAnswer::kDenySite) return {};
    // An origin without a registrable domain is remembered as itself only.
    if (!inkwise::HasRegistrableDomain(origin)) return {origin};
    const size_t hostStart = origin.find("://") + 3;
    const size_t port = origin.find(':', hostStart);
    const std::string scheme = origin.substr(0, hostStart);
    const std::string suffix = port == std::string::npos ? std::string() : origin.substr(port);
    const std::string domain = inkwise::RegistrableDomainOf(origin);
    return {scheme + domain + suffix, scheme + "*." + domain + suffix};
}

}  // namespace

PageAdmission::PageAdmission(Hooks hooks, size_t maxWaiting)
    : m_hooks(std::move(hooks)),
      m_maxWaiting(maxWaiting),
      m_policy(std::make_shared<inkwise::OriginPolicy>()),
      m_answerTarget(std::make_shared<AnswerTarget>()) {
    // The prompt's callbacks hold this shared target rather than the admission, so StopAnswers can
    // unhook them.
    MutexLock lock(m_answerTarget->mutex);
    m_answerTarget->admission = this;
}

PageAdmission::~PageAdmission() { StopAnswers(); }

void PageAdmission::StopAnswers() {
    MutexLock lock(m_answerTarget->mutex);
    // Under the target's mutex, DeliverAnswer has either finished calling into this object or will
    // see null afterwards.
    m_answerTarget->admission = nullptr;
}

void PageAdmission::SetOriginPolicy(std::shared_ptr<inkwise::OriginPolicy> policy) {
    // Ignoring null keeps m_policy non-null, which CheckOrigin and OnConsentAnswer dereference
    // without a check.
    if (!policy) return;
    MutexLock lock(m_mutex);
    m_policy = std::move(policy);
}

void PageAdmission::SetConsentPrompt(inkwise::ConsentPrompt* prompt) {
    MutexLock lock(m_mutex);
    m_prompt = prompt;
}

void PageAdmission::SetAllowOnceGrace(std::chrono::milliseconds grace) {
    MutexLock lock(m_mutex);
    m_allowOnceGrace = grace;
}

bool PageAdmission::AllowedOnceLocked(const std::string& origin) {
    auto it = m_allowedOnce.find(origin);
    if (it == m_allowedOnce.end()) return false;
    // An open granted page keeps the entry alive whatever its age; pending pages do not count.
    // Otherwise the grace counts from the stored time. Example: with a 30 s grace, 10 s after the
    // last close gives true, and 31 s after erases the entry and gives false.
    for (const auto& [id, page] : m_pages)
        if (page.origin == origin && page.consent == Page::Consent::kGranted) return true;
    if (std::chrono::steady_clock::now() - it->second < m_allowOnceGrace) return true;
    m_allowedOnce.erase(it);
    return false;
}

handshake::OriginDecision PageAdmission::CheckOrigin(const std::string& origin, int port) {
    const std::optional<std::string> normalised = inkwise::NormaliseOrigin(origin);
    // An origin that cannot be normalised is refused under its raw text.
    if (!normalised) return {handshake::OriginAccess::kRefused, origin};
    std::shared_ptr<inkwise::OriginPolicy> policy;
    inkwise::ConsentPrompt* prompt;
    {
        MutexLock lock(m_mutex);
        // Both are copied under the lock and used outside it, since the policy's calls run without
        // m_mutex. The shared_ptr copy keeps the policy alive if SetOriginPolicy replaces it
        // meanwhile.
        policy = m_policy;
        prompt = m_prompt;
    }
    std::vector<std::string> problems;
    const inkwise::OriginVerdict verdict = policy->Check(*normalised, port, &problems);
    for (const std::string& problem : problems) KDLogI("origin list: skipped %s", problem.c_str());
    switch (verdict) {
        case inkwise::OriginVerdict::kAllowed:
            return {handshake::OriginAccess::kAllowed, *normalised};
        case inkwise::OriginVerdict::kDenied:
            return {handshake::OriginAccess::kRefused, *normalised};
        case inkwise::OriginVerdict::kUnknown:
            break;
    }
    {
        MutexLock lock(m_mutex);
        // Only origins on neither list reach "Allow once" and the prompt.
        if (AllowedOnceLocked(*normalised)) return {handshake::OriginAccess::kAllowed, *normalised};
    }
    const bool ask = prompt != nullptr && prompt->CanAsk();
    return {ask ? handshake::OriginAccess::kAsk : handshake::OriginAccess::kRefused, *normalised};
}

void PageAdmission::OnClientOpened(const handshake::ClientInfo& client) {
    bool ask = false;
    uint64_t question = 0;
    inkwise::ConsentPrompt* prompt = nullptr;
    {
        MutexLock lock(m_mutex);
        // Every opened page is recorded; one that needs no consent keeps the default kGranted.
        Page& page = m_pages[client.id];
        page.origin = client.origin;
        if (!client.consentNeeded) return;
        page.consent = Page::Consent::kPending;
        auto [it, added] = m_openQuestions.emplace(client.origin, 0);
        // Only the first pending page of an origin opens a question; later pages share its number.
        // Numbers start at 1 and grow, so a late answer to a withdrawn question never matches the
        // question asked after it.
        if (added) it->second = ++m_lastQuestion;
        ask = added;
        question = it->second;
        prompt = m_prompt;
        // Under the lock: the answer (on another thread) cannot overtake this message.
        m_hooks.post(client.id, ConsentText("pending", client.origin));
    }
    LogOutside("page %llu of %s waits for the user's consent", static_cast<unsigned long long>(client.id),
               client.origin.c_str());
    if (!ask) return;  // the question asked for an earlier page of this origin answers it too
    // With no prompt set, the answer is kNoAnswer at once, and the page is closed with "no answer
    // from the user".
    if (prompt == nullptr) return OnConsentAnswer(client.origin, question, inkwise::ConsentAnswer::kNoAnswer);
    // The callback captures the shared target and not this, so an answer after StopAnswers reaches
    // nobody.
    const std::shared_ptr<AnswerTarget> target = m_answerTarget;
    const std::string origin = client.origin;
    // The answer comes on the prompt's thread.
    prompt->Ask(origin, [target, origin, question](inkwise::ConsentAnswer answer) {
        DeliverAnswer(target, origin, question, answer);
    });
}

void PageAdmission::OnClientClosed(ClientId client) {
    std::string withdrawn;
    inkwise::ConsentPrompt* prompt = nullptr;
    {
        MutexLock lock(m_mutex);
        auto closed = m_pages.find(client);
        if (closed != m_pages.end()) {
            // The origin is copied before the erase destroys the page that holds it.
            const std::string origin = closed->second.origin;
            m_pages.erase(closed);
            bool others = false;
            for (const auto& [id, page] : m_pages) others = others || page.origin == origin;
            if (!others) {
                // "Allow once" lasts a while after the origin's last page.
                auto once = m_allowedOnce.find(origin);
                // The grace of "Allow once" now counts from this last close.
                if (once != m_allowedOnce.end()) once->second = std::chrono::steady_clock::now();
                // Nobody waits for the question any more: it goes, unanswered.
                if (m_openQuestions.erase(origin) > 0) {
                    withdrawn = origin;
                    prompt = m_prompt;
                }
            }
        }
    }
    if (!withdrawn.empty()) {
        LogOutside("consent for %s: withdrawn, the site's pages have gone", withdrawn.c_str());
        // The prompt is called after the lock is released, as the lock rules require for Ask and
        // Withdraw.
        if (prompt != nullptr) prompt->Withdraw(withdrawn);
    }
}

// Prompt's thread.
void PageAdmission::DeliverAnswer(const std::shared_ptr<AnswerTarget>& target, const std::string& origin,
                                  uint64_t question, inkwise::ConsentAnswer answer) {
    try {
        MutexLock lock(target->mutex);
        // The target's mutex stays held for the whole call, so StopAnswers waits for it; this is
        // the first lock in the order target, then m_mutex. Exceptions are caught here so they do
        // not unwind into the prompt's thread.
        if (target->admission != nullptr) target->admission->OnConsentAnswer(origin, question, answer);
    } catch (const std::exception& e) {
        KDLogI("consent for %s: the answer was lost: %s", origin.c_str(), e.what());
    }
}

void PageAdmission::OnConsentAnswer(const std::string& origin, uint64_t question, inkwise::ConsentAnswer answer) {
    {
        MutexLock lock(m_mutex);
        auto open = m_openQuestions.find(origin);
        // The first check avoids remembering an answer to a question already withdrawn or
        // replaced.
        if (open == m_openQuestions.end() || open->second != question) return;  // withdrawn
    }
    LogOutside("consent for %s: %s", origin.c_str(), AnswerName(answer));
    // Every answer other than these two, kNoAnswer included, refuses the waiting pages.
    const bool allow = answer == inkwise::ConsentAnswer::kAllowOnce || answer == inkwise::ConsentAnswer::kAlwaysAllow;
    const std::vector<std::string> remembered = RememberedPatterns(origin, answer);
    if (!remembered.empty()) {
        std::shared_ptr<inkwise::OriginPolicy> policy;
        {
            MutexLock lock(m_mutex);
            policy = m_policy;
        }
        for (const std::string& pattern : remembered) {
            std::string error;
            if (!policy->Remember(pattern, allow, &error))
                LogOutside("consent for %s: the answer cannot be remembered: %s", pattern.c_str(), error.c_str());
        }
    }
    std::vector<ClientId> refused;
    {
        MutexLock lock(m_mutex);
        auto open = m_openQuestions.find(origin);
        // OnClientClosed may have withdrawn the question while the policy was updated without the
        // lock, so it is checked again.
        if (open == m_openQuestions.end() || open->second != question) return;  // withdrawn meanwhile
        m_openQuestions.erase(open);
        if (answer == inkwise::ConsentAnswer::kAllowOnce) m_allowedOnce[origin] = std::chrono::steady_clock::now();
        for (auto& [id, page] : m_pages) {
            // Only pages still waiting for this question are touched; granted pages of the same
            // origin stay as they are.
            if (page.consent != Page::Consent::kPending || page.origin != origin) continue;
            std::deque<PageRequest> waiting;
            waiting.swap(page.waiting);
            if (!allow) {
                // kClosing makes Admit drop the page's later requests. The requests that waited
                // are destroyed with the local deque.
                page.consent = Page::Consent::kClosing;
                refused.push_back(id);
                continue;
            }
            page.consent = Page::Consent::kGranted;
            // Under the lock, so that the page's later frames (server thread) queue behind these.
            m_hooks.post(id, ConsentText("granted", origin));
            // The waiting requests go out in arrival order, after the "granted" text.
            for (PageRequest& request : waiting) SubmitLocked(std::move(request));
        }
    }
    const char* reason = RefusalReason(answer);
    // The close hook runs after the lock is released.
    for (ClientId id : refused) m_hooks.close(id, kClosePolicyViolation, reason);
}

std::string PageAdmission::ConsentText(const char* state, const std::string& origin) {
    // Example: a message with "func" "Consent", "state" "pending" and the page's origin.
    Json::Value message(Json::objectValue);
    message["func"] = "Consent";
    message["state"] = state;
    message["origin"] = origin;
    return jsontext::StyledText(message);
}

void PageAdmission::Admit(PageRequest request) {
    MutexLock lock(m_mutex);
    // A client never opened here (a test feeding frames directly) is served like an admitted one.
    auto it = m_pages.find(request.client);
    // The origin recorded at opening replaces whatever the request carried.
    if (it != m_pages.end()) request.origin = it->second.origin;
    if (it != m_pages.end() && it->second.consent == Page::Consent::kClosing) return;
    if (it != m_pages.end() && it->second.consent == Page::Consent::kPending) {
        std::deque<PageRequest>& waiting = it->second.waiting;
        // The deque holds real requests first and TooManyWaiting answers after them, since answers
        // are added only once requests reach the limit. Example: with m_maxWaiting 4 and 6
        // waiting, this calls WaitingTurnFor(4, 2, 4).
        const size_t requests = std::min(waiting.size(), m_maxWaiting);
        switch (WaitingTurnFor(requests, waiting.size() - requests, m_maxWaiting)) {
            case WaitingTurn::kWait:
                waiting.push_back(std::move(request));
                break;
            case WaitingTurn::kRefuse:
                // Answered "-7" in its turn, after the requests before it.
                waiting.push_back(TooManyWaiting(request));
                break;
            case WaitingTurn::kClose:
                it->second.consent = Page::Consent::kClosing;  // its later requests are dropped
                // The page stays in m_pages as kClosing until OnClientClosed removes it.
                m_hooks.close(request.client, kClosePolicyViolation, kTooManyWaitingMsg);
                break;
        }
        return;
    }
    SubmitLocked(std::move(request));
}

void PageAdmission::SubmitLocked(PageRequest request) {
    const ClientId client = request.client;
    // When submit refuses, a page unknown here, such as a test client, is only closed.
    if (m_hooks.submit(std::move(request))) return;
    auto page = m_pages.find(client);
    if (page != m_pages.end()) page->second.consent = Page::Consent::kClosing;  // later ones dropped
    m_hooks.close(client, kClosePolicyViolation, kTooManyWaitingMsg);
}

std::string PageAdmission::OriginOf(ClientId client) {
    MutexLock lock(m_mutex);
    const auto page = m_pages.find(client);
    // The result is empty both for an unknown client and for a page without an Origin.
    return page != m_pages.end() ? page->second.origin : std::string();
}

std::vector<std::string> PageAdmission::ConnectedOrigins(ClientId holder, std::string* holderOrigin) {
    std::set<std::string> connected;
    MutexLock lock(m_mutex);
    for (const auto& [id, page] : m_pages) {
        // A page without an Origin (not a browser) is shown by no name.
        if (page.origin.empty()) continue;
        // A std::set gives the origins sorted and once each. Pending pages are not listed, but the
        // holder's origin is reported whatever its consent. holderOrigin is left untouched when
        // the holder has no Origin.
        if (page.consent == Page::Consent::kGranted) connected.insert(page.origin);
        if (id == holder && holderOrigin != nullptr) *holderOrigin = page.origin;
    }
    return std::vector<std::string>(connected.begin(), connected.end());
}

std::vector<std::string> PageAdmission::AllowedOnceOrigins() {
    std::vector<std::string> candidates;
    std::vector<std::string> allowed;
    MutexLock lock(m_mutex);
    for (const auto& entry : m_allowedOnce) candidates.push_back(entry.first);
    // AllowedOnceLocked erases an expired entry: not while walking the map.
    for (const std::string& origin : candidates)
        if (AllowedOnceLocked(origin)) allowed.push_back(origin);
    return allowed;
}
