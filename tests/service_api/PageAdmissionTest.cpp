// The page admission on its own: the order of what a page waiting for the user's consent gets
// (texts, requests handed on, closes), its waiting limit, and answers that come too late. No
// sockets, no threads: the hooks record, the test answers in place of the prompt's thread.
#include "ConsentPrompt.h"
#include "OriginPolicy.h"
#include "PageAdmission.h"
#include "WsServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using inkwise::ConsentAnswer;
using Access = WsServer::OriginAccess;

constexpr size_t kMaxWaiting = 4;
constexpr int kPort = 12351;
const std::string kUnknown = "https://new.example";

// The desktop's question, answered by the test.
class TestPrompt : public inkwise::ConsentPrompt {
public:
    bool CanAsk() const override { return canAsk; }
    void Ask(const std::string& origin, std::function<void(ConsentAnswer)> done) override {
        asked.push_back(origin);
        answers.push_back(std::move(done));
    }
    void Withdraw(const std::string& origin) override { withdrawn.push_back(origin); }

    bool canAsk = true;
    std::vector<std::string> asked;
    std::vector<std::function<void(ConsentAnswer)>> answers;
    std::vector<std::string> withdrawn;
};

class PageAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/inkwise-admission-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/system.conf") << "allow https://shop.example\ndeny https://bad.example\n";
        policy_ = std::make_shared<inkwise::OriginPolicy>(dir_ + "/system.conf", dir_ + "/user/origins.conf");
        admission_.SetOriginPolicy(policy_);
        admission_.SetConsentPrompt(&prompt_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A request of client whose reply names func; the id tells requests apart.
    static PageRequest Request(WsServer::ClientId client, const std::string& id,
                               const std::string& func = "GetDeviceStatus") {
        PageRequest request;
        request.client = client;
        request.id = id;
        request.reply = Json::Value(Json::objectValue);
        request.reply["func"] = func;
        return request;
    }
    // A page of origin that waits for the answer.
    void OpenPending(WsServer::ClientId client, const std::string& origin = kUnknown) {
        admission_.OnClientOpened({client, origin, true});
    }

    // Every hook call in order: "post 1 pending", "submit 1 a", "submit 1 b -7", "close 1 1008 why".
    std::vector<std::string> TakeEvents() {
        std::vector<std::string> taken;
        taken.swap(events_);
        return taken;
    }
    // The same, each page's in their order (pages are served in no particular order).
    std::map<WsServer::ClientId, std::vector<std::string>> TakeEventsByPage() {
        std::map<WsServer::ClientId, std::vector<std::string>> byPage;
        for (const std::string& event : TakeEvents()) {
            std::istringstream words(event);
            std::string kind;
            WsServer::ClientId client = 0;
            words >> kind >> client;
            byPage[client].push_back(event);
        }
        return byPage;
    }

    bool submitAccepts_ = true;
    std::vector<std::string> events_;
    TestPrompt prompt_;
    std::string dir_;
    std::shared_ptr<inkwise::OriginPolicy> policy_;
    PageAdmission admission_{
        {[this](PageRequest request) {
             std::string event = "submit " + std::to_string(request.client) + " " + request.id.asString();
             if (request.reply.isMember("ret")) event += " " + request.reply["ret"].asString();
             events_.push_back(event);
             return submitAccepts_;
         },
         [this](WsServer::ClientId client, const std::string& text) {
             Json::Value message;
             std::istringstream(text) >> message;
             events_.push_back("post " + std::to_string(client) + " " + message["state"].asString());
         },
         [this](WsServer::ClientId client, int code, const std::string& reason) {
             events_.push_back("close " + std::to_string(client) + " " + std::to_string(code) + " " + reason);
         }},
        kMaxWaiting};
};

TEST_F(PageAdmissionTest, HandshakeVerdicts) {
    struct Case {
        const char* origin;
        bool canAsk;
        Access access;
        const char* normalised;
    };
    const Case cases[] = {
        {"https://SHOP.example:443", true, Access::kAllowed, "https://shop.example"},
        {"https://bad.example", true, Access::kRefused, "https://bad.example"},
        {"https://new.example", true, Access::kAsk, "https://new.example"},
        {"https://new.example", false, Access::kRefused, "https://new.example"},           // nobody to ask
        {"http://127.0.0.1:12351", false, Access::kAllowed, "http://127.0.0.1:12351"},     // the service's own
        {"https://new.example/path", true, Access::kRefused, "https://new.example/path"},  // as sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        prompt_.canAsk = c.canAsk;
        const WsServer::OriginDecision decision = admission_.CheckOrigin(c.origin, kPort);
        EXPECT_EQ(decision.access, c.access);
        EXPECT_EQ(decision.origin, c.normalised);
    }
}

// Whatever the answer, each page's texts, the requests it sent meanwhile (in their order) and its
// close come in one fixed order; what is remembered and what a later handshake meets follow it.
TEST_F(PageAdmissionTest, TheAnswerDecidesForEveryWaitingPageInOrder) {
    using Events = std::vector<std::string>;
    struct Case {
        const char* origin;
        ConsentAnswer answer;
        Events page1, page2;  // after the answer
        Access next;          // a later handshake of the origin, its pages still open
        inkwise::OriginVerdict remembered;
    };
    const Case cases[] = {
        {"https://once.example",
         ConsentAnswer::kAllowOnce,
         {"post 1 granted", "submit 1 a", "submit 1 b"},
         {"post 2 granted", "submit 2 c"},
         Access::kAllowed,
         inkwise::OriginVerdict::kUnknown},
        {"https://always.example",
         ConsentAnswer::kAlwaysAllow,
         {"post 1 granted", "submit 1 a", "submit 1 b"},
         {"post 2 granted", "submit 2 c"},
         Access::kAllowed,
         inkwise::OriginVerdict::kAllowed},
        {"https://deny.example",
         ConsentAnswer::kDeny,
         {"close 1 1008 denied by the user"},
         {"close 2 1008 denied by the user"},
         Access::kRefused,
         inkwise::OriginVerdict::kDenied},
        // Deny of the whole site: its domain and every subdomain, with this origin's scheme and port.
        {"https://shop.deny-site.example:8443",
         ConsentAnswer::kDenySite,
         {"close 1 1008 denied by the user"},
         {"close 2 1008 denied by the user"},
         Access::kRefused,
         inkwise::OriginVerdict::kDenied},
        // The question closed: this page is refused, nothing is remembered, the next visit asks.
        {"https://closed.example",
         ConsentAnswer::kNotNow,
         {"close 1 1008 not now, said the user"},
         {"close 2 1008 not now, said the user"},
         Access::kAsk,
         inkwise::OriginVerdict::kUnknown},
        {"https://crowded.example",
         ConsentAnswer::kTooMany,
         {"close 1 1008 too many questions from this site"},
         {"close 2 1008 too many questions from this site"},
         Access::kAsk,
         inkwise::OriginVerdict::kUnknown},
        {"https://silent.example",
         ConsentAnswer::kNoAnswer,
         {"close 1 1008 no answer from the user"},
         {"close 2 1008 no answer from the user"},
         Access::kAsk,
         inkwise::OriginVerdict::kUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        OpenPending(1, c.origin);
        admission_.Admit(Request(1, "a"));
        OpenPending(2, c.origin);
        admission_.Admit(Request(1, "b"));
        admission_.Admit(Request(2, "c"));
        // One question for both pages; nothing handed on before the answer.
        EXPECT_EQ(TakeEvents(), (Events{"post 1 pending", "post 2 pending"}));
        ASSERT_EQ(prompt_.asked.back(), c.origin);
        const size_t questions = prompt_.asked.size();

        prompt_.answers.back()(c.answer);
        auto byPage = TakeEventsByPage();
        EXPECT_EQ(byPage.size(), 2u);
        EXPECT_EQ(byPage[1], c.page1);
        EXPECT_EQ(byPage[2], c.page2);
        EXPECT_EQ(policy_->Check(c.origin, kPort), c.remembered);
        if (c.answer == ConsentAnswer::kDenySite) {
            for (const char* other : {"https://deny-site.example:8443", "https://a.b.deny-site.example:8443"})
                EXPECT_EQ(policy_->Check(other, kPort), inkwise::OriginVerdict::kDenied) << other;
            EXPECT_EQ(policy_->Check("https://deny-site.example", kPort), inkwise::OriginVerdict::kUnknown);
        }
        EXPECT_EQ(admission_.CheckOrigin(c.origin, kPort).access, c.next);

        // After the answer a page's requests go on at once, or nowhere when it is being closed.
        admission_.Admit(Request(1, "d"));
        const bool allowed = c.answer == ConsentAnswer::kAllowOnce || c.answer == ConsentAnswer::kAlwaysAllow;
        EXPECT_EQ(TakeEvents(), allowed ? Events{"submit 1 d"} : Events{});
        std::string holderOrigin;
        EXPECT_EQ(admission_.ConnectedOrigins(2, &holderOrigin), allowed ? Events{c.origin} : Events{});
        EXPECT_EQ(holderOrigin, c.origin);
        admission_.OnClientClosed(1);
        admission_.OnClientClosed(2);
        EXPECT_EQ(prompt_.asked.size(), questions);
        EXPECT_TRUE(prompt_.withdrawn.empty());  // answered: nothing to withdraw
    }
}

// A waiting page keeps kMaxWaiting requests, gets "-7" (in its turn) for as many more, and is
// closed by the next one; nothing of it goes on afterwards, not even when the user allows it.
TEST_F(PageAdmissionTest, AWaitingPageBeyondItsLimitIsRefusedThenClosed) {
    OpenPending(1);
    TakeEvents();
    for (size_t i = 0; i < 2 * kMaxWaiting + 2; ++i) admission_.Admit(Request(1, std::to_string(i)));
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"close 1 1008 too many requests waiting"});

    prompt_.answers[0](ConsentAnswer::kAllowOnce);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{});
    admission_.Admit(Request(1, "later"));
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{});
}

TEST_F(PageAdmissionTest, AWaitingPageGetsTheRefusalsInTheirTurn) {
    OpenPending(1);
    TakeEvents();
    for (size_t i = 0; i < kMaxWaiting + 2; ++i)
        admission_.Admit(Request(1, std::to_string(i), i == kMaxWaiting ? "SetEvaluateCmd" : "GetDeviceStatus"));
    prompt_.answers[0](ConsentAnswer::kAllowOnce);
    // "SetEvaluateCmd" replies carry a numeric "ret".
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"post 1 granted", "submit 1 0", "submit 1 1", "submit 1 2",
                                                      "submit 1 3", "submit 1 4 -7", "submit 1 5 -7"}));
}

// A page the dispatcher cannot take more of is closed once; its later requests are dropped.
TEST_F(PageAdmissionTest, APageTheDispatcherRefusesIsClosedOnce) {
    admission_.OnClientOpened({1, "https://shop.example", false});
    submitAccepts_ = false;
    admission_.Admit(Request(1, "a"));
    admission_.Admit(Request(1, "b"));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"submit 1 a", "close 1 1008 too many requests waiting"}));
}

// An answer to a question withdrawn (its pages have gone) or given after the admission stopped
// taking answers decides nothing: no text, no request, no close, nothing remembered.
TEST_F(PageAdmissionTest, LateAnswersDecideNothing) {
    OpenPending(1);
    admission_.Admit(Request(1, "a"));
    admission_.OnClientClosed(1);
    EXPECT_EQ(prompt_.withdrawn, std::vector<std::string>{kUnknown});
    prompt_.answers[0](ConsentAnswer::kDeny);

    OpenPending(2);  // asked anew
    ASSERT_EQ(prompt_.answers.size(), 2u);
    admission_.StopAnswers();
    prompt_.answers[1](ConsentAnswer::kAlwaysAllow);

    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"post 1 pending", "post 2 pending"}));
    EXPECT_EQ(policy_->Check(kUnknown, kPort), inkwise::OriginVerdict::kUnknown);
}

}  // namespace
