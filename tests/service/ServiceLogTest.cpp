// The service log facade: file name, line layout, shortening, long and huge texts, many threads.
#include "easylog.h"

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <ctime>
#include <fstream>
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
    // Splits "dd/mm/yyyy hh:mm:ss.mmm LEVEL message" into level and message; false for any other
    // layout.
    static bool ParseLine(const std::string& line, std::string* level, std::string* message) {
        const std::string shape = "00/00/0000 00:00:00.000 ";  // '0': any digit
        if (line.size() < shape.size()) return false;
        for (size_t i = 0; i < shape.size(); ++i) {
            bool digit = line[i] >= '0' && line[i] <= '9';
            if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
        }
        size_t space = line.find(' ', shape.size());
        if (space == std::string::npos) return false;
        *level = line.substr(shape.size(), space - shape.size());
        *message = line.substr(space + 1);
        return true;
    }
    static std::string Message(const std::string& line) {
        std::string level, message;
        return ParseLine(line, &level, &message) ? message : "(bad layout) " + line;
    }

    svctest::TempDir dir;
};

TEST_F(ServiceLogTest, WritesDatedFileWithDateTimeLevelAndMessage) {
    KDLogI("hello %d %s", 42, "world");
    KDLogD("debug entry");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u) << "the file name is the directory, yyyymmdd and \".log\"";
    std::string level, message;
    ASSERT_TRUE(ParseLine(lines[0], &level, &message)) << lines[0];
    EXPECT_EQ(level, "INFO");
    EXPECT_EQ(message, "hello 42 world");
    ASSERT_TRUE(ParseLine(lines[1], &level, &message)) << lines[1];
    EXPECT_EQ(level, "DEBUG");
    EXPECT_EQ(message, "debug entry");
    // Day/month/year of today.
    std::string today = Today();
    EXPECT_EQ(lines[0].substr(0, 10), today.substr(6, 2) + "/" + today.substr(4, 2) + "/" + today.substr(0, 4));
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
    const Case cases[] = {{1, false}, {199, false}, {200, true}, {1023, true}, {1024, true}, {5000, true}};
    for (const Case& c : cases) KDLogI("%s", text(c.length).c_str());
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].length);
        std::string full = text(cases[i].length);
        std::string expected =
            cases[i].shortened ? full.substr(0, 100) + " ...... " + full.substr(full.size() - 100) : full;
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

TEST_F(ServiceLogTest, FileReaching100MiBRollsOverToDotOne) {
    // Keep the console quiet for the 100 MiB; the file settings stay as initlog made them.
    el::Loggers::reconfigureLogger(kdlog_detail::kServiceLogger, el::ConfigurationType::ToStandardOutput, "false");
    kdlog_detail::g_stdoutCopyLeft = -1;
    const std::string facts = "KDInkwise 9.9 started (pid 1, uid 2 (someone), port 12351)";
    SetLogStartFacts(facts);
    SetLogPadFact("serial IW1, 800x480");
    const std::string path = dir.path() + "/logs/" + Today() + ".log";
    auto fileSize = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    const std::string filler(180, 'f');
    long long largest = 0;
    int entries = 0;
    // Each entry is about 215 bytes: 104857600 bytes take about 490000 of them.
    for (; entries < 600000; ++entries) {
        KDLogI("%06d %s", entries, filler.c_str());
        long long size = fileSize();
        if (size < largest) break;  // rolled over
        largest = size;
    }
    ASSERT_LT(entries, 600000) << "the file grew to " << largest << " bytes and never rolled over";
    // The entry that crossed 104857600 bytes (the last one written, number `entries`) and every
    // entry before it are in the ".1" file; the new file begins with the start facts.
    EXPECT_GE(largest + 250, 104857600LL);
    KDLogI("after the roll-out");
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Message(lines[0]), facts + "; pad: serial IW1, 800x480 (continued after a roll-over)");
    EXPECT_EQ(Message(lines.back()), "after the roll-out");
    std::ifstream rolled(path + ".1");
    std::string first, line, last;
    ASSERT_TRUE(std::getline(rolled, first)) << "no " << path << ".1";
    for (last = first; std::getline(rolled, line);) last = line;
    EXPECT_EQ(Message(first), "000000 " + filler);
    char lastText[16];
    std::snprintf(lastText, sizeof lastText, "%06d ", entries);
    EXPECT_EQ(Message(last), lastText + filler);
    // The new file is as private as the first one, whatever the umask.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// Text from outside reaches the log on one line, escaped, and cut with its length noted.
TEST(EscapeForLog, EscapesControlsAndBadBytesAndCutsWithTheLength) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"plain {\"func\":1}", 100, "plain {\"func\":1}"},
        {"a\nFAKE: b\r\tc", 100, "a\\nFAKE: b\\r\\tc"},
        {std::string("nul\0esc\x1b[31mdel\x7f", 16), 100, "nul\\x00esc\\x1b[31mdel\\x7f"},
        {"back\\slash", 100, "back\\\\slash"},
        {"\xe4\xb8\xad\xe6\x96\x87 ok", 100, "\xe4\xb8\xad\xe6\x96\x87 ok"},  // UTF-8 stays
        {"\xff\xc0\xaf\xed\xa0\x80", 100, "\\xff\\xc0\\xaf\\xed\\xa0\\x80"},  // not UTF-8
        {"c1 \xc2\x9b", 100, "c1 \\u009b"},
        {std::string(300, 'x'), 10, "xxxxxxxxxx ... (300 bytes)"},
        {"\n\n\n", 5, "\\n\\n ... (3 bytes)"},  // an escape is never split
        {"\xe4\xb8\xad\xe6\x96\x87", 1, "\xe4\xb8\xad ... (6 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(StrUtils::EscapeForLog(c.text, c.max), c.expected);
    }
}

TEST_F(ServiceLogTest, EntriesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4, kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i) KDLogI("thread %d entry %d %s", t, i, std::string(150, 'a' + t).c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    for (const std::string& line : lines) {
        // "thread T entry N " followed by 150 copies of the letter of thread T.
        std::string msg = Message(line);
        int t = -1, n = -1, used = 0;
        ASSERT_EQ(std::sscanf(msg.c_str(), "thread %d entry %d %n", &t, &n, &used), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(msg.substr(static_cast<size_t>(used)), std::string(150, static_cast<char>('a' + t))) << line;
    }
}

}  // namespace
