// The wake-up signal of blocked reads: its handler, the reader's signal mask, and the stopper's
// repeated wake-up until the reader has left its reads.
#include "ReadWake.h"

#include "baselib.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace readwake {
namespace {

// Between two looks at a reader that has not ended yet. Only a wake-up that came just before the
// read started is lost, so a second one is rare and this bounds how late it is.
constexpr long kRetryNs = 5 * 1000 * 1000;

// SIGRTMIN is a function call in glibc (the threads library keeps the first few for itself).
int WakeSignal() { return SIGRTMIN + 7; }

// Runs on the reading thread, interrupting its read; the read's EINTR is the whole message.
void OnWake(int) {}

bool Install() {
    const int sig = WakeSignal();
    if (sig > SIGRTMAX) return false;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return false;
    const bool free = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL;
    if (!free) {
        KDLogI("readwake: signal %d is in use by the program: the read thread waits with a time-out", sig);
        return false;
    }
    struct sigaction act {};
    act.sa_handler = OnWake;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no SA_RESTART: the blocked read returns with EINTR
    return sigaction(sig, &act, nullptr) == 0;
}

}  // namespace

bool Available() {
    static const bool available = Install();
    return available;
}

void PrepareThisThread() {
    if (!Available()) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, WakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void WakeAndJoin(pthread_t thread, const std::atomic<bool>& reading) {
    while (Available()) {
        if (reading.load()) pthread_kill(thread, WakeSignal());
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += kRetryNs;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            ++until.tv_sec;
        }
        const int rc = pthread_timedjoin_np(thread, nullptr, &until);
        if (rc != ETIMEDOUT) return;  // joined (or not joinable at all)
    }
    pthread_join(thread, nullptr);
}

}  // namespace readwake
