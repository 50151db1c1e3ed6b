// The page's request protocol: each request against the whole reply text and the library calls
// it makes, through a fake of the device library.
#include "FakeInkwiseDevice.h"
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakedev::Reset();
        fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(800, 480, 2048));
        server_ = std::make_unique<RecordingServer>();
        baseline_ = fakedev::Calls().size();
    }
    void TearDown() override { server_.reset(); }

    // Library calls made since SetUp (the constructor's registration excluded).
    std::vector<std::string> NewCalls() {
        std::vector<std::string> calls = fakedev::Calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(baseline_));
        baseline_ = fakedev::Calls().size();
        return calls;
    }

    // Feeds one frame; returns the replies it caused (each must ask for a log entry).
    std::vector<std::string> Feed(const std::string& frame) {
        server_->HandlerWsMsg(frame);
        std::vector<std::string> texts;
        for (auto& posted : server_->Take()) {
            EXPECT_TRUE(posted.bLog) << posted.text;
            texts.push_back(posted.text);
        }
        return texts;
    }

    std::unique_ptr<RecordingServer> server_;
    size_t baseline_ = 0;
};

struct RequestCase {
    const char* name;
    std::string request;
    std::vector<std::pair<std::string, int>> results;  // programmed library results
    std::string reply;                                 // the whole reply text
    std::vector<std::string> calls;                    // library calls, in order
};

const std::string kStatusReply = R"({
   "func" : "SetCmdToDevice",
   "ret" : "0"
}
)";

std::string FlagNotInteger(const char* key, bool numeric) {
    return std::string("{\n   \"func\" : \"") + (numeric ? "SetEvaluateCmd" : "SetCmdToDevice") +
           "\",\n   \"msg\" : \"" + key + " is not an integer\",\n   \"ret\" : " +
           (numeric ? "-1" : "\"-1\"") + "\n}\n";
}

const std::vector<RequestCase>& ProtocolCases() {
    static const std::vector<RequestCase> cases = {
        {"status", R"({"func":"GetDeviceStatus"})", {{"GetDeviceStatus", 1}},
         R"({
   "func" : "GetDeviceStatus",
   "ret" : "1"
}
)",
         {"GetDeviceStatus()"}},
        {"info", R"({"func":"GetDeviceInfo"})", {},
         R"({
   "DeviceType" : "1",
   "PressureLevel" : "2048",
   "ProductName" : "",
   "SignHeight" : "480",
   "SignWidth" : "800",
   "VendorName" : "",
   "func" : "GetDeviceInfo",
   "ret" : "0",
   "serial" : "IW5000000001"
}
)",
         {"GetDeviceInfo()"}},
        {"info_fails", R"({"func":"GetDeviceInfo"})", {{"GetDeviceInfo", 13}},
         R"({
   "func" : "GetDeviceInfo",
   "ret" : "13"
}
)",
         {"GetDeviceInfo()"}},
        {"capture_flag_string", R"({"func":"SetCmdToDevice","flag":"1"})", {}, kStatusReply,
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
        {"capture_flag_number", R"({"func":"SetCmdToDevice","flag":1})", {}, kStatusReply,
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
        {"capture_refused_still_registers", R"({"func":"SetCmdToDevice","flag":1})",
         {{"SetCmdToDevice", -123}},
         R"({
   "func" : "SetCmdToDevice",
   "ret" : "-123"
}
)",
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
        {"flag_missing", R"({"func":"SetCmdToDevice","point_type":0})", {},
         R"({
   "func" : "SetCmdToDevice",
   "msg" : "flag not found",
   "ret" : "-1"
}
)",
         {}},
        {"flag_0", R"({"func":"SetCmdToDevice","flag":0})", {}, kStatusReply, {"SetCmdToDevice(0)"}},
        {"flag_2_clears", R"({"func":"SetCmdToDevice","flag":2})", {}, kStatusReply,
         {"SetCmdToDevice(2)"}},
        {"flag_3_ends", R"({"func":"SetCmdToDevice","flag":3})", {}, kStatusReply,
         {"SetCmdToDevice(3)", "UnregisterTouchInfoCallBack"}},
        {"flag_4_ends", R"({"func":"SetCmdToDevice","flag":"4"})", {}, kStatusReply,
         {"SetCmdToDevice(4)", "UnregisterTouchInfoCallBack"}},
        {"evaluate_small_num", R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":2})", {},
         R"({
   "func" : "SetEvaluateCmd",
   "ret" : 0
}
)",
         {"SetEvaluateCmd(1,10,5)"}},
        {"evaluate_strings", R"({"func":"SetEvaluateCmd","flag":"1","timeout":"10","num":"4"})",
         {{"SetEvaluateCmd", 13}},
         R"({
   "func" : "SetEvaluateCmd",
   "ret" : 13
}
)",
         {"SetEvaluateCmd(1,10,4)"}},
        {"evaluate_absent_members", R"({"func":"SetEvaluateCmd"})", {{"SetEvaluateCmd", -123}},
         R"({
   "func" : "SetEvaluateCmd",
   "ret" : -123
}
)",
         {"SetEvaluateCmd(0,0,5)"}},
        {"unknown_func", R"({"func":"Hello","flag":1})", {},
         R"({
   "func" : "Hello"
}
)",
         {}},
        {"no_func", R"({"flag":1})", {},
         R"({
   "func" : ""
}
)",
         {}},
    };
    return cases;
}

TEST_F(DispatcherTest, EachRequestGetsItsWholeReplyAndLibraryCalls) {
    for (const RequestCase& c : ProtocolCases()) {
        SCOPED_TRACE(c.name);
        fakedev::Reset();
        fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(800, 480, 2048));
        baseline_ = 0;
        for (const auto& r : c.results) fakedev::SetResult(r.first, r.second);
        EXPECT_EQ(Feed(c.request), std::vector<std::string>{c.reply});
        EXPECT_EQ(NewCalls(), c.calls);
    }
}

// Members of other types than integer or decimal string, or beyond the int range, are refused
// with a message before anything reaches the library; strings read as atoi reads them.
TEST_F(DispatcherTest, IntegerMembersAcceptNumbersAndStringsOnly) {
    struct Case {
        std::string request;
        std::string reply;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {R"({"func":"SetCmdToDevice","flag":true})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":1.5})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":4294967296})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":-2147483649})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":1e300})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":"99999999999"})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":{}})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":[1]})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":null})", FlagNotInteger("flag", false), {}},
        {R"({"func":"SetCmdToDevice","flag":1,"point_type":0.5})",
         FlagNotInteger("point_type", false), {}},
        {R"({"func":"SetEvaluateCmd","flag":1,"timeout":10000000000,"num":5})",
         FlagNotInteger("timeout", true), {}},
        {R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":false})",
         FlagNotInteger("num", true), {}},
        {R"({"func":"SetCmdToDevice","flag":" 0abc"})", kStatusReply, {"SetCmdToDevice(0)"}},
        {R"({"func":"SetCmdToDevice","flag":"abc"})", kStatusReply, {"SetCmdToDevice(0)"}},
        {R"({"func":"SetCmdToDevice","flag":""})", kStatusReply, {"SetCmdToDevice(0)"}},
        {R"({"func":"SetCmdToDevice","flag":"-2147483648"})", kStatusReply,
         {"SetCmdToDevice(-2147483648)"}},
        {R"({"func":"SetCmdToDevice","flag":2147483647})", kStatusReply,
         {"SetCmdToDevice(2147483647)"}},
        {R"({"func":"SetCmdToDevice","flag":1.0,"point_type":"x"})", kStatusReply,
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Feed(c.request), std::vector<std::string>{c.reply});
        EXPECT_EQ(NewCalls(), c.calls);
    }
}

TEST_F(DispatcherTest, FramesThatAreNotJsonGetNoReply) {
    const std::vector<std::string> frames = {
        "", "   ", "hello", "{", R"({"func":)", R"({"func":"GetDeviceStatus")",
        std::string("\0\xff\x01", 3), std::string(100000, '['),  // beyond the reader's depth
        R"({'func':'GetDeviceStatus'})"};
    for (const std::string& frame : frames) {
        SCOPED_TRACE(frame.substr(0, 40));
        EXPECT_TRUE(Feed(frame).empty());
    }
    EXPECT_TRUE(NewCalls().empty());
}

TEST_F(DispatcherTest, OddButValidJsonIsAnsweredWithFuncOnly) {
    const std::string emptyFunc = "{\n   \"func\" : \"\"\n}\n";
    for (const std::string frame :
         {R"({"func":5})", R"({"func":{"a":1}})", R"({"func":null})", R"([1,2])", R"("text")", "7",
          "null", R"({"func":["GetDeviceStatus"]})"}) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(Feed(frame), std::vector<std::string>{emptyFunc});
    }
    // Deep nesting the reader accepts, a long "func" and text needing escapes are answered whole.
    std::string nested = R"({"func":"GetDeviceStatus","x":)" + std::string(500, '[') +
                         std::string(500, ']') + "}";
    EXPECT_EQ(Feed(nested).size(), 1u);
    const std::string longFunc(1 << 20, 'f');
    EXPECT_EQ(Feed(R"({"func":")" + longFunc + "\"}"),
              std::vector<std::string>{"{\n   \"func\" : \"" + longFunc + "\"\n}\n"});
    EXPECT_EQ(Feed(R"({"func":"a\"b\\c\u0001"})"),
              std::vector<std::string>{"{\n   \"func\" : \"a\\\"b\\\\c\\u0001\"\n}\n"});
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"GetDeviceStatus()"});
}

TEST_F(DispatcherTest, EvaluationResultIsSentWithNumbersAndNotLogged) {
    Feed(R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":5})");
    ASSERT_TRUE(fakedev::DeliverEvaluation(0, 2, 1));
    const auto posted = server_->Take();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(posted[0].bLog);
    EXPECT_EQ(posted[0].text, R"({
   "choice" : 2,
   "flag" : 1,
   "func" : "SetEvaluateCmd",
   "ret" : 0
}
)");
}

TEST_F(DispatcherTest, NewPageDropsThePreviousCapture) {
    Feed(R"({"func":"SetCmdToDevice","flag":1})");
    ASSERT_TRUE(fakedev::TouchCallbackRegistered());
    NewCalls();
    server_->OnConConnect();
    EXPECT_FALSE(fakedev::TouchCallbackRegistered());
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"UnregisterTouchInfoCallBack"});
    EXPECT_TRUE(server_->Take().empty());
}

// Random and mutated frames: every frame gets no reply or exactly one JSON object reply.
TEST_F(DispatcherTest, RandomFramesNeverStopTheDispatcher) {
    const std::vector<std::string> seeds = {
        R"({"func":"GetDeviceStatus"})", R"({"func":"GetDeviceInfo"})",
        R"({"func":"SetCmdToDevice","flag":"2","point_type":0})",
        R"({"func":"SetEvaluateCmd","flag":1,"timeout":"0","num":-7})",
        R"({"func":"SetCmdToDevice","flag":[{"a":[1,2,{"b":null}]}]})"};
    const std::string alphabet = "{}[]\":,0123456789-+.eE truefalsnl\\u\x01\xc3\xa9\xff";
    std::mt19937 rng(12345);
    for (int i = 0; i < 5000; ++i) {
        std::string frame = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !frame.empty(); ++e) {
            const size_t at = rng() % frame.size();
            switch (rng() % 3) {
                case 0: frame[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: frame.erase(at, 1); break;
                default: frame.insert(at, 1, static_cast<char>(rng() % 256)); break;
            }
        }
        const std::vector<std::string> replies = Feed(frame);
        ASSERT_LE(replies.size(), 1u) << frame;
        if (!replies.empty()) {
            const Json::Value reply = ParseMessage(replies[0]);
            ASSERT_TRUE(reply["func"].isString()) << frame;
        }
    }
    // Still answering.
    EXPECT_EQ(Feed(R"({"func":"Ping"})"), std::vector<std::string>{"{\n   \"func\" : \"Ping\"\n}\n"});
}

}  // namespace
