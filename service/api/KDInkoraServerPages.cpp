// KDInkoraServer: the pages (connections), their consent, and the way of a request to the pad
// worker and of its reply back to its page.
#include "KDInkoraServer.h"

#include "JsonText.h"

#include "ConsentPrompt.h"
#include "OriginPolicy.h"
#include "PadWorker.h"
#include "easylog.h"

#include <utility>

namespace {

// Close code of a page the user did not let in (policy violation).
constexpr int kClosePolicyViolation = 1008;
constexpr const char* kReasonDenied = "denied by the user";
constexpr const char* kReasonNoAnswer = "no answer from the user";

// "ret" of a request beyond kMaxWaitingRequests.
constexpr int kTooManyRet = -7;
constexpr const char* kTooManyMsg = "too many requests waiting";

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

void KDInkoraServer::SetConsentPrompt(inkwise::ConsentPrompt* prompt) {
    MutexLock lock(m_pagesMutex);
    m_prompt = prompt;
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
    for (const std::string& problem : problems) KDLogI("origin list: %s", problem.c_str());
    switch (verdict) {
        case inkwise::OriginVerdict::kAllowed: return {OriginAccess::kAllowed, *normalised};
        case inkwise::OriginVerdict::kDenied: return {OriginAccess::kRefused, *normalised};
        case inkwise::OriginVerdict::kUnknown: break;
    }
    const bool ask = prompt != nullptr && prompt->CanAsk();
    return {ask ? OriginAccess::kAsk : OriginAccess::kRefused, *normalised};
}

void KDInkoraServer::OnClientOpened(const ClientInfo& client) {
    bool ask = false;
    inkwise::ConsentPrompt* prompt = nullptr;
    {
        MutexLock lock(m_pagesMutex);
        Page& page = m_pages[client.id];
        page.origin = client.origin;
        if (!client.consentNeeded) return;
        page.consent = Page::Consent::kPending;
        ask = m_openQuestions.insert(client.origin).second;
        prompt = m_prompt;
        // Under the lock: the answer (on another thread) cannot overtake this message.
        PostToPages(client.id, ConsentText("pending", client.origin), true);
    }
    KDLogI("page %llu of %s waits for the user's consent", static_cast<unsigned long long>(client.id),
           client.origin.c_str());
    if (!ask) return;  // the question asked for an earlier page of this origin answers it too
    if (prompt == nullptr) return OnConsentAnswer(client.origin, inkwise::ConsentAnswer::kNoAnswer);
    const std::shared_ptr<AnswerTarget> target = m_answerTarget;
    const std::string origin = client.origin;
    // The answer comes on the prompt's thread.
    prompt->Ask(origin, [target, origin](inkwise::ConsentAnswer answer) { DeliverAnswer(target, origin, answer); });
}

void KDInkoraServer::OnClientClosed(ClientId client) {
    {
        // An open question stays: its answer is still remembered for the origin.
        MutexLock lock(m_pagesMutex);
        m_pages.erase(client);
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
                                   inkwise::ConsentAnswer answer) {
    try {
        MutexLock lock(target->mutex);
        if (target->server != nullptr) target->server->OnConsentAnswer(origin, answer);
    } catch (const std::exception& e) {
        KDLogI("consent for %s: the answer was lost: %s", origin.c_str(), e.what());
    }
}

void KDInkoraServer::OnConsentAnswer(const std::string& origin, inkwise::ConsentAnswer answer) {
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
        m_openQuestions.erase(origin);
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
        if (it->second.waiting.size() >= kMaxWaitingRequests)
            PostTooManyWaiting(request);
        else
            it->second.waiting.push_back(std::move(request));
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
    }
    // The job (pad worker) owns the request; the worker never runs it after the page's Drop.
    auto shared = std::make_shared<PageRequest>(std::move(request));
    const bool queued = m_worker->Push(client, [this, shared] {
        if (shared->call)
            RunPadRequest(std::move(*shared));
        else
            PostReply(*shared);
    });
    if (!queued) PostTooManyWaiting(*shared);
}

void KDInkoraServer::PostReply(const PageRequest& request) {
    if (request.id.isNull()) return PostToPages(request.client, jsontext::StyledText(request.reply), true);
    Json::Value reply = request.reply;
    reply["id"] = request.id;
    PostToPages(request.client, jsontext::StyledText(reply), true);
}

void KDInkoraServer::PostTooManyWaiting(const PageRequest& request) {
    PageRequest refused;
    refused.client = request.client;
    refused.id = request.id;
    refused.reply = Json::Value(Json::objectValue);
    refused.reply["func"] = request.reply["func"];
    // "SetEvaluateCmd" replies carry a numeric "ret", the others a string.
    const bool numeric = request.reply["func"].asString() == "SetEvaluateCmd";
    refused.reply["ret"] = numeric ? Json::Value(kTooManyRet) : Json::Value(std::to_string(kTooManyRet));
    refused.reply["msg"] = kTooManyMsg;
    PostReply(refused);
}
