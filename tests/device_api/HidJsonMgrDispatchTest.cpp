// The pad's messages as the command manager receives them, without a pad: dispatch to the touch
// and evaluation callbacks, identity, and robustness against malformed input.
#include "HidJsonMgr.h"

#include "InkwiseIdentity.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// Collects every touch sample in arrival order. SetUp clears it, so each test sees only the
// samples from its own deliveries.
std::vector<TOUCH_INFO> g_touches;
int TouchSink(TOUCH_INFO info) {
    g_touches.push_back(info);
    return 0;
}

// Records the arguments of each evaluation callback, so a test can check how many results arrived
// and what each one carried.
struct Evaluation {
    int ret, choice, flag;
};
std::vector<Evaluation> g_evaluations;
void EvaluationSink(int ret, int choice, int flag) { g_evaluations.push_back({ret, choice, flag}); }

// Feeds the bytes straight into the static receive callback, as if the pad had sent them. A const
// char* argument becomes a std::string that stops at its first NUL, so "\xff\xfe\x00" arrives as
// two bytes.
void Deliver(const std::string& text) {
    HidJsonMgr::OnHidMsgCallback(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// The manager is a singleton, so state set in one test carries into the next. This includes the
// registered callback, the device identity and the last reported sample rate. SetUp registers
// TouchSink again before each test.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        g_touches.clear();
        g_evaluations.clear();
        mgr_ = HidJsonMgr::get_instance();
        mgr_->KDRegisterTouchInfoCallBack(&TouchSink);
    }
    // Unregistering is keyed by nothing here; UnregisterTouchReportsWhetherOneWasSet shows that
    // nullptr removes whatever callback is set.
    void TearDown() override { mgr_->KDUnRegisterTouchInfoCallBack(nullptr); }
    HidJsonMgr* mgr_ = nullptr;
};

// Only the last four characters count. "a.jpeg" ends in "jpeg" and so gives "0", and "png" is too
// short. Uppercase is accepted for png, jpg and bmp but gives "0" for "GIF".
TEST(ImageType, ByLastFourCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "1"}, {"a.PNG", "1"}, {"a.jpg", "2"},  {"a.JPG", "2"}, {"a.gif", "3"}, {"a.GIF", "0"},
        {"a.bmp", "4"}, {"a.BMP", "4"}, {"a.jpeg", "0"}, {"png", "0"},   {"", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, GetImageType(c.first)) << c.first;
}

std::vector<KDTouchSamplePlace> g_places;
// Asks for the sample's place from inside the callback, which is the only point where the query
// returns 0.
int PlaceSink(TOUCH_INFO) {
    KDTouchSamplePlace place{};
    EXPECT_EQ(GetTouchSamplePlace(&place), 0);
    g_places.push_back(place);
    return 0;
}

// Each sample's place in its message, the message's receive time and the rate the pad reported in
// its last "GetDeviceInfo" answer (a rate out of range counts as none); nothing outside the callback.
TEST_F(Dispatch, EachSampleKnowsItsPlaceInItsMessage) {
    g_places.clear();
    mgr_->KDRegisterTouchInfoCallBack(&PlaceSink);
    KDTouchSamplePlace outside{};
    // Outside a callback the query returns 1, and a null pointer returns 12.
    EXPECT_EQ(GetTouchSamplePlace(&outside), 1);
    EXPECT_EQ(GetTouchSamplePlace(nullptr), 12);
    const std::string sample = R"({"x":"1","y":"2","pressure":"3","btnId":"-1"})";
    // A reported rate of 200 is kept. A missing member and an out-of-range "-5" both leave the
    // rate at 0.
    const std::pair<const char*, int32_t> rates[] = {
        {"\"SampleRate\":\"200\",", 200}, {"", 0}, {"\"SampleRate\":\"-5\",", 0}};
    for (const auto& [member, rate] : rates) {
        g_places.clear();
        // The rate comes from the last GetDeviceInfo reply, so it is sent before the touch
        // messages.
        Deliver(std::string(R"({"func":"GetDeviceInfo","ret":"0",)") + member + R"("SignWidth":"800"})");
        timespec before{};
        // The sample times are checked against CLOCK_MONOTONIC, so receivedNs must be taken on
        // that same clock.
        clock_gettime(CLOCK_MONOTONIC, &before);
        Deliver(R"({"func":"TouchInfo","info":[)" + sample + "," + sample + "," + sample + "]}");
        Deliver(R"({"func":"TouchInfo","info":[)" + sample + "]}");
        ASSERT_EQ(g_places.size(), 4u) << member;
        // A message of three samples followed by one of a single sample gives index 0,1,2,0 and
        // count 3,3,3,1.
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(g_places[i].index, i < 3 ? i : 0u);
            EXPECT_EQ(g_places[i].count, i < 3 ? 3u : 1u);
            EXPECT_EQ(g_places[i].padSampleRate, rate) << member;
            EXPECT_GE(g_places[i].receivedNs, int64_t{before.tv_sec} * 1000000000 + before.tv_nsec);
        }
        EXPECT_EQ(g_places[0].receivedNs, g_places[2].receivedNs);  // one message, one receive time
        EXPECT_GE(g_places[3].receivedNs, g_places[2].receivedNs);
    }
    EXPECT_EQ(GetTouchSamplePlace(&outside), 1);
}

TEST_F(Dispatch, TouchSamplesInArrayOrder) {
    // The closing brace is missing, so nothing is parsed. The next line's empty array also yields
    // no samples.
    Deliver(R"({"func":"TouchInfo","info":[])");  // not JSON: ignored
    Deliver(R"({"func":"TouchInfo","info":[]})");
    EXPECT_TRUE(g_touches.empty());
    Deliver(R"({"func":"TouchInfo","info":[{"x":"10","y":"20","pressure":"300","btnId":"-1"},)"
            R"({"x":"11","y":"21","pressure":"0","btnId":"-1"},{"x":"0","y":"0","pressure":"0","btnId":"3"}]})");
    ASSERT_EQ(3u, g_touches.size());
    EXPECT_EQ(10, g_touches[0].x);
    EXPECT_EQ(20, g_touches[0].y);
    EXPECT_EQ(300, g_touches[0].pressure);
    EXPECT_EQ(-1, g_touches[0].btnId);
    EXPECT_EQ(11, g_touches[1].x);
    EXPECT_EQ(3, g_touches[2].btnId);
}

TEST_F(Dispatch, OtherValueTypesNeverStopTheDispatcher) {
    // Numbers are taken by value; absent members, null, booleans, arrays and objects read as 0.
    Deliver(R"({"func":"TouchInfo","info":[{"x":5,"y":6.9,"pressure":null,"btnId":true},)"
            R"({"x":[1],"y":{"a":1},"pressure":"12abc","btnId":"99999999999"}, 7, "text", null]})");
    // Five samples arrive: two from the objects, and one each from 7, "text" and null, which read
    // as all-zero samples.
    ASSERT_EQ(5u, g_touches.size());
    EXPECT_EQ(5, g_touches[0].x);
    EXPECT_EQ(6, g_touches[0].y);
    EXPECT_EQ(0, g_touches[0].pressure);
    EXPECT_EQ(0, g_touches[0].btnId);
    EXPECT_EQ(0, g_touches[1].x);
    EXPECT_EQ(12, g_touches[1].pressure);
    // 99999999999 does not fit in 32 bits and becomes INT_MAX. "12abc" keeps its leading 12, and
    // 6.9 is cut to 6.
    EXPECT_EQ(2147483647, g_touches[1].btnId) << "clamped, not undefined";
    EXPECT_EQ(0, g_touches[2].x);

    // 100000 nested arrays check that deep nesting is rejected or survived without a crash.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const char* malformed[] = {"",
                               "null",
                               "[1,2]",
                               "\"TouchInfo\"",
                               "{\"func\":7}",
                               "{\"func\":\"TouchInfo\",\"info\":{}}",
                               "{\"func\":\"TouchInfo\",\"info\":\"x\"}",
                               "{\"func\":[\"TouchInfo\"]}",
                               deep.c_str(),
                               "{\"func\":\"Nope\"}",
                               "\xff\xfe\x00"};
    for (const char* text : malformed) Deliver(text);
    // None of the malformed messages adds a sample, so the count stays at the five from above.
    EXPECT_EQ(5u, g_touches.size());
}

TEST_F(Dispatch, EvaluationResultReachesTheCallbackOnce) {
    // The callback is stored by the evaluation request; without a pad the request itself fails, but
    // only after the identity guard, so read an identity first.
    Deliver(std::string(R"({"func":"GetDeviceInfo","PCode":")") + INKWISE_PAD_PCODE + R"(","Manufacturer":")" +
            INKWISE_PAD_MANUFACTURER + R"(","ret":"0"})");
    EXPECT_TRUE(mgr_->isValidDevice());
    // The identity guard has passed, so the request fails only for lack of a pad, with 9. The
    // callback is stored anyway.
    EXPECT_EQ(9, mgr_->KDSetEvaluateCmd(1, 5, 3, &EvaluationSink)) << "no pad here";
    Deliver(R"({"func":"SetEvaluateCmd","flag":"0","ret":"0"})");  // an acknowledgement is no result
    EXPECT_TRUE(g_evaluations.empty());
    Deliver(R"({"func":"SetEvaluateCmd","flag":"1","ret":"0","choice":"3"})");
    // A second result is dropped, because the stored callback fires only once.
    Deliver(R"({"func":"SetEvaluateCmd","flag":"1","ret":"0","choice":"4"})");
    ASSERT_EQ(1u, g_evaluations.size());
    EXPECT_EQ(0, g_evaluations[0].ret);
    EXPECT_EQ(3, g_evaluations[0].choice);
    EXPECT_EQ(1, g_evaluations[0].flag);
}

TEST_F(Dispatch, IdentityFollowsTheLastDeviceInfoReply) {
    // A foreign identity makes every command return -123 before anything is sent.
    Deliver(R"({"func":"GetDeviceInfo","PCode":"other","Manufacturer":"someone","ret":"5"})");
    EXPECT_FALSE(mgr_->isValidDevice());
    EXPECT_EQ(-123, mgr_->KDSetCmdToDevice(1)) << "refused before anything is sent";
    EXPECT_EQ(-123, mgr_->KDSetEvaluateCmd(1, 5, 3, &EvaluationSink));
    // The identity is stored even though ret is 5.
    Deliver(std::string(R"({"func":"GetDeviceInfo","PCode":")") + INKWISE_PAD_PCODE + R"(","Manufacturer":")" +
            INKWISE_PAD_MANUFACTURER + R"(","ret":"5"})");
    EXPECT_TRUE(mgr_->isValidDevice()) << "stored whatever ret says";
}

TEST_F(Dispatch, UnregisterTouchReportsWhetherOneWasSet) {
    // The first call removes TouchSink and reports true. The second finds nothing set and reports
    // false.
    EXPECT_TRUE(mgr_->KDUnRegisterTouchInfoCallBack(nullptr));
    EXPECT_FALSE(mgr_->KDUnRegisterTouchInfoCallBack(&TouchSink));
}

TEST_F(Dispatch, RequestsWithoutAPadReturn9) {
    EXPECT_EQ(9, mgr_->KDGetDeviceStatus());
    DEVICE_INFO info{};
    EXPECT_EQ(9, mgr_->KDGetDeviceInfo(&info));
    EXPECT_EQ(9, mgr_->KDSetDeviceInfo("v", "p", "s"));
    EXPECT_FALSE(mgr_->KDRegisterDeviceSatusCallBack(nullptr));
    // A picture path that does not exist gives -1 rather than the no-pad 9.
    EXPECT_EQ(-1, mgr_->KDSetDeskTopPic("/nonexistent/picture.png"));
    // A 2000-character version string is refused with 12 before any request is attempted.
    EXPECT_EQ(12, mgr_->KDSetDeviceInfo(std::string(2000, 'v').c_str(), "p", "s")) << "too long to compose";
}

}  // namespace
