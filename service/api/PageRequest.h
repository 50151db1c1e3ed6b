// PageRequest: one parsed request of a page on its way to the pad and back, and the refusals the
// dispatcher and the page admission share.
#pragma once

#include "CaptureSession.h"
#include "DocumentHash.h"
#include "WsServer.h"

#include <json/value.h>

#include <cstddef>
#include <optional>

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
    WsServer::ClientId client = WsServer::kNoClient;
    Json::Value id;     // the request's "id" (null: none)
    Json::Value reply;  // holds "func" (and the answer when no pad call is needed)
    std::optional<PadCall> call;
};

// Close code of a page that is not let in or sends on regardless (policy violation).
constexpr int kClosePolicyViolation = 1008;
// "msg" of a request beyond the waiting limit, and the reason of a page closed for sending on.
constexpr const char* kTooManyWaitingMsg = "too many requests waiting";

// The "-7" reply to request (no pad call): too many of its page's requests wait.
PageRequest TooManyWaiting(const PageRequest& request);
