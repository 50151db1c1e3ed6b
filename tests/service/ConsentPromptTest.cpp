// The tray's consent question under QT_QPA_PLATFORM=offscreen: the dialog's answers, the queue
// fed from other threads, the time-out, and the remembered answers with the tray's sites menu.
#include "ConsentDialog.h"
#include "OriginPolicy.h"
#include "RememberedSitesMenu.h"
#include "SiteName.h"
#include "TrayConsentPrompt.h"

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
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
            return prompt.currentDialog() != nullptr && prompt.currentDialog()->origin().toStdString() == origin;
        });
        return prompt.currentDialog();
    }
    // A label's text as read (without the line-break opportunities).
    static std::string LabelText(QWidget* dialog, const char* name) {
        QString text = dialog->findChild<QLabel*>(name)->text();
        return text.remove(QChar(0x200B)).toStdString();
    }
};

TEST_F(ConsentPromptTest, EachButtonGivesItsAnswerOnceOnTheGuiThreadAndClosesTheWindow) {
    const std::pair<ConsentAnswer, const char*> cases[] = {
        {ConsentAnswer::kAllowOnce, "Allow &once"},
        {ConsentAnswer::kAlwaysAllow, "&Always allow"},
        {ConsentAnswer::kDeny, "&Deny"},
    };
    for (const auto& [answer, text] : cases) {
        SCOPED_TRACE(text);
        TrayConsentPrompt prompt;
        Answers answers;
        const std::string origin = "https://www.shop.example.co.uk:8443";
        prompt.Ask(origin, answers.For(origin));
        QPointer<ConsentDialog> dialog = WaitDialog(prompt, origin);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(dialog->isModal());
        EXPECT_EQ(LabelText(dialog, "site"), "example.co.uk");
        EXPECT_EQ(LabelText(dialog, "origin"), origin);
        EXPECT_NE(LabelText(dialog, "question").find("capture your signature"), std::string::npos);
        EXPECT_NE(LabelText(dialog, "remembered").find("Remembered sites"), std::string::npos);
        // Keys meant for another window never allow: Deny has the focus, no button is the default.
        EXPECT_EQ(dialog->focusWidget(), dialog->button(ConsentAnswer::kDeny));
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) EXPECT_FALSE(b->isDefault());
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

TEST_F(ConsentPromptTest, NoAnswerWhenTheTimeRunsOutOrTheWindowIsClosedAndEscapeDenies) {
    TrayConsentPrompt prompt(200ms);
    Answers answers;
    prompt.Ask("https://late.example", answers.For("https://late.example"));
    QPointer<ConsentDialog> dialog = WaitDialog(prompt, "https://late.example");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Pump([&] { return answers.Count("https://late.example") == 1 && dialog.isNull(); }));
    EXPECT_EQ(answers.byOrigin["https://late.example"][0], ConsentAnswer::kNoAnswer);

    // Closing the window is no answer either (nothing to remember); Escape is Deny.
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
        EXPECT_EQ(answers.byOrigin[origin][0], escape ? ConsentAnswer::kDeny : ConsentAnswer::kNoAnswer);
    }
    EXPECT_TRUE(answers.allOnGuiThread);
}

// The page that asked has gone: its window closes, the next question shows, and a later Ask for the
// same origin is a new question.
TEST_F(ConsentPromptTest, AWithdrawnQuestionClosesAndTheNextShows) {
    TrayConsentPrompt prompt;
    Answers answers;
    const std::string a = "https://a.example", b = "https://b.example";
    prompt.Ask(a, answers.For(a));
    prompt.Ask(b, answers.For(b));
    QPointer<ConsentDialog> first = WaitDialog(prompt, a);
    ASSERT_NE(first, nullptr);
    std::thread([&] { prompt.Withdraw(a); }).join();
    ASSERT_TRUE(Pump([&] { return first.isNull() && answers.Count(a) == 1; }));
    EXPECT_EQ(answers.byOrigin[a][0], ConsentAnswer::kNoAnswer);
    ASSERT_NE(WaitDialog(prompt, b), nullptr);
    // Withdrawing one that waits, behind the shown one; then asking about it again.
    prompt.Ask(a, answers.For(a));
    prompt.Withdraw(a);
    prompt.Ask(a, answers.For(a));
    ASSERT_TRUE(Pump([&] { return answers.Count(a) == 2 && prompt.pendingCount() == 2; }));
    prompt.currentDialog()->button(ConsentAnswer::kDeny)->click();
    ConsentDialog* again = WaitDialog(prompt, a);
    ASSERT_NE(again, nullptr);
    again->button(ConsentAnswer::kAllowOnce)->click();
    ASSERT_TRUE(Pump([&] { return answers.Count(a) == 3; }));
    EXPECT_EQ(answers.byOrigin[a], (std::vector<ConsentAnswer>{ConsentAnswer::kNoAnswer, ConsentAnswer::kNoAnswer,
                                                               ConsentAnswer::kAllowOnce}));
    EXPECT_EQ(answers.byOrigin[b], std::vector<ConsentAnswer>{ConsentAnswer::kDeny});
}

// Look-alike and very long origins: the registrable domain is what the signer reads first, and
// the window never takes more than 90 % of the screen's width.
TEST_F(ConsentPromptTest, TheSiteIsItsRegistrableDomainAndLongOriginsWrap) {
    const std::pair<const char*, const char*> sites[] = {
        {"https://www.mybank.example.evil.example:8443", "evil.example"},
        {"https://login.mybank.co.uk", "mybank.co.uk"},
        {"https://someone.github.io", "someone.github.io"},  // a private suffix of the list
        {"https://xn--bcher-kva.de", "b\u00FCcher.de"},
        // Where the top-level domain does not rule out look-alike letters, the "xn--" form.
        {"https://xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"http://localhost:3000", "localhost"},
        {"https://[::1]:8443", "::1"},
        {"https://co.uk", "co.uk"},  // a bare public suffix: the host itself
    };
    for (const auto& [origin, site] : sites)
        EXPECT_EQ(sitename::RegistrableDomain(QString::fromUtf8(origin)).toStdString(), site) << origin;

    std::string longHost;
    for (int i = 0; i < 4; ++i) longHost += std::string(40, 'a' + i) + ".";
    const std::string longOrigin = "https://" + longHost + "signing.example.co.uk:8443";
    ASSERT_GE(longOrigin.size(), 180u);
    const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
    for (const std::string& origin : {longOrigin, std::string("https://") + std::string(200, 'x') + ".example"}) {
        ConsentDialog dialog(QString::fromStdString(origin), SysTrayIconWidget::textsForLocale("en_US"),
                             [](ConsentAnswer) {});
        dialog.show();
        EXPECT_LE(dialog.frameGeometry().width(), screenWidth * ConsentDialog::kMaxScreenShare) << origin;
        EXPECT_EQ(LabelText(&dialog, "origin"), origin);
        dialog.dismiss();
    }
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
    EXPECT_EQ(answers.byOrigin[a], (std::vector<ConsentAnswer>{ConsentAnswer::kDeny, ConsentAnswer::kDeny}));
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

// The question is a window: any desktop can show it, with or without a tray; offscreen nobody sees it.
TEST_F(ConsentPromptTest, AsksWhereverAWindowCanShow) {
    TrayConsentPrompt prompt;
    EXPECT_FALSE(prompt.CanAsk()) << "offscreen";
    const std::pair<const char*, bool> platforms[] = {{"xcb", true},        {"wayland", true},  {"wayland-egl", true},
                                                      {"offscreen", false}, {"minimal", false}, {"", false}};
    for (const auto& [name, asks] : platforms) EXPECT_EQ(TrayConsentPrompt::PlatformCanAsk(name), asks) << name;
}

TEST_F(ConsentPromptTest, QuestionsLeftAtDestructionAreAnsweredNoAnswer) {
    Answers answers;
    {
        TrayConsentPrompt prompt;
        prompt.Ask("https://a.example", answers.For("https://a.example"));
        ASSERT_NE(WaitDialog(prompt, "https://a.example"), nullptr);
    }
    EXPECT_EQ(answers.byOrigin["https://a.example"], std::vector<ConsentAnswer>{ConsentAnswer::kNoAnswer});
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
        for (QAction* action : menu.actions()) out.emplace_back(action->text().toStdString(), action->isEnabled());
        return out;
    };
    using Rows = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(texts(), (Rows{{"https://corp.example (allowed by the administrator)", false},
                             {"Forget https://always.example (allowed)", true},
                             {"Forget https://never.example (denied)", true}}));
    // Forgetting asks first: Cancel (or closing the question) keeps the site, Forget forgets it.
    menu.actions().at(1)->trigger();
    QPointer<QMessageBox> confirmation = menu.confirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_TRUE(confirmation->isVisible());
    EXPECT_NE(confirmation->text().remove(QChar(0x200B)).toStdString().find("https://always.example"),
              std::string::npos);
    EXPECT_EQ(confirmation->defaultButton()->text().toStdString(), "&Cancel");
    confirmation->defaultButton()->click();
    ASSERT_TRUE(Pump([&] { return confirmation.isNull(); }));
    EXPECT_EQ(inkwise::OriginPolicy(system, user).Check("https://always.example", 12351),
              inkwise::OriginVerdict::kAllowed);
    menu.actions().at(1)->trigger();
    confirmation = menu.confirmation();
    ASSERT_NE(confirmation, nullptr);
    confirmation->close();
    ASSERT_TRUE(Pump([&] { return confirmation.isNull(); }));
    EXPECT_EQ(inkwise::OriginPolicy(system, user).Check("https://always.example", 12351),
              inkwise::OriginVerdict::kAllowed);
    auto forget = [&](int row) {
        menu.actions().at(row)->trigger();
        QPointer<QMessageBox> box = menu.confirmation();
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("&Forget")) b->click();
        ASSERT_TRUE(Pump([&] { return box.isNull(); }));
    };
    forget(1);
    EXPECT_EQ(inkwise::OriginPolicy(system, user).Check("https://always.example", 12351),
              inkwise::OriginVerdict::kUnknown);
    ASSERT_TRUE(Pump([&] { return menu.actions().size() == 2; }));
    forget(1);
    ASSERT_TRUE(Pump([&] { return menu.actions().size() == 1; }));
    EXPECT_EQ(texts(), (Rows{{"https://corp.example (allowed by the administrator)", false}}));

    std::remove(system.c_str());
    menu.refresh();
    EXPECT_EQ(texts(), (Rows{{"No remembered sites", false}}));
}

}  // namespace
