// The dispatcher behind the real WebSocket server with pages on python3-websockets, and capture
// driven from a library thread while requests run: threads must never wait for each other.
#include "FakeInkwiseDevice.h"
#include "PageClient.h"
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The dispatcher as the program runs it: replies go through the WebSocket server.
class LiveServer : public KDInkoraServer {
public:
    LiveServer() { SetInstanceForTest(this); }
    ~LiveServer() override {
        CloseServer();
        SetInstanceForTest(nullptr);
    }
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ServerThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakedev::Reset();
        server_ = std::make_unique<LiveServer>();
        server_->StartServer("0");
        ASSERT_TRUE(WaitUntil([&] { return server_->GetListenPort() != 0; }, 5s));
        port_ = server_->GetListenPort();
    }
    void TearDown() override {
        fakedev::SetRequestHook(nullptr);
        server_.reset();
    }

    std::unique_ptr<LiveServer> server_;
    int port_ = 0;
};

const char* const kStatusReply = "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"1\"\n}\n";
const char* const kHelloReply = "{\n   \"func\" : \"Hello\"\n}\n";

TEST_F(ServerThreadTest, EachPageReceivesOnlyItsOwnRepliesAndNotJsonGetsNone) {
    fakedev::SetResult("GetDeviceStatus", 1);
    PageClient pages;
    ASSERT_TRUE(pages.Open("a", port_)) << pages.LastError();
    ASSERT_TRUE(pages.Open("b", port_)) << pages.LastError();
    ASSERT_TRUE(WaitUntil([&] { return server_->GetClientCount() == 2; }, 5s));

    ASSERT_TRUE(pages.Send("a", R"({"func":"GetDeviceStatus"})"));
    std::string text;
    ASSERT_TRUE(pages.NextMessage("a", &text)) << pages.LastError();
    EXPECT_EQ(text, kStatusReply);

    // The frame that is not JSON is answered by nothing: b's next message is its later reply,
    // which was not a's status either.
    ASSERT_TRUE(pages.Send("b", "this is not JSON"));
    ASSERT_TRUE(pages.Send("b", R"({"func":"Hello"})"));
    ASSERT_TRUE(pages.NextMessage("b", &text)) << pages.LastError();
    EXPECT_EQ(text, kHelloReply);
    // Nor does a receive b's reply: its next message is the reply to its next request.
    ASSERT_TRUE(pages.Send("a", R"({"func":"Ping"})"));
    ASSERT_TRUE(pages.NextMessage("a", &text)) << pages.LastError();
    EXPECT_EQ(text, "{\n   \"func\" : \"Ping\"\n}\n");
}

TEST_F(ServerThreadTest, NewPageDropsThePreviousPagesCapture) {
    {
        PageClient first;
        ASSERT_TRUE(first.Open("a", port_)) << first.LastError();
        ASSERT_TRUE(first.Send("a", R"({"func":"SetCmdToDevice","flag":1})"));
        std::string reply;
        ASSERT_TRUE(first.NextMessage("a", &reply)) << first.LastError();
        EXPECT_TRUE(fakedev::TouchCallbackRegistered());
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->GetClientCount() == 0; }, 5s));
    PageClient second;
    ASSERT_TRUE(second.Open("b", port_)) << second.LastError();
    EXPECT_TRUE(WaitUntil([] { return !fakedev::TouchCallbackRegistered(); }, 5s));
}

// While the server thread waits inside a library request, the library's receive thread delivers
// touch points and the evaluation result; its sends must not wait for the server thread (the
// request's own answer would come through that same thread).
TEST_F(ServerThreadTest, LibraryThreadSendsWhileARequestWaits) {
    PageClient pages;
    ASSERT_TRUE(pages.Open("a", port_)) << pages.LastError();
    ASSERT_TRUE(pages.Send("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})"));
    std::string text;
    ASSERT_TRUE(pages.NextMessage("a", &text)) << pages.LastError();

    constexpr int kSamples = 30;
    std::atomic<bool> receiveThreadFinished{false};
    fakedev::SetRequestHook([&](const std::string& func) {
        if (func != "SetEvaluateCmd") return;
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread receive([&done] {
            for (int i = 0; i < kSamples; ++i) fakedev::DeliverTouch(i, i, i + 1 == kSamples ? 0 : 100);
            fakedev::DeliverEvaluation(0, 3, 1);
            done.set_value();
        });
        receiveThreadFinished = finished.wait_for(5s) == std::future_status::ready;
        receive.join();
    });
    ASSERT_TRUE(pages.Send("a", R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":5})"));

    int samples = 0;
    bool gotReply = false, gotEvaluation = false;
    while (samples < kSamples || !gotReply || !gotEvaluation) {
        ASSERT_TRUE(pages.NextMessage("a", &text)) << pages.LastError();
        const Json::Value message = ParseMessage(text);
        if (message["func"] == "TouchInfo") {
            for (const Json::Value& s : message["info"]) {
                EXPECT_EQ(s["x"].asString(), std::to_string(samples));  // in order, each once
                ++samples;
            }
        } else if (message["func"] == "SetEvaluateCmd" && message.isMember("choice")) {
            gotEvaluation = true;
            EXPECT_EQ(message["choice"].asInt(), 3);
        } else {
            gotReply = true;
            EXPECT_EQ(text, "{\n   \"func\" : \"SetEvaluateCmd\",\n   \"ret\" : 0\n}\n");
        }
    }
    EXPECT_EQ(samples, kSamples);
    EXPECT_TRUE(receiveThreadFinished);
}

// Capture on one thread, requests that read the device information, clear, restart and end the
// capture on another: the capture state is shared under one lock (checked under TSan).
TEST(CaptureThreadsTest, CaptureAndRequestsRunConcurrently) {
    fakedev::Reset();
    RecordingServer server;
    server.Request(R"({"func":"SetCmdToDevice","flag":1})");
    std::atomic<bool> stop{false};
    std::thread receive([&] {
        for (int i = 0; !stop; ++i) {
            const int32_t pressure = i % 20 == 19 ? 0 : 1 + i % 2048;
            if (!fakedev::DeliverTouch(i % 800, (i * 7) % 480, pressure, i % 97 == 96 ? 2 : -1))
                std::this_thread::yield();
        }
    });
    const char* const requests[] = {
        R"({"func":"GetDeviceInfo"})",
        R"({"func":"SetCmdToDevice","flag":2})",
        R"({"func":"SetCmdToDevice","flag":1,"point_type":0})",
        R"({"func":"SetCmdToDevice","flag":3})",
        R"({"func":"SetCmdToDevice","flag":1})",
        R"({"func":"SetCmdToDevice","flag":4})",
        R"({"func":"SetCmdToDevice","flag":1})",
    };
    for (int round = 0; round < 60; ++round) {
        fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(640 + round % 3, 400, round % 2 ? 2048 : 0));
        for (const char* request : requests) server.Request(request);
        server.OnConConnect();
        server.Request(R"({"func":"SetCmdToDevice","flag":1})");
        std::this_thread::sleep_for(1ms);  // let the capture thread run between rounds
    }
    stop = true;
    receive.join();
    for (const auto& posted : server.Take()) ParseMessage(posted.text);
}

}  // namespace
