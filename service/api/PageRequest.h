// PageRequest: one parsed request of a page on its way to the pad and back, and its error replies.
#pragma once

#include "CaptureSession.h"
#include "DocumentHash.h"
#include "PageLink.h"

#include <json/value.h>

#include <cstddef>
#include <optional>
#include <string>

// A request that passed its checks and needs the pad.
struct PadCall {
    enum class Kind { kStatus, kInfo, kCommand, kEvaluate, kSignatureData, kPicture } kind = Kind::kStatus;
    int flag = 0;
    int pointType = 1;
    int timeout = 0;
    int num = 0;
    Json::Value request = Json::Value();           // kSignatureData, kPicture: the page's request
    CaptureDelivery delivery = CaptureDelivery();  // kCommand, flag 1: "batch" and "frameMs"
    // kCommand with flag 1: the document the capture is bound to ("docHash"), if named.
    std::optional<inkwise::evidence::DocumentHash> docHash = std::nullopt;
};

// One request of a page on its way to the pad.
struct PageRequest {
    PageLink::ClientId client = PageLink::kNoClient;
    std::string origin;  // its page's origin, as admitted (empty: none, or not known)
    Json::Value id;      // the request's "id" (null: none)
    Json::Value reply;   // holds "func" (and the answer when no pad call is needed)
    std::optional<PadCall> call;
};

// Close code of a page that is not let in or sends on regardless (policy violation).
constexpr int kClosePolicyViolation = 1008;
// "msg" of a request beyond the waiting limit, and the reason of a page closed for sending on.
constexpr const char* kTooManyWaitingMsg = "too many requests waiting";

// Fills an error reply: "ret" (a JSON number in "SetEvaluateCmd" replies, a decimal string in the
// others) and "msg".
void SetErrorReply(Json::Value* reply, int ret, const std::string& msg);

// The "-7" reply to request (no pad call): too many of its page's requests wait.
PageRequest TooManyWaiting(const PageRequest& request);

// Hands the reply of request, with its "id", to its page only (logged).
void PostReply(PageLink& pages, const PageRequest& request);
