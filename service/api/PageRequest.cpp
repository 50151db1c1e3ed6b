// PageRequest: error replies, the refusal of a request beyond the waiting limit, and the way of a
// reply to its page.
#include "PageRequest.h"

#include "JsonText.h"

#include <string>

namespace {

// "ret" of a request beyond the waiting limit.
constexpr int kTooManyRet = -7;

}  // namespace

void SetErrorReply(Json::Value* reply, int ret, const std::string& msg) {
    const bool numeric = (*reply)["func"].asString() == "SetEvaluateCmd";
    (*reply)["ret"] = numeric ? Json::Value(ret) : Json::Value(std::to_string(ret));
    (*reply)["msg"] = msg;
}

PageRequest TooManyWaiting(const PageRequest& request) {
    PageRequest refused;
    refused.client = request.client;
    refused.origin = request.origin;
    refused.id = request.id;
    refused.reply = Json::Value(Json::objectValue);
    refused.reply["func"] = request.reply["func"];
    SetErrorReply(&refused.reply, kTooManyRet, kTooManyWaitingMsg);
    return refused;
}

void PostReply(PageLink& pages, const PageRequest& request) {
    if (request.id.isNull()) return pages.Post(request.client, jsontext::StyledText(request.reply), true);
    Json::Value reply = request.reply;
    reply["id"] = request.id;
    pages.Post(request.client, jsontext::StyledText(reply), true);
}
