// Polling semaphore waits used by the request and transfer time-outs, and thread names.
#pragma once

#include <semaphore.h>

class ThreadUtils {
public:
    // Polls sem every 10 ms. Returns 1 once taken, 0 when more than ms milliseconds of
    // TimeUtils::GetTickCount64 have passed (so the limit counts whole second boundaries).
    // ms <= 0 never times out.
    static int sem_timedwait_millsecs(sem_t* sem, long ms);
    // Takes sem while its value is above 0, leaving it at 0.
    static void sem_reset(sem_t* sem);
    static int post_sem(sem_t* sem);
    // Names the calling thread after its job, as top -H, perf and gdb show it ("hid-read",
    // "ws-server"). At most 15 characters are kept.
    static void NameThisThread(const char* name);
};
