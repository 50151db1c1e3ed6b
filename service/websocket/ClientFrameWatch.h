// ClientFrameWatch: unmasked client frames found in the bytes the server reads from its sockets.
#pragma once

#include <cstddef>

// libwebsockets 4.1.6 accepts client frames without the MASK bit, which RFC 6455 section 5.1
// forbids, and does not tell its user whether a frame was masked. The watch sees what the server
// reads instead: this unit defines the process's recv(), which calls the C library's (the next
// definition, found with dlsym) and shows the bytes it returned for a registered socket to that
// socket's ClientStreamParser. It never copies, keeps or changes them, and leaves reads with
// MSG_PEEK alone. libwebsockets reads its sockets with recv().
//
// The first unmasked frame of a registered socket calls its alarm once, on the thread that read
// it (the registering server's thread), while that thread is inside the read: the alarm must only
// note the fact and wake its loop, and must not call back into this class.
//
// Cost for every other recv() in the process: one relaxed atomic load when the descriptor is below
// kFastDescriptors, else a lock and a lookup.
//
// Threads: any thread. Registration, forgetting and the parsing of a registered socket's bytes
// are serialised by one mutex.
class ClientFrameWatch {
public:
    // owner and tag as given to Register.
    using Alarm = void (*)(void* owner, void* tag);

    // Descriptors below this are found without the lock.
    static constexpr int kFastDescriptors = 8192;

    // Follows fd's bytes from now on (before anything has been read from it), replacing whatever
    // was registered for that number. tag names the connection; it stays valid until Forget.
    static void Register(int fd, Alarm alarm, void* owner, void* tag);
    // Stops following fd when it is still registered with tag (the number may have been taken by
    // another registration since).
    static void Forget(int fd, void* tag);
    // The bytes recv() returned for fd.
    static void Observe(int fd, const void* data, size_t len);
};
