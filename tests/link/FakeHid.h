// A fake hidapi for link tests: linked into a test executable, its hid_* definitions take the
// place of the real library's, so a test controls exactly what the "pad" enumerates, what each
// read returns, and sees every report written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The hid_* functions run on whichever thread the link calls them from (its read thread, the
// callers of Send, the thread opening and closing); the state below is guarded by one mutex.
namespace fakehid {

// Forgets devices, queued reads and writes; the pad is plugged; counters zero.
void Reset();
// A device that enumerates and opens.
void AddDevice(unsigned short vid, unsigned short pid, const std::wstring& serial = L"SN0001");
// Unplugged: enumeration finds nothing, opens fail, reads on open handles return -1.
void SetPlugged(bool plugged);
// Makes hid_set_nonblocking fail for the next opened devices.
void SetBlockingModeFails(bool fails);

// What the next hid_read_timeout calls return, in order: a datagram (its length is the result)
// or an error (-1).
void PushRead(const std::vector<uint8_t>& datagram);
void PushReadError();
// As hidapi's hidraw back end: a read with no time-out (-1) waits until a report or an unplug,
// and a signal handled meanwhile ends it with -1 and errno EINTR. BlockedReads: such reads waiting
// now; WaitForBlockedRead waits up to timeoutMs for one to wait.
int BlockedReads();
bool WaitForBlockedRead(int timeoutMs);

// hid_write: after this many more successful writes, writes return `result`. -1: never fail.
void FailWritesAfter(int okWrites, int result = -1);
std::vector<std::vector<uint8_t>> Writes();
bool WaitForWrites(size_t count, int timeoutMs);

int OpenCount();    // successful hid_open calls
int CloseCount();   // hid_close calls
int OpenHandles();  // open handles now

}  // namespace fakehid
