// PageRequest: the refusal of a request beyond the waiting limit.
#include "PageRequest.h"

#include <string>

namespace {

// "ret" of a request beyond the waiting limit.
constexpr int kTooManyRet = -7;

}  // namespace

PageRequest TooManyWaiting(const PageRequest& request) {
    PageRequest refused;
    refused.client = request.client;
    refused.id = request.id;
    refused.reply = Json::Value(Json::objectValue);
    refused.reply["func"] = request.reply["func"];
    // "SetEvaluateCmd" replies carry a numeric "ret", the others a string.
    const bool numeric = request.reply["func"].asString() == "SetEvaluateCmd";
    refused.reply["ret"] = numeric ? Json::Value(kTooManyRet) : Json::Value(std::to_string(kTooManyRet));
    refused.reply["msg"] = kTooManyWaitingMsg;
    return refused;
}
