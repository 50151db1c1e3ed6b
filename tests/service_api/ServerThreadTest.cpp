// The dispatcher behind the real WebSocket server with pages on python3-websockets, and capture
// driven from a library thread while requests run: threads must never wait for each other.
#include "ConsentPrompt.h"
#include "FakeInkwiseDevice.h"
#include "OriginPolicy.h"
#include "PageClient.h"
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
        StopServing();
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

// The desktop's consent question, answered by the test.
class ScriptedPrompt : public inkwise::ConsentPrompt {
public:
    struct Question {
        std::string origin;
        std::function<void(inkwise::ConsentAnswer)> done;
    };
    bool CanAsk() const override { return canAsk; }
    // Server thread.
    void Ask(const std::string& origin, std::function<void(inkwise::ConsentAnswer)> done) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_questions.push_back({origin, std::move(done)});
    }
    size_t Asked(const std::string& origin) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(m_questions.begin(), m_questions.end(),
                                                 [&](const Question& q) { return q.origin == origin; }));
    }
    // Server thread: every page of origin has gone.
    void Withdraw(const std::string& origin) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_withdrawn.push_back(origin);
    }
    size_t Withdrawn(const std::string& origin) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count(m_withdrawn.begin(), m_withdrawn.end(), origin));
    }
    // Answers the last question about origin (or the index-th one) on the calling thread (the
    // prompt's thread).
    void Answer(const std::string& origin, inkwise::ConsentAnswer answer, int index = -1) {
        std::function<void(inkwise::ConsentAnswer)> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            int seen = 0;
            for (const Question& q : m_questions)
                if (q.origin == origin && (index < 0 || seen++ == index)) done = q.done;
        }
        ASSERT_TRUE(done) << "nobody asked about " << origin;
        done(answer);
    }

    std::atomic<bool> canAsk{false};

private:
    std::mutex m_mutex;
    std::vector<Question> m_questions;     // guarded by m_mutex
    std::vector<std::string> m_withdrawn;  // guarded by m_mutex
};

// A fresh directory with the system and the user list.
class ListFiles {
public:
    ListFiles() {
        char dir[] = "/tmp/inkwise-origins-XXXXXX";
        if (mkdtemp(dir) != nullptr) m_dir = dir;
    }
    ~ListFiles() {
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    std::string SystemList() const { return m_dir + "/system.conf"; }
    std::string UserList() const { return m_dir + "/user/origins.conf"; }
    void WriteSystem(const std::string& text) const { std::ofstream(SystemList()) << text; }

private:
    std::string m_dir;
};

class ServerThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakedev::Reset();
        server_ = std::make_unique<LiveServer>();
        lists_.WriteSystem(
            "allow http://app.example:8443\n"
            "allow https://*.corp.example\n"
            "allow https://shop.example\n"
            "allow https://a.example\n"
            "allow https://b.example\n"
            "deny https://bad.example\n");
        policy_ = std::make_shared<inkwise::OriginPolicy>(lists_.SystemList(), lists_.UserList());
        server_->SetOriginPolicy(policy_);
        server_->SetConsentPrompt(&prompt_);
        server_->StartServer("0");
        ASSERT_TRUE(WaitUntil([&] { return server_->GetListenPort() != 0; }, 5s));
        port_ = server_->GetListenPort();
    }
    void TearDown() override {
        fakedev::SetRequestHook(nullptr);
        server_.reset();
    }

    // The whole reply text of request func with "id" and ret (and msg).
    static std::string Reply(const std::string& func, const std::string& id, const std::string& ret,
                             const std::string& msg = "") {
        return "{\n   \"func\" : \"" + func + "\",\n   \"id\" : \"" + id + "\",\n" +
               (msg.empty() ? "" : "   \"msg\" : \"" + msg + "\",\n") + "   \"ret\" : \"" + ret + "\"\n}\n";
    }
    static std::string ConsentText(const std::string& state, const std::string& origin) {
        return "{\n   \"func\" : \"Consent\",\n   \"origin\" : \"" + origin + "\",\n   \"state\" : \"" + state +
               "\"\n}\n";
    }

    ListFiles lists_;
    std::shared_ptr<inkwise::OriginPolicy> policy_;
    ScriptedPrompt prompt_;  // outlives server_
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

// Without a desktop: the service's own pages, listed origins (after normalising) and clients
// without an Origin get 101; everything else 403 and never a frame.
TEST_F(ServerThreadTest, HandshakesFollowTheOriginLists) {
    const std::string port = std::to_string(port_);
    const std::string host = "127.0.0.1:" + port;
    struct Case {
        std::string origin;
        int status;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port, 101, host},
        {"http://localhost:" + port, 101, "localhost:" + port},
        {"http://127.0.0.1:1", 403, host},  // another program's page on this machine
        {"http://app.example:8443", 101, host},
        {"http://app.example", 403, host},
        {"https://sign.corp.example", 101, host},
        {"https://a.b.corp.example", 101, host},
        {"https://corp.example", 403, host},
        {"https://unknown.example", 403, host},  // nobody to ask
        {"https://bad.example", 403, host},
        {"null", 403, host},
        {"file://", 403, host},
        {"", 101, host},  // not a browser
        {"HTTPS://Sign.CORP.Example", 101, host},
        {"https://shop.example/", 101, host},
        {"https://shop.example:443", 101, host},
        {"https://shop.example/path", 403, host},
        {"https://shop.example", 403, "evil.example:" + port},  // DNS rebinding
        {"https://shop.example", 403, "evil.example"},
    };
    PageClient pages;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + " via " + c.host);
        int status = 0;
        std::string after;
        ASSERT_TRUE(pages.RawUpgrade(port_, c.host, c.origin, &status, &after)) << pages.LastError();
        EXPECT_EQ(status, c.status);
        if (c.status == 101)
            EXPECT_EQ(after, "");  // admitted without a question: nothing is sent unasked
        else
            EXPECT_EQ(after.find('\x81'), std::string::npos) << "a text frame after the refusal";
    }
    // The same verdicts through python3-websockets.
    EXPECT_TRUE(pages.Open("allowed", port_, 10000, "HTTPS://Sign.CORP.Example")) << pages.LastError();
    EXPECT_FALSE(pages.Open("refused", port_, 10000, "https://unknown.example"));
    EXPECT_NE(pages.LastError().find("403"), std::string::npos) << pages.LastError();
}

// An unknown origin with a desktop: its pages are told to wait, their requests wait, one question
// is asked for all of them, and the answer lets them in or closes them with 1008.
TEST_F(ServerThreadTest, ConsentDecidesForEveryWaitingPageOfTheOrigin) {
    prompt_.canAsk = true;
    struct Case {
        std::string origin;
        inkwise::ConsentAnswer answer;
        std::string closeReason;            // empty: let in
        inkwise::OriginVerdict remembered;  // the lists' verdict afterwards
    };
    const Case cases[] = {
        {"https://once.example", inkwise::ConsentAnswer::kAllowOnce, "", inkwise::OriginVerdict::kUnknown},
        {"https://always.example", inkwise::ConsentAnswer::kAlwaysAllow, "", inkwise::OriginVerdict::kAllowed},
        {"https://deny.example", inkwise::ConsentAnswer::kDeny, "denied by the user", inkwise::OriginVerdict::kDenied},
        {"https://silent.example", inkwise::ConsentAnswer::kNoAnswer, "no answer from the user",
         inkwise::OriginVerdict::kUnknown},
    };
    fakedev::SetResult("GetDeviceStatus", 1);
    auto statusCalls = [] {
        const std::vector<std::string> calls = fakedev::Calls();
        return std::count(calls.begin(), calls.end(), "GetDeviceStatus()");
    };
    PageClient pages;
    std::string text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        const auto callsBefore = statusCalls();
        ASSERT_TRUE(pages.Open("p1" + c.origin, port_, 10000, c.origin)) << pages.LastError();
        ASSERT_TRUE(pages.NextMessage("p1" + c.origin, &text)) << pages.LastError();
        EXPECT_EQ(text, ConsentText("pending", c.origin));
        ASSERT_TRUE(pages.Send("p1" + c.origin, R"({"func":"GetDeviceStatus","id":"s"})"));
        ASSERT_TRUE(pages.Open("p2" + c.origin, port_, 10000, c.origin)) << pages.LastError();
        ASSERT_TRUE(pages.NextMessage("p2" + c.origin, &text)) << pages.LastError();
        EXPECT_EQ(text, ConsentText("pending", c.origin));
        ASSERT_TRUE(pages.Send("p2" + c.origin, R"({"func":"Hello","id":"h"})"));
        ASSERT_TRUE(WaitUntil([&] { return prompt_.Asked(c.origin) >= 1; }, 5s));
        EXPECT_FALSE(pages.NextMessage("p1" + c.origin, &text, 300)) << "answered before the consent: " << text;
        EXPECT_EQ(prompt_.Asked(c.origin), 1u);  // one question for both pages
        EXPECT_EQ(statusCalls(), callsBefore);

        prompt_.Answer(c.origin, c.answer);
        if (c.closeReason.empty()) {
            for (const char* p : {"p1", "p2"}) {
                ASSERT_TRUE(pages.NextMessage(p + c.origin, &text)) << pages.LastError();
                EXPECT_EQ(text, ConsentText("granted", c.origin));
            }
            ASSERT_TRUE(pages.NextMessage("p1" + c.origin, &text)) << pages.LastError();
            EXPECT_EQ(text, Reply("GetDeviceStatus", "s", "1"));
            ASSERT_TRUE(pages.NextMessage("p2" + c.origin, &text)) << pages.LastError();
            EXPECT_EQ(text, "{\n   \"func\" : \"Hello\",\n   \"id\" : \"h\"\n}\n");
        } else {
            for (const char* p : {"p1", "p2"}) {
                int code = 0;
                std::string reason;
                ASSERT_TRUE(pages.WaitClosed(p + c.origin, 10000, &code, &reason)) << pages.LastError();
                EXPECT_EQ(code, 1008);
                EXPECT_EQ(reason, c.closeReason);
            }
            EXPECT_EQ(statusCalls(), callsBefore);  // the waiting requests were dropped
        }
        EXPECT_EQ(policy_->Check(c.origin, port_), c.remembered);

        // The next page of the origin: admitted at once, refused, or asked again.
        const bool opened = pages.Open("p3" + c.origin, port_, 10000, c.origin);
        EXPECT_EQ(opened, c.remembered != inkwise::OriginVerdict::kDenied) << pages.LastError();
        if (!opened) continue;
        ASSERT_TRUE(pages.Send("p3" + c.origin, R"({"func":"Ping"})"));
        ASSERT_TRUE(pages.NextMessage("p3" + c.origin, &text)) << pages.LastError();
        // "Allow once" holds while the origin's pages are open.
        if (c.remembered == inkwise::OriginVerdict::kAllowed || c.answer == inkwise::ConsentAnswer::kAllowOnce) {
            EXPECT_EQ(text, "{\n   \"func\" : \"Ping\"\n}\n");
        } else {
            EXPECT_EQ(text, ConsentText("pending", c.origin));
            EXPECT_TRUE(WaitUntil([&] { return prompt_.Asked(c.origin) == 2; }, 5s));
        }
    }
}

// The question goes with the last page that waits for it: a late answer to it decides nothing,
// and the origin's next page is asked anew.
TEST_F(ServerThreadTest, AQuestionIsWithdrawnWhenItsPagesHaveGone) {
    prompt_.canAsk = true;
    const std::string origin = "https://leaving.example";
    PageClient pages;
    std::string text;
    for (const char* p : {"p1", "p2"}) {
        ASSERT_TRUE(pages.Open(p, port_, 10000, origin)) << pages.LastError();
        ASSERT_TRUE(pages.NextMessage(p, &text)) << pages.LastError();
    }
    ASSERT_TRUE(WaitUntil([&] { return prompt_.Asked(origin) == 1; }, 5s));
    ASSERT_TRUE(pages.Close("p1"));
    EXPECT_FALSE(WaitUntil([&] { return prompt_.Withdrawn(origin) > 0; }, 300ms)) << "p2 still waits";
    ASSERT_TRUE(pages.Close("p2"));
    ASSERT_TRUE(WaitUntil([&] { return prompt_.Withdrawn(origin) == 1; }, 5s));

    ASSERT_TRUE(pages.Open("p3", port_, 10000, origin)) << pages.LastError();
    ASSERT_TRUE(pages.NextMessage("p3", &text)) << pages.LastError();
    EXPECT_EQ(text, ConsentText("pending", origin));
    ASSERT_TRUE(WaitUntil([&] { return prompt_.Asked(origin) == 2; }, 5s));
    // The withdrawn question's answer (the tray gives kNoAnswer; even a real one) is dropped.
    prompt_.Answer(origin, inkwise::ConsentAnswer::kDeny, 0);
    EXPECT_EQ(policy_->Check(origin, port_), inkwise::OriginVerdict::kUnknown);
    ASSERT_TRUE(pages.Send("p3", R"({"func":"Ping"})"));
    EXPECT_FALSE(pages.NextMessage("p3", &text, 300)) << "answered by a withdrawn question: " << text;
    prompt_.Answer(origin, inkwise::ConsentAnswer::kAllowOnce, 1);
    ASSERT_TRUE(pages.NextMessage("p3", &text)) << pages.LastError();
    EXPECT_EQ(text, ConsentText("granted", origin));
    ASSERT_TRUE(pages.NextMessage("p3", &text)) << pages.LastError();
    EXPECT_EQ(text, "{\n   \"func\" : \"Ping\"\n}\n");
}

// "Allow once" outlives the origin's last page by the grace (the page reloading), and no longer.
TEST_F(ServerThreadTest, AllowOnceLastsAGraceAfterTheOriginsLastPage) {
    prompt_.canAsk = true;
    PageClient pages;
    std::string text;
    struct Case {
        const char* origin;
        std::chrono::milliseconds grace;
        bool askedAgain;
    };
    for (const Case& c : {Case{"https://reload.example", std::chrono::minutes(10), false},
                          Case{"https://expired.example", 0ms, true}}) {
        SCOPED_TRACE(c.origin);
        server_->SetAllowOnceGrace(c.grace);
        const std::string id = std::string("a") + c.origin;
        ASSERT_TRUE(pages.Open(id, port_, 10000, c.origin)) << pages.LastError();
        ASSERT_TRUE(pages.NextMessage(id, &text)) << pages.LastError();
        ASSERT_TRUE(WaitUntil([&] { return prompt_.Asked(c.origin) == 1; }, 5s));
        prompt_.Answer(c.origin, inkwise::ConsentAnswer::kAllowOnce);
        ASSERT_TRUE(pages.NextMessage(id, &text)) << pages.LastError();
        EXPECT_EQ(text, ConsentText("granted", c.origin));
        ASSERT_TRUE(pages.Close(id));
        ASSERT_TRUE(WaitUntil([&] { return server_->GetServiceState().connectedOrigins.empty(); }, 5s));

        const std::string again = std::string("b") + c.origin;
        ASSERT_TRUE(pages.Open(again, port_, 10000, c.origin)) << pages.LastError();
        ASSERT_TRUE(pages.Send(again, R"({"func":"Ping"})"));
        ASSERT_TRUE(pages.NextMessage(again, &text)) << pages.LastError();
        EXPECT_EQ(text, c.askedAgain ? ConsentText("pending", c.origin) : "{\n   \"func\" : \"Ping\"\n}\n");
        EXPECT_EQ(policy_->Check(c.origin, port_), inkwise::OriginVerdict::kUnknown);  // nothing remembered
        ASSERT_TRUE(pages.Close(again));
    }
}

// Only web origins get in: "null", file:// and other schemes are refused without a question even
// when a list names them (such lines are skipped); an internationalised name in a list matches the
// ASCII form browsers send; with "administrator-only yes" nobody is asked and the user list is not
// used.
TEST_F(ServerThreadTest, OnlyWebOriginsAndTheAdministratorOnlySetting) {
    prompt_.canAsk = true;
    const std::string system =
        "allow null\nallow file://\nallow chrome-extension://abcdef\n"
        "allow https://B\xc3\xbc"
        "cher.example\n";
    lists_.WriteSystem(system);
    ASSERT_TRUE(policy_->Remember("https://mine.example", true));
    struct Case {
        const char* origin;
        bool open;       // users may be asked
        bool adminOnly;  // administrator-only yes
    };
    const Case cases[] = {
        {"null", false, false},
        {"file://", false, false},
        {"chrome-extension://abcdef", false, false},
        {"https://xn--bcher-kva.example", true, true},
        {"https://mine.example", true, false},
        {"https://unknown.example", true, false},  // asked (open pending the answer), or refused at once
    };
    PageClient pages;
    for (const bool adminOnly : {false, true}) {
        if (adminOnly) lists_.WriteSystem(system + "administrator-only yes\n");
        for (const Case& c : cases) {
            const std::string id = std::string(c.origin) + (adminOnly ? "/admin" : "/open");
            EXPECT_EQ(pages.Open(id, port_, 10000, c.origin), adminOnly ? c.adminOnly : c.open)
                << c.origin << (adminOnly ? " with administrator-only" : "");
        }
    }
    // One question only: for the unknown site while users could still be asked.
    EXPECT_EQ(prompt_.Asked("https://unknown.example"), 1u);
    for (const char* origin : {"null", "file://", "chrome-extension://abcdef"}) EXPECT_EQ(prompt_.Asked(origin), 0u);
}

// Pages of two allowed origins: B gets none of A's replies, samples or images, and its
// "SetCmdToDevice" during A's capture is busy and reaches nothing; A gets every sample once. When
// A closes, its capture ends and B may capture.
TEST_F(ServerThreadTest, TwoPagesGetOnlyTheirOwnCaptureData) {
    PageClient pages;
    ASSERT_TRUE(pages.Open("b", port_, 10000, "https://b.example")) << pages.LastError();
    std::string text;
    for (int pointType : {0, 1}) {
        SCOPED_TRACE(pointType);
        const std::string a = "a" + std::to_string(pointType);
        ASSERT_TRUE(pages.Open(a, port_, 10000, "https://a.example")) << pages.LastError();
        ASSERT_TRUE(pages.Send(a, R"({"func":"GetDeviceInfo","id":"i"})"));
        ASSERT_TRUE(pages.NextMessage(a, &text)) << pages.LastError();
        EXPECT_EQ(ParseMessage(text)["id"], "i");
        ASSERT_TRUE(pages.Send(
            a, R"({"func":"SetCmdToDevice","flag":1,"point_type":)" + std::to_string(pointType) + R"(,"id":"c"})"));
        ASSERT_TRUE(pages.NextMessage(a, &text)) << pages.LastError();
        EXPECT_EQ(text, Reply("SetCmdToDevice", "c", "0"));
        const size_t callsBefore = fakedev::Calls().size();
        for (int flag = 1; flag <= 4; ++flag) {
            ASSERT_TRUE(pages.Send("b", R"({"func":"SetCmdToDevice","id":"b","flag":)" + std::to_string(flag) + "}"));
            ASSERT_TRUE(pages.NextMessage("b", &text)) << pages.LastError();
            EXPECT_EQ(text, Reply("SetCmdToDevice", "b", "11", "busy: another page holds the capture"));
        }
        EXPECT_EQ(fakedev::Calls().size(), callsBefore);

        // Three strokes of 15 samples, each ending with a lift, and a button.
        std::vector<std::string> sent;
        std::thread receive([&] {
            for (int i = 0; i < 45; ++i) {
                const int pressure = i % 15 == 14 ? 0 : 100 + i;
                fakedev::DeliverTouch(100 + i, 200, pressure);
            }
            fakedev::DeliverTouch(0, 0, 0, 2);
        });
        receive.join();
        for (int i = 0; i < 45; ++i) sent.push_back(std::to_string(100 + i));
        // Raw: batches of 11, 4 (lift) per stroke; image: one image per batch.
        const int expected = 6;
        std::vector<std::string> got;
        for (int m = 0; m < expected; ++m) {
            ASSERT_TRUE(pages.NextMessage(a, &text)) << m << ": " << pages.LastError();
            const Json::Value message = ParseMessage(text);
            EXPECT_EQ(message["func"], pointType == 0 ? "TouchInfo" : "SignImgInfo");
            for (const Json::Value& s : message["info"]) got.push_back(s["x"].asString());
        }
        if (pointType == 0) {
            EXPECT_EQ(got, sent);  // every sample once, in order
        }
        ASSERT_TRUE(pages.NextMessage(a, &text)) << pages.LastError();
        EXPECT_EQ(ParseMessage(text)["info"][0]["btnId"], "2");

        // B's next message is the reply to its next request: nothing of A's came before it.
        ASSERT_TRUE(pages.Send("b", R"({"func":"Ping"})"));
        ASSERT_TRUE(pages.NextMessage("b", &text)) << pages.LastError();
        EXPECT_EQ(text, "{\n   \"func\" : \"Ping\"\n}\n");

        // A leaves: its capture ends on the pad too.
        ASSERT_TRUE(pages.Close(a));
        ASSERT_TRUE(WaitUntil([] { return !fakedev::TouchCallbackRegistered(); }, 5s));
        ASSERT_TRUE(server_->WaitUntilIdle(5s));
        EXPECT_EQ(fakedev::Calls().back(), "UnregisterTouchInfoCallBack");
        EXPECT_EQ(fakedev::Calls()[fakedev::Calls().size() - 2], "SetCmdToDevice(4)");
    }
    ASSERT_TRUE(pages.Send("b", R"({"func":"SetCmdToDevice","flag":1,"id":"b"})"));
    ASSERT_TRUE(pages.NextMessage("b", &text)) << pages.LastError();
    EXPECT_EQ(text, Reply("SetCmdToDevice", "b", "0"));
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

// A capture that neither draws nor hears from its page for the idle bound (shortened here) ends as
// the pad's cancel button ends it: its page is told why, the pad is free, the record says why.
TEST_F(ServerThreadTest, AnIdleCaptureEndsWithItsPageTold) {
    server_->SetPadHoldBounds({std::chrono::seconds(60), std::chrono::milliseconds(300)});
    PageClient pages;
    ASSERT_TRUE(pages.Open("a", port_, 10000, "https://a.example")) << pages.LastError();
    ASSERT_TRUE(pages.Send("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"id":"c"})"));
    std::string text;
    ASSERT_TRUE(pages.NextMessage("a", &text)) << pages.LastError();
    EXPECT_EQ(text, Reply("SetCmdToDevice", "c", "0"));
    ASSERT_TRUE(pages.NextMessage("a", &text)) << pages.LastError();
    const Json::Value told = ParseMessage(text);
    EXPECT_EQ(told["func"], "TouchInfo");
    EXPECT_EQ(told["reason"], "idle");
    EXPECT_EQ(told["info"][0]["btnId"], "4");
    EXPECT_FALSE(server_->CaptureRunning());
    EXPECT_EQ(server_->PadHolder().kind, PadAccess::Holding::Kind::kNone);
    EXPECT_FALSE(fakedev::TouchCallbackRegistered());
    ASSERT_TRUE(pages.Send("a", R"({"func":"GetSignatureData","id":"r"})"));
    ASSERT_TRUE(pages.NextMessage("a", &text)) << pages.LastError();
    EXPECT_EQ(text,
              Reply("GetSignatureData", "r", "-32",
                    "the signature was discarded (ended after 1 s without pen input or a request from its page)"));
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
