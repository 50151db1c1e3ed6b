// The pad's JSON messages into the command manager's dispatcher (HidJsonMgr::OnHidMsgCallback),
// as the link's consumer thread delivers them. No pad: requests are not made, only replies,
// touch samples and evaluation results arrive.
//
// Input: the whole input is one message. Checked besides the sanitizers: a "TouchInfo" message
// whose "info" is an array of n elements calls the touch callback exactly n times, and any other
// message calls it never; a pending evaluation's callback is called at most once, only for a
// "SetEvaluateCmd" message, and with a flag other than 0 (an evaluation is kept pending: after each
// call a new one is asked for, which fails to reach a pad but leaves its callback in place).
#include "FuzzInput.h"
#include "HidJsonMgr.h"
#include "InkwiseIdentity.h"
#include "KDErrorCode.h"
#include "baselib.h"

#include <easylogging++.h>
#include <json/json.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

long g_touches = 0;
int g_evaluations = 0;
bool g_evaluationPending = false;

// Runs on this thread (the dispatcher calls it synchronously).
int CountTouch(TOUCH_INFO) {
    ++g_touches;
    return 0;
}

// Runs on this thread (the dispatcher calls it synchronously).
void CountEvaluation(int, int, int flag) {
    FUZZ_CHECK(flag != 0);  // flag 0 is the acknowledgement, not the user's choice
    ++g_evaluations;
}

void Deliver(const std::string& text) {
    HidJsonMgr::OnHidMsgCallback(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Leaves an evaluation pending: the pad's identity first (the request is refused without it),
// then the request, whose sending fails without a pad.
void AskForEvaluation() {
    Deliver(std::string(R"({"func":"GetDeviceInfo","ret":"0","PCode":")") + INKWISE_PAD_PCODE +
            R"(","Manufacturer":")" + INKWISE_PAD_MANUFACTURER + R"("})");
    FUZZ_CHECK(HidJsonMgr::get_instance()->KDSetEvaluateCmd(1, -1, 5, &CountEvaluation) == KD_ERR_OPEN_DEVICE);
    g_evaluationPending = true;
}

bool IsEvaluationMessage(const uint8_t* data, size_t size) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value msg;
    const char* text = reinterpret_cast<const char*>(data);
    try {
        if (!reader->parse(text, text + size, &msg, nullptr) || !msg.isObject()) return false;
    } catch (const std::exception&) {
        return false;
    }
    return msg["func"].isString() && msg["func"].asString() == "SetEvaluateCmd";
}

// Samples the dispatcher must pass on, judged with a reader of the same JSON library.
long ExpectedTouches(const uint8_t* data, size_t size) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value msg;
    const char* text = reinterpret_cast<const char*>(data);
    try {
        if (!reader->parse(text, text + size, &msg, nullptr) || !msg.isObject()) return 0;
    } catch (const std::exception&) {
        return 0;  // nesting beyond the reader's limit: the dispatcher drops it too
    }
    const Json::Value& func = msg["func"];
    if (!func.isString() || func.asString() != "TouchInfo") return 0;
    const Json::Value& info = msg["info"];
    return info.isArray() ? static_cast<long>(info.size()) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);  // the dispatcher prints every message
    KDInitLog();
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    HidJsonMgr::get_instance()->KDRegisterTouchInfoCallBack(&CountTouch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_evaluationPending) AskForEvaluation();
    g_touches = 0;
    g_evaluations = 0;
    HidJsonMgr::OnHidMsgCallback(data, static_cast<int>(size));
    FUZZ_CHECK(g_touches == ExpectedTouches(data, size));
    FUZZ_CHECK(g_evaluations <= 1);
    if (g_evaluations == 1) {
        FUZZ_CHECK(IsEvaluationMessage(data, size));
        g_evaluationPending = false;
    }
    return 0;
}
