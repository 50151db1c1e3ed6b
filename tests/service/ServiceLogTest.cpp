// The service log facade: file name, line layout, shortening, long and huge texts, many threads.
#include "easylog.h"

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace {

class ServiceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        initlog(dir.path() + "/logs/");
    }
    // Today's yyyymmdd, computed independently of the code under test.
    static std::string Today() {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y%m%d", &local);
        return buf;
    }
    std::vector<std::string> Lines() const {
        el::Loggers::flushAll();
        std::ifstream in(dir.path() + "/logs/" + Today() + ".log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The message part of a line, after "dd/mm/yyyy hh:mm:ss.mmm LEVEL ".
    static std::string Message(const std::string& line) {
        size_t first = line.find(' ');
        size_t second = line.find(' ', first + 1);
        size_t third = line.find(' ', second + 1);
        return third == std::string::npos ? "" : line.substr(third + 1);
    }

    svctest::TempDir dir;
};

TEST_F(ServiceLogTest, WritesDatedFileWithDateTimeLevelAndMessage) {
    KDLogI("hello %d %s", 42, "world");
    KDLogD("debug entry");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u) << "the file name is the directory, yyyymmdd and \".log\"";
    const std::regex layout(R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{3} (INFO|DEBUG) (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    EXPECT_EQ(m[1], "INFO");
    EXPECT_EQ(m[2], "hello 42 world");
    ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
    EXPECT_EQ(m[1], "DEBUG");
    EXPECT_EQ(m[2], "debug entry");
    // Day/month/year of today.
    std::string today = Today();
    EXPECT_EQ(lines[0].substr(0, 10), today.substr(6, 2) + "/" + today.substr(4, 2) + "/" +
                                          today.substr(0, 4));
}

TEST_F(ServiceLogTest, ShortensTextsOf200CharactersOrMore) {
    auto text = [](size_t n) {
        std::string s(n, ' ');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
        return s;
    };
    struct Case {
        size_t length;
        bool shortened;
    };
    const Case cases[] = {{1, false}, {199, false}, {200, true}, {1023, true}, {1024, true},
                          {5000, true}};
    for (const Case& c : cases) KDLogI("%s", text(c.length).c_str());
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].length);
        std::string full = text(cases[i].length);
        std::string expected = cases[i].shortened
                                   ? full.substr(0, 100) + " ...... " + full.substr(full.size() - 100)
                                   : full;
        // The tail of a text beyond 1023 characters shows that it was formatted completely.
        EXPECT_EQ(Message(lines[i]), expected);
        if (cases[i].shortened) {
            EXPECT_EQ(Message(lines[i]).size(), 208u);
        }
    }
}

TEST_F(ServiceLogTest, TextBeyond32MiBIsReplacedByANoteAndLoggingGoesOn) {
    std::string huge(StrUtils::kMaxFormatBytes + 10, 'h');
    KDLogI("%s", huge.c_str());
    KDLogI("still logging");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), kdlog_detail::kTooLongText);
    EXPECT_EQ(Message(lines[1]), "still logging");
}

TEST_F(ServiceLogTest, EntriesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4, kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i)
                KDLogI("thread %d entry %d %s", t, i, std::string(150, 'a' + t).c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    const std::regex entry(R"(thread (\d) entry \d+ ([a-d])\2{149})");
    for (const std::string& line : lines) {
        std::smatch m;
        std::string msg = Message(line);
        ASSERT_TRUE(std::regex_match(msg, m, entry)) << line;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
    }
}

}  // namespace
