// The inkwise-padsim program: running a pad, driving it with "ctl", stopping it with a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PadSim.h"
#include "PadTestHost.h"

// posix_spawn takes the environment explicitly, so the children get the test's own environment
// through environ.
extern char** environ;

namespace {

// The program's path comes from the build as a macro, so the test runs the binary that was just
// built.
const char* const kProgram = INKWISE_PADSIM_PROGRAM;

// Result of one ctl run. status stays -1 if the spawn fails or the child does not exit normally,
// and otherwise holds the exit code. out holds its combined stdout and stderr.
struct CtlRun {
    int status = -1;
    std::string out;
};

// Starts the program without waiting for it. Stdout goes to outFile, truncated first, and stderr
// is duplicated onto it. The argv pointers point into args, which outlive the call. Returns -1 if
// posix_spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, kProgram, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Reads a whole file into a string; used for output checks and failure messages.
std::string slurp(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs "inkwise-padsim ctl ..." to the end.
CtlRun ctl(const std::string& socket, std::vector<std::string> command) {
    // The ctl subcommand is told the pad's socket path, followed by the command words.
    std::vector<std::string> args = {kProgram, "ctl", "--socket", socket};
    args.insert(args.end(), command.begin(), command.end());
    // The output file is named after the socket, so parallel tests with different sockets do not
    // share it.
    const std::string out = socket + ".ctlout";
    CtlRun r;
    pid_t pid = spawn(args, out);
    if (pid > 0 && waitpid(pid, &r.status, 0) == pid && WIFEXITED(r.status)) r.status = WEXITSTATUS(r.status);
    r.out = slurp(out);
    ::unlink(out.c_str());
    return r;
}

// Polls cond every 10 ms until the deadline. It checks once more after the deadline, so a
// condition that came true during the last sleep still counts.
bool waitFor(const std::function<bool()>& cond, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Runs the real program as a child process and drives it only through ctl and a raw client, then
// stops it with SIGTERM. The log must record the traffic.
TEST(PadProgram, RunsAndObeysItsControlCommands) {
    const std::string sock = padsim::PadSim::makeSocketPath("program");
    const std::string log = sock + ".log";
    pid_t pad =
        spawn({kProgram, "--socket", sock, "--no-uevent", "--serial", "PROG-1", "--capture-delay", "0", "--log", log},
              sock + ".out");
    ASSERT_GT(pad, 0);
    // The program has started once both sockets appear. On time-out its own output is shown.
    ASSERT_TRUE(waitFor([&] { return exists(sock) && exists(sock + ".ctl"); }, 5000)) << slurp(sock + ".out");

    padtest::RawClient c;
    ASSERT_TRUE(c.connect(sock));
    EXPECT_NE(std::string::npos, c.hello.find("PROG-1"));

    // ctl exits 0 on success, 1 when the pad refuses a command, and 2 when nothing answers, as the
    // checks below show.
    CtlRun r = ctl(sock, {"press", "4"});
    EXPECT_EQ(0, r.status) << r.out;
    padtest::InMessage m;
    ASSERT_TRUE(c.nextMessage(&m, 3000));
    // A button press arrives as a TouchInfo with the button id and zero pressure and coordinates.
    EXPECT_EQ(R"({"func":"TouchInfo","info":[{"btnId":"4","pressure":"0","x":"0","y":"0"}]})", m.text);

    r = ctl(sock, {"status"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("1 button press(es)")) << r.out;
    r = ctl(sock, {"frobnicate"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("unknown command")) << r.out;

    // A file that cannot be read is refused.
    r = ctl(sock, {"send-file", "/proc/self/../../definitely/missing"});
    EXPECT_EQ(1, r.status);

    r = ctl(sock, {"unplug"});
    EXPECT_EQ(0, r.status) << r.out;
    padtest::Bytes d;
    EXPECT_EQ(-1, c.read(&d, 3000));
    // Unplugging removes the device socket itself, not just the connections.
    EXPECT_FALSE(exists(sock));
    r = ctl(sock, {"plug"});
    EXPECT_EQ(0, r.status) << r.out;
    padtest::RawClient again;
    EXPECT_TRUE(again.connect(sock));

    // SIGTERM must end the program with exit code 0 and remove both sockets.
    ASSERT_EQ(0, kill(pad, SIGTERM));
    int status = 0;
    ASSERT_EQ(pad, waitpid(pad, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists(sock));
    EXPECT_FALSE(exists(sock + ".ctl"));

    // The log shows what came and went, readably.
    const std::string text = slurp(log);
    EXPECT_NE(std::string::npos, text.find("control: press 4")) << text;
    EXPECT_NE(std::string::npos, text.find(R"(-> cmd=1 {"func":"TouchInfo")")) << text;
    EXPECT_NE(std::string::npos, text.find("unplugged")) << text;
    EXPECT_EQ(2, ctl(sock, {"status"}).status) << "nobody answers any more";
    ::unlink(log.c_str());
    ::unlink((sock + ".out").c_str());
}

// Each argument set is bad in one way: a sample rate of zero, an unknown option, and --socket with
// no value. The program must exit with code 2 for each.
TEST(PadProgram, RefusesBadOptions) {
    const std::string out = padsim::PadSim::makeSocketPath("badopt") + ".out";
    for (std::vector<std::string> args :
         {std::vector<std::string>{kProgram, "--socket", "/tmp/x.sock", "--sample-rate", "0"},
          std::vector<std::string>{kProgram, "--socket", "/tmp/x.sock", "--colour", "blue"},
          std::vector<std::string>{kProgram, "--socket"}}) {
        // All three runs share one output file. It is truncated on each spawn, so a failure shows
        // only the current run's output.
        pid_t pid = spawn(args, out);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(2, WEXITSTATUS(status)) << slurp(out);
    }
    ::unlink(out.c_str());
}
