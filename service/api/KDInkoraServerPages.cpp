// KDInkoraServer: the pages (connections), their consent, and the way of a request to the pad
// worker and of its reply back to its page.
#include "KDInkoraServer.h"

#include "JsonText.h"

#include "ConsentPrompt.h"
#include "OriginPolicy.h"
#include "PadWorker.h"
#include "easylog.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace {

// Close code of a page the user did not let in (policy violation).
constexpr int kClosePolicyViolation = 1008;
constexpr const char* kReasonDenied = "denied by the user";
constexpr const char* kReasonNoAnswer = "no answer from the user";

// "ret" of a request beyond kMaxWaitingRequests.
constexpr int kTooManyRet = -7;
constexpr const char* kTooManyMsg = "too many requests waiting";
// "ret" and "msg" of another page's pad request while a long one runs; "ret" of "GetDeviceStatus"
// then when the link has lost the pad.
constexpr int kLongBusyRet = 11;
constexpr const char* kLongBusyMsg = "busy: the pad is busy with another page's request";
constexpr int kStatusNoPadRet = 9;

const char* AnswerName(inkwise::ConsentAnswer answer) {
    switch (answer) {
        case inkwise::ConsentAnswer::kAllowOnce: return "allowed once";
        case inkwise::ConsentAnswer::kAlwaysAllow: return "always allowed";
        case inkwise::ConsentAnswer::kDeny: return "denied";
        case inkwise::ConsentAnswer::kNoAnswer: break;
    }
    return "not answered";
}

}  // namespace

void KDInkoraServer::SetOriginPolicy(std::shared_ptr<inkwise::OriginPolicy> policy) {
    if (!policy) return;
    MutexLock lock(m_pagesMutex);
    m_policy = std::move(policy);
}

bool KDInkoraServer::CaptureRunning() {
    MutexLock lock(m_captureLock);
    return m_captureHolder != kNoClient || m_evaluationHolder != kNoClient;
}

void KDInkoraServer::SetConsentPrompt(inkwise::ConsentPrompt* prompt) {
    MutexLock lock(m_pagesMutex);
    m_prompt = prompt;
}

void KDInkoraServer::SetAllowOnceGrace(std::chrono::milliseconds grace) {
    MutexLock lock(m_pagesMutex);
    m_allowOnceGrace = grace;
}

bool KDInkoraServer::AllowedOnceLocked(const std::string& origin) {
    auto it = m_allowedOnce.find(origin);
    if (it == m_allowedOnce.end()) return false;
    for (const auto& [id, page] : m_pages)
        if (page.origin == origin && page.consent == Page::Consent::kGranted) return true;
    if (std::chrono::steady_clock::now() - it->second < m_allowOnceGrace) return true;
    m_allowedOnce.erase(it);
    return false;
}

void KDInkoraServer::ClosePage(ClientId client, int code, const std::string& reason) {
    CloseClient(client, code, reason);
}

WsServer::OriginDecision KDInkoraServer::CheckOrigin(const std::string& origin) {
    const std::optional<std::string> normalised = inkwise::NormaliseOrigin(origin);
    if (!normalised) return {OriginAccess::kRefused, origin};
    std::shared_ptr<inkwise::OriginPolicy> policy;
    inkwise::ConsentPrompt* prompt;
    {
        MutexLock lock(m_pagesMutex);
        policy = m_policy;
        prompt = m_prompt;
    }
    std::vector<std::string> problems;
    const inkwise::OriginVerdict verdict = policy->Check(*normalised, GetListenPort(), &problems);
    for (const std::string& problem : problems) KDLogI("origin list: skipped %s", problem.c_str());
    switch (verdict) {
        case inkwise::OriginVerdict::kAllowed: return {OriginAccess::kAllowed, *normalised};
        case inkwise::OriginVerdict::kDenied: return {OriginAccess::kRefused, *normalised};
        case inkwise::OriginVerdict::kUnknown: break;
    }
    {
        MutexLock lock(m_pagesMutex);
        if (AllowedOnceLocked(*normalised)) return {OriginAccess::kAllowed, *normalised};
    }
    const bool ask = prompt != nullptr && prompt->CanAsk();
    return {ask ? OriginAccess::kAsk : OriginAccess::kRefused, *normalised};
}

void KDInkoraServer::OnClientOpened(const ClientInfo& client) {
    bool ask = false;
    uint64_t question = 0;
    inkwise::ConsentPrompt* prompt = nullptr;
    {
        MutexLock lock(m_pagesMutex);
        Page& page = m_pages[client.id];
        page.origin = client.origin;
        if (!client.consentNeeded) return;
        page.consent = Page::Consent::kPending;
        auto [it, added] = m_openQuestions.emplace(client.origin, 0);
        if (added) it->second = ++m_lastQuestion;
        ask = added;
        question = it->second;
        prompt = m_prompt;
        // Under the lock: the answer (on another thread) cannot overtake this message.
        PostToPages(client.id, ConsentText("pending", client.origin), true);
    }
    KDLogI("page %llu of %s waits for the user's consent", static_cast<unsigned long long>(client.id),
           client.origin.c_str());
    if (!ask) return;  // the question asked for an earlier page of this origin answers it too
    if (prompt == nullptr) return OnConsentAnswer(client.origin, question, inkwise::ConsentAnswer::kNoAnswer);
    const std::shared_ptr<AnswerTarget> target = m_answerTarget;
    const std::string origin = client.origin;
    // The answer comes on the prompt's thread.
    prompt->Ask(origin, [target, origin, question](inkwise::ConsentAnswer answer) {
        DeliverAnswer(target, origin, question, answer);
    });
}

void KDInkoraServer::OnClientClosed(ClientId client) {
    std::string withdrawn;
    inkwise::ConsentPrompt* prompt = nullptr;
    {
        MutexLock lock(m_pagesMutex);
        auto closed = m_pages.find(client);
        if (closed != m_pages.end()) {
            const std::string origin = closed->second.origin;
            m_pages.erase(closed);
            bool others = false;
            for (const auto& [id, page] : m_pages) others = others || page.origin == origin;
            if (!others) {
                // "Allow once" lasts a while after the origin's last page.
                auto once = m_allowedOnce.find(origin);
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
        KDLogI("consent for %s: withdrawn, the site's pages have gone", withdrawn.c_str());
        if (prompt != nullptr) prompt->Withdraw(withdrawn);
    }
    m_worker->Drop(client);
    DropEvidenceOf(client);
    bool endCapture;
    {
        MutexLock lock(m_captureLock);
        if (m_evaluationHolder == client) m_evaluationHolder = kNoClient;
        if (m_padHolder == client && m_captureHolder != client) m_padHolder = kNoClient;
        endCapture = m_captureHolder == client;
    }
    // Before any other page's next request: that page may want to start its own capture. The job
    // runs on the pad worker.
    if (endCapture) m_worker->PushUrgent([this, client] { EndCaptureOf(client); });
}

// Prompt's thread.
void KDInkoraServer::DeliverAnswer(const std::shared_ptr<AnswerTarget>& target, const std::string& origin,
                                   uint64_t question, inkwise::ConsentAnswer answer) {
    try {
        MutexLock lock(target->mutex);
        if (target->server != nullptr) target->server->OnConsentAnswer(origin, question, answer);
    } catch (const std::exception& e) {
        KDLogI("consent for %s: the answer was lost: %s", origin.c_str(), e.what());
    }
}

void KDInkoraServer::OnConsentAnswer(const std::string& origin, uint64_t question, inkwise::ConsentAnswer answer) {
    {
        MutexLock lock(m_pagesMutex);
        auto open = m_openQuestions.find(origin);
        if (open == m_openQuestions.end() || open->second != question) return;  // withdrawn
    }
    KDLogI("consent for %s: %s", origin.c_str(), AnswerName(answer));
    const bool allow = answer == inkwise::ConsentAnswer::kAllowOnce ||
                       answer == inkwise::ConsentAnswer::kAlwaysAllow;
    if (answer == inkwise::ConsentAnswer::kAlwaysAllow || answer == inkwise::ConsentAnswer::kDeny) {
        std::shared_ptr<inkwise::OriginPolicy> policy;
        {
            MutexLock lock(m_pagesMutex);
            policy = m_policy;
        }
        std::string error;
        if (!policy->Remember(origin, allow, &error))
            KDLogI("consent for %s: the answer cannot be remembered: %s", origin.c_str(), error.c_str());
    }
    std::vector<ClientId> refused;
    {
        MutexLock lock(m_pagesMutex);
        auto open = m_openQuestions.find(origin);
        if (open == m_openQuestions.end() || open->second != question) return;  // withdrawn meanwhile
        m_openQuestions.erase(open);
        if (answer == inkwise::ConsentAnswer::kAllowOnce) m_allowedOnce[origin] = std::chrono::steady_clock::now();
        for (auto& [id, page] : m_pages) {
            if (page.consent != Page::Consent::kPending || page.origin != origin) continue;
            std::deque<PageRequest> waiting;
            waiting.swap(page.waiting);
            if (!allow) {
                page.consent = Page::Consent::kClosing;
                refused.push_back(id);
                continue;
            }
            page.consent = Page::Consent::kGranted;
            // Under the lock, so that the page's later frames (server thread) queue behind these.
            PostToPages(id, ConsentText("granted", origin), true);
            for (PageRequest& request : waiting) SubmitLocked(std::move(request));
        }
    }
    const char* reason = answer == inkwise::ConsentAnswer::kDeny ? kReasonDenied : kReasonNoAnswer;
    for (ClientId id : refused) ClosePage(id, kClosePolicyViolation, reason);
}

std::string KDInkoraServer::ConsentText(const char* state, const std::string& origin) {
    Json::Value message(Json::objectValue);
    message["func"] = "Consent";
    message["state"] = state;
    message["origin"] = origin;
    return jsontext::StyledText(message);
}

void KDInkoraServer::Admit(PageRequest request) {
    MutexLock lock(m_pagesMutex);
    // A client never opened here (a test feeding frames directly) is served like an admitted one.
    auto it = m_pages.find(request.client);
    if (it != m_pages.end() && it->second.consent == Page::Consent::kClosing) return;
    if (it != m_pages.end() && it->second.consent == Page::Consent::kPending) {
        std::deque<PageRequest>& waiting = it->second.waiting;
        if (waiting.size() < kMaxWaitingRequests) {
            waiting.push_back(std::move(request));
        } else if (waiting.size() < 2 * kMaxWaitingRequests) {
            // Answered "-7" in its turn, after the requests before it.
            waiting.push_back(TooManyWaiting(request));
        } else {
            it->second.consent = Page::Consent::kClosing;  // its later requests are dropped
            ClosePage(request.client, kClosePolicyViolation, kTooManyMsg);
        }
        return;
    }
    SubmitLocked(std::move(request));
}

void KDInkoraServer::SubmitLocked(PageRequest request) {
    const ClientId client = request.client;
    if (!request.call) {
        // No pad needed: answered now, unless replies to earlier requests of the page are still
        // to come (the page gets its replies in the order of its requests).
        if (!m_worker->HasWork(client)) return PostReply(request);
    } else if (request.call->kind == PadCall::Kind::kStatus && m_worker->Busy() &&
               !m_worker->HasWork(client)) {
        // The pad is busy with another page's request, which may take minutes (an evaluation):
        // its last answer stands until a hot-plug event.
        const int status = m_lastDeviceStatus;
        if (status != kStatusUnknown) {
            request.reply["ret"] = std::to_string(status);
            return PostReply(request);
        }
        if (AnswerWhileLongRequest(&request)) return PostReply(request);
    } else if (!m_worker->HasWork(client) && AnswerWhileLongRequest(&request)) {
        return PostReply(request);
    }
    // The job (pad worker) owns the request; the worker never runs it after the page's Drop.
    auto shared = std::make_shared<PageRequest>(std::move(request));
    const bool queued = m_worker->Push(client, [this, shared] {
        if (shared->call)
            RunPadRequest(std::move(*shared));
        else
            PostReply(*shared);
    });
    if (queued) return;
    // The "-7" follows the replies to the page's earlier requests; a page that goes on sending
    // while as many refusals wait again is closed.
    auto refused = std::make_shared<PageRequest>(TooManyWaiting(*shared));
    auto post = [this, refused] { PostReply(*refused); };
    if (!m_worker->PushAfterLast(client, post)) {
        // Its waiting jobs have just been taken: the refusal waits in their place.
        if (m_worker->Push(client, post)) return;
        auto page = m_pages.find(client);
        if (page != m_pages.end()) page->second.consent = Page::Consent::kClosing;  // later ones dropped
        ClosePage(client, kClosePolicyViolation, kTooManyMsg);
    }
}

bool KDInkoraServer::AnswerWhileLongRequest(PageRequest* request) {
    const ClientId holder = m_longRequestClient;
    if (holder == kNoClient || holder == request->client) return false;
    switch (request->call->kind) {
        case PadCall::Kind::kSignatureData:
            return false;  // the record needs no pad
        case PadCall::Kind::kStatus:
            // The pad's own status was never read: the link's word. The pad answered the running
            // request's page, so unless the link has lost it since, it is there.
            request->reply["ret"] = std::to_string(m_linkAttached == 0 ? kStatusNoPadRet : 0);
            return true;
        default:
            request->reply["ret"] = request->reply["func"].asString() == "SetEvaluateCmd"
                                        ? Json::Value(kLongBusyRet)
                                        : Json::Value(std::to_string(kLongBusyRet));
            request->reply["msg"] = kLongBusyMsg;
            return true;
    }
}

void KDInkoraServer::PostReply(const PageRequest& request) {
    if (request.id.isNull()) return PostToPages(request.client, jsontext::StyledText(request.reply), true);
    Json::Value reply = request.reply;
    reply["id"] = request.id;
    PostToPages(request.client, jsontext::StyledText(reply), true);
}

KDInkoraServer::PageRequest KDInkoraServer::TooManyWaiting(const PageRequest& request) {
    PageRequest refused;
    refused.client = request.client;
    refused.id = request.id;
    refused.reply = Json::Value(Json::objectValue);
    refused.reply["func"] = request.reply["func"];
    // "SetEvaluateCmd" replies carry a numeric "ret", the others a string.
    const bool numeric = request.reply["func"].asString() == "SetEvaluateCmd";
    refused.reply["ret"] = numeric ? Json::Value(kTooManyRet) : Json::Value(std::to_string(kTooManyRet));
    refused.reply["msg"] = kTooManyMsg;
    return refused;
}

KDInkoraServer::ServiceState KDInkoraServer::GetServiceState() {
    ServiceState state;
    const int status = m_lastDeviceStatus;
    if (status == 0) state.pad = ServiceState::Pad::kConnected;
    else if (status != kStatusUnknown) state.pad = ServiceState::Pad::kAbsent;
    ClientId holder;
    {
        MutexLock lock(m_captureLock);
        holder = m_captureHolder;
        state.padModel.assign(m_deviceInfo.ProductName, strnlen(m_deviceInfo.ProductName, sizeof m_deviceInfo.ProductName));
        state.padSerial.assign(m_deviceInfo.serial, strnlen(m_deviceInfo.serial, sizeof m_deviceInfo.serial));
    }
    state.captureRunning = holder != kNoClient;
    std::set<std::string> connected;
    {
        MutexLock lock(m_pagesMutex);
        for (const auto& [id, page] : m_pages) {
            // A page without an Origin (not a browser) is shown by no name.
            if (page.origin.empty()) continue;
            if (page.consent == Page::Consent::kGranted) connected.insert(page.origin);
            if (id == holder) state.captureOrigin = page.origin;
        }
    }
    state.connectedOrigins.assign(connected.begin(), connected.end());
    return state;
}

void KDInkoraServer::RefreshPadState() {
    // One at a time: the worker may be busy for minutes (an evaluation).
    if (m_padRefreshQueued.exchange(true)) return;
    // Pad worker.
    m_worker->PushUrgent([this] {
        m_padRefreshQueued = false;
        Json::Value reply(Json::objectValue);
        OnGetDeviceStatus(&reply);
        if (m_lastDeviceStatus == 0) OnGetDeviceInfo(&reply);
    });
}
