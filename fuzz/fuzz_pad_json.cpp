// The pad's JSON messages into the command manager's dispatcher (HidJsonMgr::OnHidMsgCallback),
// as the link's consumer thread delivers them. No pad: requests are not made, only replies,
// touch samples and evaluation results arrive.
//
// Input: the whole input is one message. Checked besides the sanitizers: a "TouchInfo" message
// whose "info" is an array of n elements calls the touch callback exactly n times, and any other
// message calls it never.
#include "FuzzInput.h"
#include "HidJsonMgr.h"
#include "baselib.h"

#include <easylogging++.h>
#include <json/json.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

long g_touches = 0;

// Runs on this thread (the dispatcher calls it synchronously).
int CountTouch(TOUCH_INFO) {
    ++g_touches;
    return 0;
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
    g_touches = 0;
    HidJsonMgr::OnHidMsgCallback(data, static_cast<int>(size));
    FUZZ_CHECK(g_touches == ExpectedTouches(data, size));
    return 0;
}
