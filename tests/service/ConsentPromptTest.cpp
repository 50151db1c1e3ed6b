// The tray's consent question under QT_QPA_PLATFORM=offscreen: the dialog's answers, the queue
// fed from other threads, the time-out, and the remembered answers with the tray's sites menu.
#include "ConsentDialog.h"
#include "OriginPolicy.h"
#include "RememberedSitesMenu.h"
#include "TrayConsentPrompt.h"

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include <fstream>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using inkwise::ConsentAnswer;

// fontconfig, loaded by Qt, frees its cache only in FcFini: not a leak of this code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// The answers one test received, by origin, in order, with the thread each came on.
struct Answers {
    std::map<std::string, std::vector<ConsentAnswer>> byOrigin;
    bool allOnGuiThread = true;

    std::function<void(ConsentAnswer)> For(const std::string& origin) {
        return [this, origin](ConsentAnswer answer) {
            allOnGuiThread = allOnGuiThread && QThread::currentThread() == qApp->thread();
            byOrigin[origin].push_back(answer);
        };
    }
    size_t Count(const std::string& origin) const {
        auto it = byOrigin.find(origin);
        return it == byOrigin.end() ? 0 : it->second.size();
    }
};

class ConsentPromptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "service_consent_tests";
        static char* argv[] = {name, nullptr};
        if (QApplication::instance() == nullptr) new QApplication(argc, argv);
    }

    // Runs the GUI thread's events (deferred deletes too) until pred holds or 10 s pass.
    static bool Pump(const std::function<bool()>& pred) {
        auto deadline = svctest::Clock::now() + 10s;
        while (!pred()) {
            if (svctest::Clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return true;
    }
    static ConsentDialog* WaitDialog(TrayConsentPrompt& prompt, const std::string& origin) {
        Pump([&] {
            return prompt.currentDialog() != nullptr &&
                   prompt.currentDialog()->origin().toStdString() == origin;
        });
        return prompt.currentDialog();
    }
};

TEST_F(ConsentPromptTest, EachButtonGivesItsAnswerOnceOnTheGuiThreadAndClosesTheWindow) {
    const std::pair<ConsentAnswer, const char*> cases[] = {
        {ConsentAnswer::kAllowOnce, "Allow once"},
        {ConsentAnswer::kAlwaysAllow, "Always allow"},
        {ConsentAnswer::kDeny, "Deny"},
    };
    for (const auto& [answer, text] : cases) {
        SCOPED_TRACE(text);
        TrayConsentPrompt prompt;
        Answers answers;
        const std::string origin = "https://shop.example";
        prompt.Ask(origin, answers.For(origin));
        QPointer<ConsentDialog> dialog = WaitDialog(prompt, origin);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(dialog->isModal());
        EXPECT_EQ(dialog->findChild<QLabel*>("question")->text().toStdString(),
                  "https://shop.example wants to use your signature pad");
        QPushButton* button = dialog->button(answer);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), text);
        button->click();
        ASSERT_TRUE(Pump([&] { return answers.Count(origin) == 1 && dialog.isNull(); }));
        EXPECT_EQ(answers.byOrigin[origin], std::vector<ConsentAnswer>{answer});
        EXPECT_TRUE(answers.allOnGuiThread);
        EXPECT_EQ(prompt.currentDialog(), nullptr);
        EXPECT_EQ(prompt.pendingCount(), 0u);
    }
}

TEST_F(ConsentPromptTest, NoAnswerWhenTheTimeRunsOutOrTheWindowIsClosed) {
    TrayConsentPrompt prompt(200ms);
    Answers answers;
    prompt.Ask("https://late.example", answers.For("https://late.example"));
    QPointer<ConsentDialog> dialog = WaitDialog(prompt, "https://late.example");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Pump([&] { return answers.Count("https://late.example") == 1 && dialog.isNull(); }));
    EXPECT_EQ(answers.byOrigin["https://late.example"][0], ConsentAnswer::kNoAnswer);

    // Closing the window (or Escape) is no answer either: nothing to remember.
    for (bool escape : {false, true}) {
        TrayConsentPrompt longPrompt;
        const std::string origin = escape ? "https://esc.example" : "https://close.example";
        longPrompt.Ask(origin, answers.For(origin));
        QPointer<ConsentDialog> window = WaitDialog(longPrompt, origin);
        ASSERT_NE(window, nullptr);
        if (escape) {
            window->reject();
        } else {
            window->close();
        }
        ASSERT_TRUE(Pump([&] { return answers.Count(origin) == 1 && window.isNull(); }));
        EXPECT_EQ(answers.byOrigin[origin][0], ConsentAnswer::kNoAnswer);
    }
    EXPECT_TRUE(answers.allOnGuiThread);
}

TEST_F(ConsentPromptTest, QuestionsFromOtherThreadsAreAskedOneAtATimeInOrder) {
    TrayConsentPrompt prompt;
    Answers answers;
    const std::string a = "https://a.example", b = "https://b.example";
    // Answers touch `answers` on the GUI thread only; the asking threads only call Ask.
    auto askA = answers.For(a), askB = answers.For(b);
    std::thread([&] {
        prompt.Ask(a, askA);
        prompt.Ask(b, askB);
        prompt.Ask(a, askA);  // the same origin again: shares the first question
    }).join();

    ConsentDialog* first = WaitDialog(prompt, a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(prompt.pendingCount(), 2u);
    first->button(ConsentAnswer::kDeny)->click();
    ConsentDialog* second = WaitDialog(prompt, b);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(answers.byOrigin[a], (std::vector<ConsentAnswer>{ConsentAnswer::kDeny,
                                                               ConsentAnswer::kDeny}));
    EXPECT_EQ(answers.Count(b), 0u);
    second->button(ConsentAnswer::kAllowOnce)->click();
    ASSERT_TRUE(Pump([&] { return answers.Count(b) == 1; }));
    EXPECT_EQ(answers.byOrigin[b][0], ConsentAnswer::kAllowOnce);
    EXPECT_TRUE(answers.allOnGuiThread);
}

TEST_F(ConsentPromptTest, WaitingQuestionsTimeOutFromTheirAskAndAFloodIsCut) {
    // Shown one after another for a second each, they would outlast Pump's 10 s.
    TrayConsentPrompt prompt(1s);
    Answers answers;
    const size_t total = TrayConsentPrompt::kMaxQuestions + 1;
    for (size_t i = 0; i < total; ++i) {
        std::string origin = "https://s" + std::to_string(i) + ".example";
        prompt.Ask(origin, answers.For(origin));
    }
    const std::string last = "https://s" + std::to_string(total - 1) + ".example";
    // The one beyond the limit is answered at once, before the others' time runs out.
    ASSERT_TRUE(Pump([&] { return answers.Count(last) == 1; }));
    EXPECT_EQ(answers.byOrigin[last][0], ConsentAnswer::kNoAnswer);
    EXPECT_EQ(answers.byOrigin.size(), 1u);
    // The others all end together (each counted from its Ask, not from its window).
    ASSERT_TRUE(Pump([&] { return answers.byOrigin.size() == total; }));
    for (const auto& [origin, got] : answers.byOrigin) {
        EXPECT_EQ(got, std::vector<ConsentAnswer>{ConsentAnswer::kNoAnswer}) << origin;
    }
    EXPECT_EQ(prompt.pendingCount(), 0u);
    EXPECT_TRUE(Pump([&] { return prompt.currentDialog() == nullptr; }));
}

TEST_F(ConsentPromptTest, CannotAskWithoutASystemTray) {
    TrayConsentPrompt prompt;
    EXPECT_FALSE(prompt.CanAsk());
}

TEST_F(ConsentPromptTest, QuestionsLeftAtDestructionAreAnsweredNoAnswer) {
    Answers answers;
    {
        TrayConsentPrompt prompt;
        prompt.Ask("https://a.example", answers.For("https://a.example"));
        ASSERT_NE(WaitDialog(prompt, "https://a.example"), nullptr);
    }
    EXPECT_EQ(answers.byOrigin["https://a.example"],
              std::vector<ConsentAnswer>{ConsentAnswer::kNoAnswer});
}

// What the service does with the answers (remember Always and Deny), a restart (new policy
// objects on the same files), and the tray's list of remembered sites forgetting one.
TEST_F(ConsentPromptTest, RememberedAnswersSurviveARestartAndTheTrayForgetsThem) {
    svctest::TempDir dir;
    const std::string system = dir.path() + "/system.conf";
    const std::string user = dir.path() + "/config/inkwise/origins.conf";
    std::ofstream(system) << "allow https://corp.example\n";
    {
        inkwise::OriginPolicy policy(system, user);
        TrayConsentPrompt prompt;
        int answered = 0;
        auto remember = [&](const std::string& origin) {
            return [&, origin](ConsentAnswer answer) {
                ++answered;
                if (answer == ConsentAnswer::kAlwaysAllow || answer == ConsentAnswer::kDeny) {
                    EXPECT_TRUE(policy.Remember(origin, answer == ConsentAnswer::kAlwaysAllow));
                }
            };
        };
        prompt.Ask("https://always.example", remember("https://always.example"));
        prompt.Ask("https://never.example", remember("https://never.example"));
        prompt.Ask("https://once.example", remember("https://once.example"));
        WaitDialog(prompt, "https://always.example")->button(ConsentAnswer::kAlwaysAllow)->click();
        WaitDialog(prompt, "https://never.example")->button(ConsentAnswer::kDeny)->click();
        WaitDialog(prompt, "https://once.example")->button(ConsentAnswer::kAllowOnce)->click();
        ASSERT_TRUE(Pump([&] { return answered == 3; }));
    }

    inkwise::OriginPolicy restarted(system, user);
    EXPECT_EQ(restarted.Check("https://always.example", 12351), inkwise::OriginVerdict::kAllowed);
    EXPECT_EQ(restarted.Check("https://never.example", 12351), inkwise::OriginVerdict::kDenied);
    EXPECT_EQ(restarted.Check("https://once.example", 12351), inkwise::OriginVerdict::kUnknown);

    RememberedSitesMenu menu(SysTrayIconWidget::textsForLocale("en_US"));
    menu.setOriginPolicy(restarted);
    auto texts = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (QAction* action : menu.actions())
            out.emplace_back(action->text().toStdString(), action->isEnabled());
        return out;
    };
    using Rows = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(texts(), (Rows{{"https://corp.example (allowed by the administrator)", false},
                             {"Forget https://always.example (allowed)", true},
                             {"Forget https://never.example (denied)", true}}));
    menu.actions().at(1)->trigger();
    EXPECT_EQ(inkwise::OriginPolicy(system, user).Check("https://always.example", 12351),
              inkwise::OriginVerdict::kUnknown);
    ASSERT_TRUE(Pump([&] { return menu.actions().size() == 2; }));
    menu.actions().at(1)->trigger();
    ASSERT_TRUE(Pump([&] { return menu.actions().size() == 1; }));
    EXPECT_EQ(texts(), (Rows{{"https://corp.example (allowed by the administrator)", false}}));

    std::remove(system.c_str());
    menu.refresh();
    EXPECT_EQ(texts(), (Rows{{"No remembered sites", false}}));
}

}  // namespace
