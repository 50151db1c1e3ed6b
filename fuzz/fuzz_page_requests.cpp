// Page requests into the service's dispatcher (KDInkoraServer::HandlerWsMsg), with the device
// library faked at the Sign boundary (the service tests' fake), interleaved with what the library
// would call back: pen samples, buttons and evaluation results. Capture runs in either mode over
// whatever geometry the fake pad reports.
//
// Input: records, each starting with an op byte (taken modulo 5; fields big-endian):
//   0  a frame from a page: u16 length, the text
//   1  a touch sample: x, y, pressure, btnId as u32 (delivered only while capture runs)
//   2  an evaluation result: ret, choice, flag as u32
//   3  the fake's result for the next requests: u8 request (modulo 4), u32 result
//   4  the pad's information for "GetDeviceInfo": u8 width choice, u8 height choice, u32 pressure
//      level, u8 length and that many bytes of serial
//
// Checked besides the sanitizers: a frame that parses as JSON gets exactly one reply, whose
// "func" is the request's "func" when that is a string (else empty); every message sent is a
// JSON object.
#include "FakeInkwiseDevice.h"
#include "FuzzInput.h"
#include "KDInkoraServer.h"

#include <easylogging++.h>
#include <json/json.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

INITIALIZE_EASYLOGGINGPP

namespace {

// The dispatcher with its sends kept instead of handed to the WebSocket layer.
class FuzzServer : public KDInkoraServer {
public:
    FuzzServer() { SetInstanceForTest(this); }
    ~FuzzServer() override {
        StopServing();
        SetInstanceForTest(nullptr);
    }
    struct Posted {
        std::string text;
        bool bLog;
    };
    // Written by the pad worker (replies) and this thread (callbacks, immediate replies); read by
    // this thread once the worker is idle.
    std::vector<Posted> posted;  // guarded by mutex
    std::mutex mutex;

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return posted.size();
    }
    Posted Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return posted.back();
    }

protected:
    void PostToPages(ClientId, const std::string& text, bool bLog) override {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back({text, bLog});
    }
};

// The one page the frames come from.
constexpr KDInkoraServer::ClientId kPage = 1;

bool Parse(const std::string& text, Json::Value* root) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

// Well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80)
            n = 0, cp = c;
        else if ((c & 0xE0) == 0xC0)
            n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            n = 3, cp = c & 0x07;
        else
            return false;
        if (i + n >= s.size() && n > 0) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Sizes a pad might report, ordinary and absurd.
int64_t Side(uint8_t choice, uint8_t extra) {
    static const int64_t kSides[] = {0, -1, 1, 2, 480, 800, 8192, 8193, INT64_MAX, INT64_MIN, 4096, 37};
    if (choice < sizeof kSides / sizeof kSides[0]) return kSides[choice];
    return static_cast<int64_t>(choice) * 8 + extra % 8;
}

const char* const kRequests[] = {"GetDeviceStatus", "GetDeviceInfo", "SetCmdToDevice", "SetEvaluateCmd"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);  // the dispatcher prints every request
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fakedev::Reset();
    fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(800, 480, 2048));
    FuzzServer server;
    fuzzin::Input in(data, size);
    while (!in.empty()) {
        switch (in.u8() % 5) {
            case 0: {
                const std::string frame = in.run16();
                const size_t before = server.Count();
                server.HandlerWsMsg(kPage, frame);
                FUZZ_CHECK(server.WaitUntilIdle(std::chrono::seconds(60)));
                Json::Value request;
                if (!Parse(frame, &request)) break;
                // Replies are logged, messages of the pad's callbacks are not; the fake calls no
                // callback from inside a request. Ending a capture (flag 3 or 4) first sends the
                // samples still pending to the page, so the reply comes last, after at most that.
                FUZZ_CHECK(server.Count() >= before + 1 && server.Count() <= before + 2);
                const FuzzServer::Posted last = server.Last();
                FUZZ_CHECK(last.bLog);
                // The styled writer escapes everything outside ASCII: every reply is a valid text
                // frame, whatever bytes the request held.
                const std::string& text = last.text;
                FUZZ_CHECK(std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }));
                Json::Value reply;
                FUZZ_CHECK(Parse(text, &reply) && reply.isObject());
                const Json::Value& func = request.isObject() ? request["func"] : Json::Value();
                // A "func" that is not UTF-8 comes back as the writer decoded it.
                if (func.isString() && IsUtf8(func.asString())) FUZZ_CHECK(reply["func"].asString() == func.asString());
                if (!func.isString()) FUZZ_CHECK(reply["func"].asString().empty());
                break;
            }
            case 1: {
                TOUCH_INFO t;
                t.x = static_cast<int32_t>(in.u32());
                t.y = static_cast<int32_t>(in.u32());
                t.pressure = static_cast<int32_t>(in.u32());
                t.btnId = static_cast<int32_t>(in.u32());
                fakedev::DeliverTouch(t);
                break;
            }
            case 2: {
                const int ret = static_cast<int>(in.u32());
                const int choice = static_cast<int>(in.u32());
                const int flag = static_cast<int>(in.u32());
                fakedev::DeliverEvaluation(ret, choice, flag);
                break;
            }
            case 3: {
                const char* request = kRequests[in.u8() % 4];
                fakedev::SetResult(request, static_cast<int>(in.u32()));
                break;
            }
            default: {
                const uint8_t w = in.u8();
                const uint8_t h = in.u8();
                const int64_t width = Side(w, h);
                int64_t height = Side(h, w);
                // Both sides usable and large: an image of hundreds of MB, encoded every eleventh
                // sample, would only slow the search down.
                if (width > 0 && height > 0 && width <= KDInkoraServer::kMaxImageSide &&
                    height <= KDInkoraServer::kMaxImageSide && width * height > 4096 * 1024)
                    height = 3;
                DEVICE_INFO info = fakedev::MakeDeviceInfo(width, height, static_cast<int32_t>(in.u32()));
                const std::string serial = in.bytes(in.u8());
                memset(info.serial, 0, sizeof info.serial);
                memcpy(info.serial, serial.data(),
                       std::min(serial.size(), sizeof info.serial));  // may fill it without a zero
                fakedev::SetDeviceInfo(info);
                break;
            }
        }
    }
    std::lock_guard<std::mutex> lock(server.mutex);
    for (const auto& p : server.posted) {
        Json::Value message;
        FUZZ_CHECK(Parse(p.text, &message) && message.isObject());
    }
    return 0;
}
