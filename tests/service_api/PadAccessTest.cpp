// The pad access on its own: what a page is answered while the pad is free, held by another
// page's capture, picture or evaluation, or while its own requests wait; the holder leaving; the
// waiting limit; the bounds of a hold. No sockets and no dispatcher: pages are a recording
// PageLink, the device library is the fake, and the bounds' clock is moved by the test.
#include "FakeInkwiseDevice.h"
#include "MessageDecoding.h"
#include "PadAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ClientId = PadAccess::ClientId;

constexpr ClientId kA = 1;
constexpr ClientId kB = 2;
constexpr size_t kMaxWaiting = 4;

class RecordingPages : public PageLink {
public:
    struct Sent {
        ClientId client = kNoClient;
        Json::Value message;
    };
    // Any thread.
    void Post(ClientId client, const std::string& text, bool) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back({client, ParseMessage(text)});
    }
    void Close(ClientId client, int code, const std::string& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closes.push_back(std::to_string(client) + " " + std::to_string(code) + " " + reason);
    }
    std::vector<Sent> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Sent> taken;
        taken.swap(m_sent);
        return taken;
    }

private:
    std::mutex m_mutex;
    std::vector<Sent> m_sent;           // guarded by m_mutex
    std::vector<std::string> m_closes;  // guarded by m_mutex
};

// The library's touch callback reaches the access under test.
PadAccess* g_access = nullptr;
int TouchCallback(TOUCH_INFO info) {
    if (g_access != nullptr) g_access->OnTouchInfo(info);
    return 1;
}
void EvaluationCallback(int, int, int) {}

// A request as the dispatcher hands it on: func with flag (SetCmdToDevice) and an id.
PageRequest Request(ClientId client, const std::string& func, int flag = 0, const std::string& id = "") {
    PageRequest request;
    request.client = client;
    request.origin = client == kA ? "https://a.example" : "https://b.example";
    if (!id.empty()) request.id = id;
    request.reply = Json::Value(Json::objectValue);
    request.reply["func"] = func;
    if (func == "GetDeviceStatus") request.call = PadCall{PadCall::Kind::kStatus};
    if (func == "SetCmdToDevice") request.call = PadCall{PadCall::Kind::kCommand, flag};
    if (func == "SetEvaluateCmd") request.call = PadCall{PadCall::Kind::kEvaluate, 1, 1, 300, 5};
    if (func == "ShowPadPicture") request.call = PadCall{PadCall::Kind::kPicture};
    if (func == "GetSignatureData") request.call = PadCall{PadCall::Kind::kSignatureData};
    return request;
}

// "ret" and, when there, "retryAfter" of a reply: "11" or "11, retry after 60".
std::string Outcome(const Json::Value& reply) {
    std::string outcome = reply.isMember("ret") ? reply["ret"].asString() : "no ret";
    if (reply.isMember("retryAfter")) outcome += ", retry after " + reply["retryAfter"].asString();
    return outcome;
}

class PadAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakedev::Reset();
        now_ = std::chrono::steady_clock::time_point(1h);
        blockEvaluation_ = false;
        releasedOnce_ = false;
        entered_ = std::promise<void>();
        release_ = std::promise<void>();
        released_ = release_.get_future().share();
        fakedev::SetRequestHook([this](const std::string& func) {
            if (func != "SetEvaluateCmd" || !blockEvaluation_) return;
            entered_.set_value();
            released_.wait();
        });
        access_ = std::make_unique<PadAccess>(pages_, Hooks(), kMaxWaiting, PadAccess::Bounds(),
                                              [this] { return now_.load(); });
        g_access = access_.get();
    }
    void TearDown() override {
        Release();
        access_.reset();
        g_access = nullptr;
        fakedev::SetRequestHook(nullptr);
    }

    PadAccess::Hooks Hooks() {
        PadAccess::Hooks hooks;
        hooks.captureClock = [] { return std::chrono::steady_clock::now(); };
        hooks.touch = TouchCallback;
        hooks.evaluationResult = EvaluationCallback;
        // The evidence requests keep only their pad access part here: the picture holds the pad.
        hooks.signatureData = [](const PageRequest&, Json::Value* reply) { (*reply)["ret"] = "-30"; };
        hooks.picture = [this](const PageRequest& request, Json::Value* reply) {
            if (access_->RefuseIfHeld(request.client, reply)) return;
            access_->HoldPad(request);
            (*reply)["ret"] = "0";
        };
        return hooks;
    }

    // Submits the request: "now: <outcome>", "close", or "queued: <outcome>" once the pad worker
    // has run it (an evaluation that holds the worker is released first).
    std::string Ask(ClientId client, const std::string& func, int flag = 0) {
        PageRequest request = Request(client, func, flag);
        switch (access_->Submit(&request)) {
            case PadAccess::Answer::kReplyNow:
                return "now: " + Outcome(request.reply);
            case PadAccess::Answer::kClosePage:
                return "close";
            case PadAccess::Answer::kQueued:
                break;
        }
        Release();
        EXPECT_TRUE(access_->WaitUntilIdle(10s)) << "the pad worker is stuck";
        std::string outcome = "queued: none";
        for (const RecordingPages::Sent& sent : pages_.Take())
            if (sent.client == client && sent.message["func"] == func) outcome = "queued: " + Outcome(sent.message);
        return outcome;
    }
    // A's evaluation now waits for the pad's acknowledgement, holding the pad worker.
    void StartBlockingEvaluation() {
        blockEvaluation_ = true;
        PageRequest request = Request(kA, "SetEvaluateCmd");
        ASSERT_EQ(access_->Submit(&request), PadAccess::Answer::kQueued);
        ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);
    }
    void Release() {
        if (!blockEvaluation_ || releasedOnce_) return;
        releasedOnce_ = true;
        release_.set_value();
    }
    void Advance(std::chrono::steady_clock::duration d) { now_ = now_.load() + d; }

    RecordingPages pages_;
    std::atomic<std::chrono::steady_clock::time_point> now_;
    bool blockEvaluation_ = false;
    bool releasedOnce_ = false;
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::unique_ptr<PadAccess> access_;
};

// What is running, who asks what, and whether the holder left first -> what the asker is told.
TEST_F(PadAccessTest, WhoMayUseThePad) {
    enum class Running { kNothing, kCaptureOfA, kPictureOfA, kEvaluationOfA };
    struct Case {
        Running running;
        bool aLeaves;
        ClientId who;
        const char* func;
        int flag;
        const char* outcome;
    };
    const Case cases[] = {
        {Running::kNothing, false, kB, "GetDeviceStatus", 0, "queued: 0"},
        {Running::kNothing, false, kB, "Hello", 0, "now: no ret"},
        {Running::kNothing, false, kB, "SetCmdToDevice", 1, "queued: 0"},
        // Another page's capture: every pad command, picture and evaluation is busy.
        {Running::kCaptureOfA, false, kB, "SetCmdToDevice", 0, "queued: 11"},
        {Running::kCaptureOfA, false, kB, "ShowPadPicture", 0, "queued: 11"},
        {Running::kCaptureOfA, false, kB, "SetEvaluateCmd", 0, "queued: 11"},
        {Running::kCaptureOfA, false, kB, "GetDeviceStatus", 0, "queued: 0"},
        {Running::kCaptureOfA, false, kA, "SetCmdToDevice", 3, "queued: 0"},
        {Running::kCaptureOfA, true, kB, "SetCmdToDevice", 1, "queued: 0"},
        // Another page's picture: busy, with the time its hold has left.
        {Running::kPictureOfA, false, kB, "SetCmdToDevice", 1, "queued: 11, retry after 60"},
        {Running::kPictureOfA, false, kB, "ShowPadPicture", 0, "queued: 11, retry after 60"},
        {Running::kPictureOfA, false, kB, "SetEvaluateCmd", 0, "queued: 11, retry after 60"},
        {Running::kPictureOfA, false, kA, "SetCmdToDevice", 1, "queued: 0"},
        {Running::kPictureOfA, true, kB, "ShowPadPicture", 0, "queued: 0"},
        // Another page's evaluation waits for the pad (minutes): answered at once, not queued.
        {Running::kEvaluationOfA, false, kB, "GetDeviceStatus", 0, "now: 0"},
        {Running::kEvaluationOfA, false, kB, "SetCmdToDevice", 1, "now: 11"},
        {Running::kEvaluationOfA, false, kB, "SetEvaluateCmd", 0, "now: 11"},
        {Running::kEvaluationOfA, false, kB, "Hello", 0, "now: no ret"},
        {Running::kEvaluationOfA, false, kB, "GetSignatureData", 0, "queued: -30"},  // needs no pad
        {Running::kEvaluationOfA, false, kA, "GetDeviceStatus", 0, "queued: 0"},     // its own turn
        {Running::kEvaluationOfA, false, kA, "Hello", 0, "queued: no ret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.func) + " " + std::to_string(c.flag) + " from " + (c.who == kA ? "A" : "B") +
                     " case " + std::to_string(&c - cases));
        TearDown();
        SetUp();
        switch (c.running) {
            case Running::kNothing:
                break;
            case Running::kCaptureOfA:
                ASSERT_EQ(Ask(kA, "SetCmdToDevice", 1), "queued: 0");
                break;
            case Running::kPictureOfA:
                ASSERT_EQ(Ask(kA, "ShowPadPicture"), "queued: 0");
                break;
            case Running::kEvaluationOfA:
                StartBlockingEvaluation();
                break;
        }
        if (c.aLeaves) {
            access_->OnPageClosed(kA);
            ASSERT_TRUE(access_->WaitUntilIdle(10s));
        }
        EXPECT_EQ(Ask(c.who, c.func, c.flag), c.outcome);
    }
}

// The holder is named for the tray: the picture's site until its hold ends, the capture's while it
// runs. Another site gets the pad once a picture-only hold has lasted its bound.
TEST_F(PadAccessTest, APictureHoldsThePadForItsBoundOnly) {
    ASSERT_EQ(Ask(kA, "ShowPadPicture"), "queued: 0");
    PadAccess::Holding holding = access_->Holder();
    EXPECT_EQ(holding.kind, PadAccess::Holding::Kind::kPicture);
    EXPECT_EQ(holding.origin, "https://a.example");

    Advance(25s);
    EXPECT_EQ(Ask(kB, "SetCmdToDevice", 1), "queued: 11, retry after 35");
    Advance(34s + 500ms);
    EXPECT_EQ(Ask(kB, "SetCmdToDevice", 1), "queued: 11, retry after 1");
    // A's further pictures do not lengthen its hold.
    ASSERT_EQ(Ask(kA, "ShowPadPicture"), "queued: 0");
    Advance(500ms);
    EXPECT_EQ(Ask(kB, "SetCmdToDevice", 1), "queued: 0");
    holding = access_->Holder();
    EXPECT_EQ(holding.kind, PadAccess::Holding::Kind::kCapture);
    EXPECT_EQ(holding.client, kB);
    EXPECT_EQ(holding.origin, "https://b.example");
    EXPECT_EQ(Ask(kA, "ShowPadPicture"), "queued: 11");  // B's capture runs now
}

// A capture's page that neither draws nor asks for captureIdle loses it as with the pad's cancel
// button: told so, its record discarded with the reason, the pad free for another page.
TEST_F(PadAccessTest, AnIdleCaptureEndsAsACancel) {
    ASSERT_EQ(Ask(kA, "SetCmdToDevice", 1), "queued: 0");
    Advance(9min);
    ASSERT_TRUE(fakedev::DeliverTouch(5, 5, 100));
    Advance(9min);
    access_->CheckBounds();
    ASSERT_TRUE(access_->WaitUntilIdle(10s));
    EXPECT_TRUE(access_->Running()) << "pen input 9 minutes ago";
    EXPECT_EQ(Ask(kA, "GetDeviceStatus"), "queued: 0");  // a request of its page counts too
    Advance(9min);
    access_->CheckBounds();
    ASSERT_TRUE(access_->WaitUntilIdle(10s));
    EXPECT_TRUE(access_->Running());
    pages_.Take();

    Advance(1min);
    access_->CheckBounds();
    ASSERT_TRUE(access_->WaitUntilIdle(10s));
    EXPECT_FALSE(access_->Running());
    EXPECT_FALSE(fakedev::TouchCallbackRegistered());
    const std::vector<std::string> calls = fakedev::Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetCmdToDevice(4)"), calls.end());
    const std::vector<RecordingPages::Sent> sent = pages_.Take();
    ASSERT_FALSE(sent.empty());
    const RecordingPages::Sent& told = sent.back();
    EXPECT_EQ(told.client, kA);
    EXPECT_EQ(told.message["func"], "TouchInfo");
    EXPECT_EQ(told.message["reason"], "idle");
    EXPECT_EQ(told.message["info"][0]["btnId"], "4");
    const auto record = access_->Capture().Evidence().Current(kA);
    EXPECT_EQ(record.state, inkwise::evidence::EvidenceRecorder::State::kDiscarded);
    EXPECT_EQ(record.why, "ended after 600 s without pen input or a request from its page");
    EXPECT_EQ(Ask(kB, "SetCmdToDevice", 1), "queued: 0");
}

// Behind a running request, a page's requests wait up to the limit, as many more are refused with
// "-7" in their turn, and a page that sends on is to be closed.
TEST_F(PadAccessTest, TheWaitingLimit) {
    StartBlockingEvaluation();
    for (size_t i = 0; i < 2 * kMaxWaiting; ++i) {
        PageRequest request = Request(kA, "GetDeviceStatus", 0, std::to_string(i));
        EXPECT_EQ(access_->Submit(&request), PadAccess::Answer::kQueued) << i;
    }
    PageRequest beyond = Request(kA, "GetDeviceStatus", 0, "beyond");
    EXPECT_EQ(access_->Submit(&beyond), PadAccess::Answer::kClosePage);
    PageRequest other = Request(kB, "GetDeviceStatus");
    EXPECT_EQ(access_->Submit(&other), PadAccess::Answer::kReplyNow) << "another page is not held up";

    Release();
    ASSERT_TRUE(access_->WaitUntilIdle(10s));
    std::vector<std::string> replies;
    for (const RecordingPages::Sent& sent : pages_.Take())
        if (sent.message.isMember("id")) replies.push_back(sent.message["id"].asString() + " " + Outcome(sent.message));
    EXPECT_EQ(replies, (std::vector<std::string>{"0 0", "1 0", "2 0", "3 0", "4 -7", "5 -7", "6 -7", "7 -7"}));
}

}  // namespace
