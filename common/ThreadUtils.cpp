// Polling semaphore waits used by the request and transfer time-outs, and thread names.
#include "ThreadUtils.h"

#include "TimeUtils.h"

#include <pthread.h>

#include <cstring>

int ThreadUtils::sem_timedwait_millsecs(sem_t* sem, long ms) {
    const long start = TimeUtils::GetTickCount64();
    for (;;) {
        const long now = TimeUtils::GetTickCount64();
        if (ms > 0 && now - start > ms) return 0;
        if (sem_trywait(sem) == 0) return 1;
        TimeUtils::MySleep(10);
    }
}

void ThreadUtils::sem_reset(sem_t* sem) {
    int value = 0;
    while (sem_getvalue(sem, &value) == 0 && value > 0) {
        // trywait rather than wait: another thread may take the last unit between the two calls.
        if (sem_trywait(sem) != 0) break;
    }
}

int ThreadUtils::post_sem(sem_t* sem) { return sem_post(sem); }

void ThreadUtils::NameThisThread(const char* name) {
    // The kernel keeps 15 characters and a terminating zero; a longer name would be refused.
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}
