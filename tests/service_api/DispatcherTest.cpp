// The page's request protocol: each request against the whole reply text and the library calls
// it makes, through a fake of the device library.
#include "FakeInkwiseDevice.h"
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

// Fixture for the request tests. SetUp resets the fake device and gives it an 800 by 480 pad with
// 2048 pressure levels before the server is built, so the server's construction sees that device.
// baseline_ is then set past the calls made during construction, so NewCalls reports only calls
// made by the test.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakedev::Reset();
        fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(800, 480, 2048));
        server_ = std::make_unique<RecordingServer>();
        // Taken after construction: with two calls already logged, baseline_ is 2 and the first
        // NewCalls starts from the third entry.
        baseline_ = fakedev::Calls().size();
    }
    // Destroys the server while the test's fake device state is still in place.
    void TearDown() override { server_.reset(); }

    // Library calls made since SetUp (the constructor's registration excluded).
    std::vector<std::string> NewCalls() {
        // Copies the whole log, drops the first baseline_ entries and moves baseline_ to the log's
        // end, so consecutive calls return disjoint slices. With baseline_ 2 and five entries
        // logged, entries 3 to 5 are returned and baseline_ becomes 5.
        std::vector<std::string> calls = fakedev::Calls();
        // baseline_ must not exceed the log's size, which is why the table test sets baseline_ to
        // 0 right after it resets the fake.
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(baseline_));
        baseline_ = fakedev::Calls().size();
        return calls;
    }

    // Feeds one frame; returns the replies it caused (each must ask for a log entry).
    std::vector<std::string> Feed(const std::string& frame) {
        // Request has already posted any reply by the time it returns, so a single Take collects
        // every reply this frame caused.
        server_->Request(frame);
        std::vector<std::string> texts;
        for (auto& posted : server_->Take()) {
            // Direct replies to requests are logged. Evaluation results pushed later are posted
            // unlogged and are read with Take instead of Feed.
            EXPECT_TRUE(posted.bLog) << posted.text;
            texts.push_back(posted.text);
        }
        return texts;
    }

    // Rebuilt for each test. It keeps its state across the frames of one test, including any
    // capture or client a frame started.
    std::unique_ptr<RecordingServer> server_;
    // Count of call-log entries already reported, or made before the test began.
    size_t baseline_ = 0;
};

// One row of the protocol table: a request, the results the fake returns, the exact reply text and
// the exact library calls.
struct RequestCase {
    const char* name;
    std::string request;
    // Pairs of library function name and result code, passed to fakedev::SetResult before the
    // request is sent.
    std::vector<std::pair<std::string, int>> results;  // programmed library results
    std::string reply;                                 // the whole reply text
    std::vector<std::string> calls;                    // library calls, in order
};

// Success reply for SetCmdToDevice. ret is the string "0". In every expected text, keys are in
// alphabetical order.
const std::string kStatusReply = R"({
   "func" : "SetCmdToDevice",
   "ret" : "0"
}
)";

// Builds the refusal for a member that is not an integer. numeric selects the SetEvaluateCmd form,
// whose ret is the number -1; the SetCmdToDevice form has the string "-1". FlagNotInteger("num",
// true) gives func SetEvaluateCmd, msg "num is not an integer" and ret -1.
std::string FlagNotInteger(const char* key, bool numeric) {
    return std::string("{\n   \"func\" : \"") + (numeric ? "SetEvaluateCmd" : "SetCmdToDevice") +
           "\",\n   \"msg\" : \"" + key + " is not an integer\",\n   \"ret\" : " + (numeric ? "-1" : "\"-1\"") +
           "\n}\n";
}

// Built once on first use. The rows show the dispatcher's behaviour. GetDeviceInfo reports width
// and height from the fake's device info; on a failing result it sends only func and ret. flag 1,
// as a number or a string, registers the touch callback even when the library refuses it. Flags 3
// and 4 unregister the callback, while 0 and 2 make only the one call.
const std::vector<RequestCase>& ProtocolCases() {
    // Evaluation rows: num 2 is sent as 5 while 4 stays 4, a timeout of 100000 is sent as 300, and
    // absent members become flag 0, timeout 0, num 5. ret is a number here. An unknown func is
    // echoed alone, and a missing one comes back as "".
    static const std::vector<RequestCase> cases = {
        {"status",
         R"({"func":"GetDeviceStatus"})",
         {{"GetDeviceStatus", 1}},
         R"({
   "func" : "GetDeviceStatus",
   "ret" : "1"
}
)",
         {"GetDeviceStatus()"}},
        {"info",
         R"({"func":"GetDeviceInfo"})",
         {},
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
        {"info_fails",
         R"({"func":"GetDeviceInfo"})",
         {{"GetDeviceInfo", 13}},
         R"({
   "func" : "GetDeviceInfo",
   "ret" : "13"
}
)",
         {"GetDeviceInfo()"}},
        {"capture_flag_string",
         R"({"func":"SetCmdToDevice","flag":"1"})",
         {},
         kStatusReply,
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
        {"capture_flag_number",
         R"({"func":"SetCmdToDevice","flag":1})",
         {},
         kStatusReply,
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
        {"capture_refused_still_registers",
         R"({"func":"SetCmdToDevice","flag":1})",
         {{"SetCmdToDevice", -123}},
         R"({
   "func" : "SetCmdToDevice",
   "ret" : "-123"
}
)",
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
        {"flag_missing",
         R"({"func":"SetCmdToDevice","point_type":0})",
         {},
         R"({
   "func" : "SetCmdToDevice",
   "msg" : "flag not found",
   "ret" : "-1"
}
)",
         {}},
        {"flag_0", R"({"func":"SetCmdToDevice","flag":0})", {}, kStatusReply, {"SetCmdToDevice(0)"}},
        {"flag_2_clears", R"({"func":"SetCmdToDevice","flag":2})", {}, kStatusReply, {"SetCmdToDevice(2)"}},
        {"flag_3_ends",
         R"({"func":"SetCmdToDevice","flag":3})",
         {},
         kStatusReply,
         {"SetCmdToDevice(3)", "UnregisterTouchInfoCallBack"}},
        {"flag_4_ends",
         R"({"func":"SetCmdToDevice","flag":"4"})",
         {},
         kStatusReply,
         {"SetCmdToDevice(4)", "UnregisterTouchInfoCallBack"}},
        {"evaluate_small_num",
         R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":2})",
         {},
         R"({
   "func" : "SetEvaluateCmd",
   "ret" : 0
}
)",
         {"SetEvaluateCmd(1,10,5)"}},
        {"evaluate_strings",
         R"({"func":"SetEvaluateCmd","flag":"1","timeout":"10","num":"4"})",
         {{"SetEvaluateCmd", 13}},
         R"({
   "func" : "SetEvaluateCmd",
   "ret" : 13
}
)",
         {"SetEvaluateCmd(1,10,4)"}},
        {"evaluate_timeout_clamped",
         R"({"func":"SetEvaluateCmd","flag":1,"timeout":100000,"num":5})",
         {},
         R"({
   "func" : "SetEvaluateCmd",
   "ret" : 0
}
)",
         {"SetEvaluateCmd(1,300,5)"}},
        {"evaluate_absent_members",
         R"({"func":"SetEvaluateCmd"})",
         {{"SetEvaluateCmd", -123}},
         R"({
   "func" : "SetEvaluateCmd",
   "ret" : -123
}
)",
         {"SetEvaluateCmd(0,0,5)"}},
        {"unknown_func",
         R"({"func":"Hello","flag":1})",
         {},
         R"({
   "func" : "Hello"
}
)",
         {}},
        {"no_func",
         R"({"flag":1})",
         {},
         R"({
   "func" : ""
}
)",
         {}},
    };
    // Returns the static table by reference, so no test copies it.
    return cases;
}

TEST_F(DispatcherTest, EachRequestGetsItsWholeReplyAndLibraryCalls) {
    // One server serves every row in turn. Only the fake is reset between rows.
    for (const RequestCase& c : ProtocolCases()) {
        SCOPED_TRACE(c.name);
        // Resetting the fake also restarts its call log, so baseline_ is zeroed to match. The
        // device info must be set again after the reset.
        fakedev::Reset();
        fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(800, 480, 2048));
        baseline_ = 0;
        // Results are programmed after the reset, so one row's failures never reach the next.
        for (const auto& r : c.results) fakedev::SetResult(r.first, r.second);
        // Each request must produce exactly one reply whose text matches in full, including
        // spacing and key order.
        EXPECT_EQ(Feed(c.request), std::vector<std::string>{c.reply});
        // Calls are compared in order. In the capture rows, SetCmdToDevice comes before the
        // callback registration.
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
    // Refused rows cover booleans, fractions, values beyond the int range (as a number or as a
    // string), objects, arrays, null and a fractional point_type. A timeout over the int range is
    // refused, while 100000 in the table above is clamped. Accepted rows show 1.0 counting as 1,
    // and a point_type of "x" not stopping the capture.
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
        {R"({"func":"SetCmdToDevice","flag":1,"point_type":0.5})", FlagNotInteger("point_type", false), {}},
        {R"({"func":"SetEvaluateCmd","flag":1,"timeout":10000000000,"num":5})", FlagNotInteger("timeout", true), {}},
        {R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":false})", FlagNotInteger("num", true), {}},
        {R"({"func":"SetCmdToDevice","flag":" 0abc"})", kStatusReply, {"SetCmdToDevice(0)"}},
        {R"({"func":"SetCmdToDevice","flag":"abc"})", kStatusReply, {"SetCmdToDevice(0)"}},
        {R"({"func":"SetCmdToDevice","flag":""})", kStatusReply, {"SetCmdToDevice(0)"}},
        {R"({"func":"SetCmdToDevice","flag":"-2147483648"})", kStatusReply, {"SetCmdToDevice(-2147483648)"}},
        {R"({"func":"SetCmdToDevice","flag":2147483647})", kStatusReply, {"SetCmdToDevice(2147483647)"}},
        {R"({"func":"SetCmdToDevice","flag":1.0,"point_type":"x"})",
         kStatusReply,
         {"SetCmdToDevice(1)", "RegisterTouchInfoCallBack"}},
    };
    // The same server takes every case. The last case starts a capture that nothing ends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Feed(c.request), std::vector<std::string>{c.reply});
        EXPECT_EQ(NewCalls(), c.calls);
    }
}

TEST_F(DispatcherTest, FramesThatAreNotJsonGetNoReply) {
    // Frames that fail to parse: empty, blank, truncated, binary bytes, nesting deeper than the
    // reader allows, and single-quoted keys.
    const std::vector<std::string> frames = {"",
                                             "   ",
                                             "hello",
                                             "{",
                                             R"({"func":)",
                                             R"({"func":"GetDeviceStatus")",
                                             std::string("\0\xff\x01", 3),
                                             std::string(100000, '['),  // beyond the reader's depth
                                             R"({'func':'GetDeviceStatus'})"};
    for (const std::string& frame : frames) {
        // Only the first 40 bytes go into the trace, because one frame is 100000 bytes long.
        SCOPED_TRACE(frame.substr(0, 40));
        EXPECT_TRUE(Feed(frame).empty());
    }
    // Checked once for all frames: none of them reached the library.
    EXPECT_TRUE(NewCalls().empty());
}

// Valid JSON whose root is not an object, or whose func is not a string, is answered with an empty
// func and nothing else.
TEST_F(DispatcherTest, OddButValidJsonIsAnsweredWithFuncOnly) {
    const std::string emptyFunc = "{\n   \"func\" : \"\"\n}\n";
    // Taken by value, so each literal becomes a std::string for Feed and SCOPED_TRACE.
    for (const std::string frame : {R"({"func":5})", R"({"func":{"a":1}})", R"({"func":null})", R"([1,2])", R"("text")",
                                    "7", "null", R"({"func":["GetDeviceStatus"]})"}) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(Feed(frame), std::vector<std::string>{emptyFunc});
    }
    // Deep nesting the reader accepts, a long "func" and text needing escapes are answered whole.
    std::string nested = R"({"func":"GetDeviceStatus","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_EQ(Feed(nested).size(), 1u);
    // A func of 1 MiB is echoed back in full.
    const std::string longFunc(1 << 20, 'f');
    EXPECT_EQ(Feed(R"({"func":")" + longFunc + "\"}"),
              std::vector<std::string>{"{\n   \"func\" : \"" + longFunc + "\"\n}\n"});
    EXPECT_EQ(Feed(R"({"func":"a\"b\\c\u0001"})"),
              std::vector<std::string>{"{\n   \"func\" : \"a\\\"b\\\\c\\u0001\"\n}\n"});
    // Every other frame named no known function, so GetDeviceStatus from the nested frame is the
    // only call.
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"GetDeviceStatus()"});
}

// An evaluation result from the pad is pushed to the page as its own message. choice and flag are
// JSON numbers, and the message is not marked for the log.
TEST_F(DispatcherTest, EvaluationResultIsSentWithNumbersAndNotLogged) {
    // Feed consumes the request's own reply, so the Take below sees only the result.
    Feed(R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":5})");
    // The fake reports whether it had a registered evaluation callback to deliver to. The second
    // argument appears as choice in the result, as it does in the later test.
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

// A request's "id" (string or number) comes back unchanged in its reply, whatever path the reply
// takes; ids of other types are ignored.
TEST_F(DispatcherTest, RepliesRepeatTheRequestsId) {
    // Cases cover ids that are strings, integers and decimals, ids on unknown funcs and on
    // refusals, and ignored ids of other types. The 256-byte limit is checked at exactly 256 and
    // 257 bytes, and at 1 MiB. The length refusal carries no id, and its ret keeps each function's
    // type: a string for GetDeviceInfo, a number for SetEvaluateCmd.
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {R"({"func":"GetDeviceStatus","id":"r-1"})",
         "{\n   \"func\" : \"GetDeviceStatus\",\n   \"id\" : \"r-1\",\n   \"ret\" : \"0\"\n}\n"},
        {R"({"id":7,"func":"Hello"})", "{\n   \"func\" : \"Hello\",\n   \"id\" : 7\n}\n"},
        {R"({"func":"SetEvaluateCmd","id":-2.5,"timeout":1})",
         "{\n   \"func\" : \"SetEvaluateCmd\",\n   \"id\" : -2.5,\n   \"ret\" : 0\n}\n"},
        {R"({"func":"SetCmdToDevice","id":"x"})",
         "{\n   \"func\" : \"SetCmdToDevice\",\n   \"id\" : \"x\",\n   \"msg\" : \"flag not found\",\n"
         "   \"ret\" : \"-1\"\n}\n"},
        {R"({"func":"Hello","id":true})", "{\n   \"func\" : \"Hello\"\n}\n"},
        {R"({"func":"Hello","id":{"a":1}})", "{\n   \"func\" : \"Hello\"\n}\n"},
        {R"({"func":"Hello","id":null})", "{\n   \"func\" : \"Hello\"\n}\n"},
        // Up to 256 bytes an id comes back; a longer one is refused, the request not run.
        {R"({"func":"Hello","id":")" + std::string(256, 'i') + "\"}",
         "{\n   \"func\" : \"Hello\",\n   \"id\" : \"" + std::string(256, 'i') + "\"\n}\n"},
        {R"({"func":"GetDeviceInfo","id":")" + std::string(257, 'i') + "\"}",
         "{\n   \"func\" : \"GetDeviceInfo\",\n   \"msg\" : \"id longer than 256 bytes\",\n"
         "   \"ret\" : \"-1\"\n}\n"},
        {R"({"func":"SetEvaluateCmd","timeout":1,"id":")" + std::string(1 << 20, 'i') + "\"}",
         "{\n   \"func\" : \"SetEvaluateCmd\",\n   \"msg\" : \"id longer than 256 bytes\",\n"
         "   \"ret\" : -1\n}\n"},
    };
    for (const Case& c : cases) {
        // Only 80 bytes of each request are traced, because the ids run up to 1 MiB.
        SCOPED_TRACE(c.request.substr(0, 80));
        EXPECT_EQ(Feed(c.request), std::vector<std::string>{c.reply});
    }
    // The refused requests reached no library function.
    const std::vector<std::string> calls = NewCalls();
    // Only GetDeviceInfo is counted, because GetDeviceStatus and SetEvaluateCmd are run by earlier
    // cases in the list.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetDeviceInfo()"), 0);
}

// Page A holds the capture: B's "SetCmdToDevice" is busy and reaches nothing, A alone receives
// the samples and buttons, B its own replies; A closing ends the capture as its flag 4 would.
TEST_F(DispatcherTest, CaptureBelongsToThePageThatStartedIt) {
    // The busy refusal's ret is the string "11", and no id is sent because B's requests carry
    // none.
    constexpr RecordingServer::ClientId kA = 1, kB = 2;
    const std::string busy =
        "{\n   \"func\" : \"SetCmdToDevice\",\n   \"msg\" : \"busy: another page holds the capture\",\n"
        "   \"ret\" : \"11\"\n}\n";
    // A starts the capture. Its reply and calls are discarded so that only B's effects are checked
    // afterwards.
    server_->Request(R"({"func":"SetCmdToDevice","flag":1,"point_type":0})", kA);
    server_->Take();
    NewCalls();
    // B is refused every flag, including those that would end or clear the capture.
    for (const char* flag : {"1", "2", "3", "4", "0"}) {
        SCOPED_TRACE(flag);
        server_->Request(std::string(R"({"func":"SetCmdToDevice","flag":)") + flag + "}", kB);
        const auto posted = server_->Take();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].client, kB);
        EXPECT_EQ(posted[0].text, busy);
        EXPECT_TRUE(NewCalls().empty());
    }
    // Requests other than SetCmdToDevice from B still run while A holds the capture.
    server_->Request(R"({"func":"GetDeviceInfo"})", kB);
    ASSERT_TRUE(fakedev::DeliverTouch(1, 2, 0));
    ASSERT_TRUE(fakedev::DeliverTouch(0, 0, 0, 2));
    const auto posted = server_->Take();
    // B's reply is posted before both touch messages, and both touch messages go to A alone.
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].client, kB);
    EXPECT_EQ(ParseMessage(posted[0].text)["func"], "GetDeviceInfo");
    for (size_t k : {1, 2}) {
        EXPECT_EQ(posted[k].client, kA);
        EXPECT_EQ(ParseMessage(posted[k].text)["func"], "TouchInfo");
    }
    // Discards B's GetDeviceInfo call so that only the calls made by the close remain.
    NewCalls();

    // The close is handled asynchronously, so the test waits for the server to go idle before it
    // checks the calls.
    server_->OnClientClosed(kA);
    ASSERT_TRUE(server_->WaitUntilIdle(std::chrono::seconds(10)));
    // The calls match those of flag 4 from the holding page.
    EXPECT_EQ(NewCalls(), (std::vector<std::string>{"SetCmdToDevice(4)", "UnregisterTouchInfoCallBack"}));
    EXPECT_FALSE(fakedev::TouchCallbackRegistered());
    // With the capture released, a new start gets the plain success reply instead of busy.
    EXPECT_EQ(Feed(R"({"func":"SetCmdToDevice","flag":1})"), std::vector<std::string>{kStatusReply});
}

TEST_F(DispatcherTest, EvaluationResultGoesToTheEvaluatingPageOnly) {
    constexpr RecordingServer::ClientId kA = 1, kB = 2;
    // The evaluation is started from B, so the result's client identifies the page it was sent to.
    server_->Request(R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":5})", kB);
    server_->Take();
    ASSERT_TRUE(fakedev::DeliverEvaluation(0, 4, 1));
    auto posted = server_->Take();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].client, kB);
    EXPECT_EQ(ParseMessage(posted[0].text)["choice"], 4);
    // Its page gone, a result reaches nobody.
    server_->Request(R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":5})", kB);
    server_->Take();
    server_->OnClientClosed(kB);
    // The fake still delivers, so the callback stays registered; the server simply has no page to
    // send the result to.
    ASSERT_TRUE(fakedev::DeliverEvaluation(0, 4, 1));
    EXPECT_TRUE(server_->Take().empty());
    (void)kA;
}

// While the pad is busy: at most 64 requests of a page wait (then "-7", in its turn after the
// replies to the page's earlier requests), another page's request runs after at most one more of
// the first page's, and "GetDeviceStatus" is answered at once with the pad's last status.
TEST_F(DispatcherTest, WaitingRequestsAreBoundedAndPagesTakeTurns) {
    constexpr RecordingServer::ClientId kA = 1, kB = 2;
    // Gives the server a last pad status of 1. B's GetDeviceStatus is later answered from this
    // value while the pad is blocked.
    fakedev::SetResult("GetDeviceStatus", 1);
    server_->Request(R"({"func":"GetDeviceStatus"})", kA);
    server_->Take();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    bool first = true;
    // Blocks the first GetDeviceInfo inside the library until release is set, holding the pad
    // busy. entered tells the test that the block has started.
    fakedev::SetRequestHook([&](const std::string& func) {
        if (func != "GetDeviceInfo" || !first) return;
        first = false;
        entered.set_value();
        released.wait();
    });
    // HandlerWsMsg returns without waiting for the request to finish; the blocked hook shows this.
    server_->HandlerWsMsg(kA, R"({"func":"GetDeviceInfo","id":0})");
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Fills A's waiting line with kMaxWaitingRequests requests, ids 1 onwards.
    for (int i = 1; i <= static_cast<int>(KDInkoraServer::kMaxWaitingRequests); ++i)
        server_->HandlerWsMsg(kA, R"({"func":"GetDeviceInfo","id":)" + std::to_string(i) + "}");
    // One more than fits: this request is refused with -7, but the refusal is queued behind A's
    // earlier replies.
    server_->HandlerWsMsg(kA, R"({"func":"SetEvaluateCmd","id":"over"})");
    server_->HandlerWsMsg(kB, R"({"func":"GetDeviceStatus","id":"now"})");
    server_->HandlerWsMsg(kB, R"({"func":"GetDeviceInfo","id":"b"})");
    auto posted = server_->Take();
    // While the pad is blocked, the only reply is B's status, answered at once with the stored
    // value.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].client, kB);
    EXPECT_EQ(posted[0].text, "{\n   \"func\" : \"GetDeviceStatus\",\n   \"id\" : \"now\",\n   \"ret\" : \"1\"\n}\n");

    release.set_value();
    ASSERT_TRUE(server_->WaitUntilIdle(std::chrono::seconds(30)));
    posted = server_->Take();
    // Expected posts: id 0, the kMaxWaitingRequests waiting requests, B's request and the refusal.
    // With 64 waiting that makes 67.
    ASSERT_EQ(posted.size(), KDInkoraServer::kMaxWaitingRequests + 3);
    std::vector<std::string> order;
    for (const auto& p : posted) order.push_back(ParseMessage(p.text)["id"].asString());
    // A's running request, A's next (its turn came first), then B's, then the rest of A's in order,
    // the refused one last.
    EXPECT_EQ(order[0], "0");
    EXPECT_EQ(order[1], "1");
    EXPECT_EQ(order[2], "b");
    // From index 3 to the second-last post, ids run 2, 3 and so on. With 64 waiting, k = 3 gives
    // "2" and k = 65 gives "64", and index 66 holds the refusal.
    for (size_t k = 3; k + 1 < order.size(); ++k) EXPECT_EQ(order[k], std::to_string(k - 1));
    EXPECT_EQ(posted.back().text,
              "{\n   \"func\" : \"SetEvaluateCmd\",\n   \"id\" : \"over\",\n   \"msg\" : \"too many requests "
              "waiting\",\n   \"ret\" : -7\n}\n");
}

// A page that keeps sending while as many refusals wait as requests is closed; the refusals it
// was given still come in order.
TEST_F(DispatcherTest, APageFloodingPastItsRefusalsIsClosed) {
    constexpr RecordingServer::ClientId kA = 1;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    bool first = true;
    fakedev::SetRequestHook([&](const std::string& func) {
        if (func != "GetDeviceInfo" || !first) return;
        first = false;
        entered.set_value();
        released.wait();
    });
    server_->HandlerWsMsg(kA, R"({"func":"GetDeviceInfo","id":0})");
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // With N = kMaxWaitingRequests, ids 1 to 3N are sent while id 0 is blocked: N wait, N are
    // refused, and the rest go past the refusals.
    const int total = 1 + 3 * static_cast<int>(KDInkoraServer::kMaxWaitingRequests);
    for (int i = 1; i < total; ++i)
        server_->HandlerWsMsg(kA, R"({"func":"GetDeviceInfo","id":)" + std::to_string(i) + "}");
    // Nothing is posted while the pad is blocked, not even refusals, because they wait their turn
    // behind the earlier replies.
    EXPECT_TRUE(server_->Take().empty());
    const auto closes = server_->Closes();
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].client, kA);
    // The page is closed with code 1008 and a reason matching the refusal's msg.
    EXPECT_EQ(closes[0].code, 1008);
    EXPECT_EQ(closes[0].reason, "too many requests waiting");
    release.set_value();
    ASSERT_TRUE(server_->WaitUntilIdle(std::chrono::seconds(30)));
    const auto posted = server_->Take();
    // Only ids 0 to 2N get replies: 0 to N succeed and N+1 to 2N are refusals. The ids sent after
    // those get no reply, because the page was closed.
    ASSERT_EQ(posted.size(), 1 + 2 * KDInkoraServer::kMaxWaitingRequests);
    for (size_t k = 0; k < posted.size(); ++k) {
        const Json::Value reply = ParseMessage(posted[k].text);
        EXPECT_EQ(reply["id"].asString(), std::to_string(k));
        // With N = 64, ids 0 to 64 have ret "0" and ids 65 to 128 have ret "-7".
        EXPECT_EQ(reply["ret"].asString(), k <= KDInkoraServer::kMaxWaitingRequests ? "0" : "-7");
    }
}

// While page A's evaluation waits for the pad's acknowledgement, page B is answered at once:
// its status from the link (the pad's own never read), its other pad requests busy; A's own
// requests wait their turn, and once the evaluation is acknowledged B reaches the pad again.
TEST_F(DispatcherTest, OtherPagesAreAnsweredAtOnceWhileAnEvaluationHoldsThePad) {
    constexpr RecordingServer::ClientId kA = 1, kB = 2;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // Blocks the SetEvaluateCmd call until release is set. No first flag is needed, because only
    // A's single request makes this call.
    fakedev::SetRequestHook([&](const std::string& func) {
        if (func != "SetEvaluateCmd") return;
        entered.set_value();
        released.wait();
    });
    server_->HandlerWsMsg(kA, R"({"func":"SetEvaluateCmd","flag":1,"timeout":300,"num":5})");
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Drops A's SetEvaluateCmd call, so that the check after the cases catches any call made by B.
    NewCalls();
    // A's status request has an id and is queued behind its own evaluation. It is not answered at
    // once like B's.
    server_->HandlerWsMsg(kA, R"({"func":"GetDeviceStatus","id":"a"})");
    const std::string busy = "\"msg\" : \"busy: the pad is busy with another page's request\",\n";
    struct Case {
        std::string request;
        std::string reply;
    };
    // B's status reads "0" and needs no library call. The other pad requests get busy with ret
    // "11", a number for SetEvaluateCmd. A request naming no known function is answered as usual.
    const Case cases[] = {
        {R"({"func":"GetDeviceStatus"})", "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n"},
        {R"({"func":"GetDeviceInfo"})", "{\n   \"func\" : \"GetDeviceInfo\",\n   " + busy + "   \"ret\" : \"11\"\n}\n"},
        {R"({"func":"SetCmdToDevice","flag":1})",
         "{\n   \"func\" : \"SetCmdToDevice\",\n   " + busy + "   \"ret\" : \"11\"\n}\n"},
        {R"({"func":"SetEvaluateCmd","flag":1})",
         "{\n   \"func\" : \"SetEvaluateCmd\",\n   " + busy + "   \"ret\" : 11\n}\n"},
        {R"({"func":"Hello"})", "{\n   \"func\" : \"Hello\"\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        server_->HandlerWsMsg(kB, c.request);
        const auto posted = server_->Take();
        ASSERT_EQ(posted.size(), 1u);  // not A's: it waits behind its evaluation
        EXPECT_EQ(posted[0].client, kB);
        EXPECT_EQ(posted[0].text, c.reply);
    }
    EXPECT_TRUE(NewCalls().empty()) << "B reached the library";

    release.set_value();
    ASSERT_TRUE(server_->WaitUntilIdle(std::chrono::seconds(10)));
    const auto posted = server_->Take();
    // After the release, A's evaluation reply comes first, then its queued status request with id
    // "a".
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(ParseMessage(posted[0].text)["func"], "SetEvaluateCmd");
    EXPECT_EQ(ParseMessage(posted[1].text)["id"], "a");
    // The evaluation is over, so B's GetDeviceInfo reaches the pad and succeeds.
    server_->HandlerWsMsg(kB, R"({"func":"GetDeviceInfo"})");
    ASSERT_TRUE(server_->WaitUntilIdle(std::chrono::seconds(10)));
    const auto after = server_->Take();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(ParseMessage(after[0].text)["ret"], "0");
}

// A capture is started, then a new connection arrives.
TEST_F(DispatcherTest, NewPageDropsThePreviousCapture) {
    Feed(R"({"func":"SetCmdToDevice","flag":1})");
    ASSERT_TRUE(fakedev::TouchCallbackRegistered());
    NewCalls();
    // The new connection unregisters the touch callback. No SetCmdToDevice call is made and no
    // message is posted.
    server_->OnConConnect();
    EXPECT_FALSE(fakedev::TouchCallbackRegistered());
    EXPECT_EQ(NewCalls(), std::vector<std::string>{"UnregisterTouchInfoCallBack"});
    EXPECT_TRUE(server_->Take().empty());
}

// Random and mutated frames: every frame gets no reply or exactly one JSON object reply.
TEST_F(DispatcherTest, RandomFramesNeverStopTheDispatcher) {
    // Valid requests used as starting points for mutation. One of them has a deeply structured
    // flag.
    const std::vector<std::string> seeds = {R"({"func":"GetDeviceStatus"})", R"({"func":"GetDeviceInfo"})",
                                            R"({"func":"SetCmdToDevice","flag":"2","point_type":0})",
                                            R"({"func":"SetEvaluateCmd","flag":1,"timeout":"0","num":-7})",
                                            R"({"func":"SetCmdToDevice","flag":[{"a":[1,2,{"b":null}]}]})"};
    // Replacement bytes: JSON punctuation, digits, letters of the literals, escape characters, a
    // control byte and a few raw non-ASCII bytes.
    const std::string alphabet = "{}[]\":,0123456789-+.eE truefalsnl\\u\x01\xc3\xa9\xff";
    // The fixed seed makes the same 5000 frames come up on every run.
    std::mt19937 rng(12345);
    for (int i = 0; i < 5000; ++i) {
        std::string frame = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Stops once the frame is empty, since rng() % frame.size() would divide by zero.
        for (int e = 0; e < edits && !frame.empty(); ++e) {
            const size_t at = rng() % frame.size();
            // Replaces a byte from the alphabet, deletes a byte, or inserts any byte value, NUL
            // included.
            switch (rng() % 3) {
                case 0:
                    frame[at] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    frame.erase(at, 1);
                    break;
                default:
                    frame.insert(at, 1, static_cast<char>(rng() % 256));
                    break;
            }
        }
        const std::vector<std::string> replies = Feed(frame);
        // ASSERT stops at the first bad frame, and the frame is printed with the failure.
        ASSERT_LE(replies.size(), 1u) << frame;
        if (!replies.empty()) {
            const Json::Value reply = ParseMessage(replies[0]);
            // Any reply must parse as JSON with a string func.
            ASSERT_TRUE(reply["func"].isString()) << frame;
        }
    }
    // Still answering.
    EXPECT_EQ(Feed(R"({"func":"Ping"})"), std::vector<std::string>{"{\n   \"func\" : \"Ping\"\n}\n"});
}

}  // namespace
