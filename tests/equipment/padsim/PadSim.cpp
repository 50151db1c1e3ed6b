// PadSim: the public API and the event loop that carries the pad's datagrams.
#include "PadSim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>

#include <json/json.h>

#include "PadCodec.h"
#include "PadOptions.h"
#include "PadSimImpl.h"
#include "PadSimSocket.h"
#include "PadUevent.h"

namespace padsim {

namespace {

constexpr size_t kMaxQueuedPerConnection = 8192;  // about 8 MB: a host that stopped reading
// Each readConnection call makes at most kReadsPerRound / kReadBatch = 4 receive calls, so one
// busy host cannot hold the loop; whatever is left is read in a later round after poll reports it
// again.
constexpr size_t kReadsPerRound = 128;            // datagrams read from one connection per round
constexpr size_t kReadBatch = 32;                 // datagrams a receive call
// The receive buffer is kReadBatch slots of this size, 32 × 4096 = 128 KiB, kept once per thread.
constexpr size_t kReadSlot = 4096;                // bytes kept of each (reports are 1025)
constexpr size_t kSendBatch = 64;                 // datagrams a send call
// A pad on the kernel sends its input reports as a USB device does, paced by the bus: one per
// 125 us (a high-speed interrupt endpoint's microframe), at most kUhidBurst together after a
// pause. The kernel keeps only 64 unread reports for each reader of /dev/hidrawN and drops the
// rest; UHID itself paces nothing, so an unpaced emulator could outrun a reader that a real pad
// never would.
constexpr int64_t kUhidReportMicros = 125;
// Together with kUhidReportMicros this lets up to 8 reports go at once after a pause, then one per
// 125 us, which is 8000 reports a second at most.
constexpr int64_t kUhidBurst = 8;

// Steady clock, so the UHID pacing is not disturbed when the wall clock is set.
int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock local time as HH:MM:SS.mmm for log lines; the milliseconds are the epoch milliseconds
// modulo 1000.
std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
    return b;
}

// Leaves the descriptor at -1, so calling it twice, or on a descriptor that was never opened, does
// nothing; start's error paths and stop rely on that.
void closeFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// Binds a listening SOCK_SEQPACKET socket at path. A stale socket file (nobody listening) is
// replaced; a live one or another kind of file is an error.
int listenAt(const std::string& path, std::string* error) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path was zeroed, so a path shorter than the array keeps its terminating NUL; a path that
    // fills the array is rejected.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "bad socket path '" + path + "'";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    struct stat st;
    // lstat does not follow a symlink, so a symlink at path counts as "not a socket".
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return -1;
        }
        int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // A connect that succeeds means a listener is there; a stale file from an ended process
        // refuses it. If the probe socket cannot be made, the file is taken as stale and removed.
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            *error = "something already listens on " + path;
            return -1;
        }
        ::unlink(path.c_str());
    }
    // Non-blocking, so acceptConnections can loop until EAGAIN without stalling the loop.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The switch covers every enumerator; "?" is only for a value outside the enum.
const char* toString(OutgoingState s) {
    switch (s) {
        case OutgoingState::Idle:
            return "idle";
        case OutgoingState::Announced:
            return "announced";
        case OutgoingState::Sending:
            return "sending";
        case OutgoingState::WaitingResult:
            return "waiting for file_result";
        case OutgoingState::Succeeded:
            return "delivered";
        case OutgoingState::Failed:
            return "failed";
    }
    return "?";
}

// ---- Impl: construction, start, stop ----

PadSim::Impl::Impl(Options options) : m_initial(options), m_opt(std::move(options)) {
    // m_initial copies options before m_opt moves from it, so both start with the constructor's
    // values; doSet and start later change only m_opt, and options() still reports the originals.
    m_device = std::make_unique<PadDevice>(*this, m_opt);
}

PadSim::Impl::~Impl() { stop(); }

bool PadSim::Impl::start(std::string* error) {
    // A second start while running succeeds and changes nothing.
    if (m_running) return true;
    std::string why;
    if (!validateOptions(m_opt, &why)) {
        if (error) *error = why;
        return false;
    }
    if (uhidMode()) {
        // Only the running copy changes; options() still shows the value as given.
        m_opt.uevents = false;  // the kernel sends the real ones
        m_uhid = std::make_unique<UhidDevice>([this](const std::string& line) { log(line); });
        // createUhid also registers the kernel device as a connection, so on failure the
        // connection table is emptied again.
        if (!m_uhid->open(m_opt.uhidPath, &why) || !createUhid(&why)) {
            m_uhid.reset();
            m_conns.clear();
            if (error) *error = why;
            return false;
        }
    } else {
        m_listenFd = listenAt(m_opt.socketPath, &why);
        if (m_listenFd < 0) {
            if (error) *error = why;
            return false;
        }
    }
    if (!m_opt.controlPath.empty()) {
        m_controlFd = listenAt(m_opt.controlPath, &why);
        if (m_controlFd < 0) {
            // Undoes the earlier steps: the socket file is removed only if this call bound it, and
            // the UHID device is dropped.
            if (m_listenFd >= 0) ::unlink(m_opt.socketPath.c_str());
            closeFd(&m_listenFd);
            m_uhid.reset();
            m_conns.clear();
            if (error) *error = why;
            return false;
        }
        m_controlBound = true;
    }
    // The counter that post() and stop() write to wake the loop out of poll.
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        if (error) *error = std::string("eventfd: ") + std::strerror(errno);
        closeFd(&m_listenFd);
        closeFd(&m_controlFd);
        return false;
    }
    m_plugged = true;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", m_opt.vendorId, m_opt.productId);
    log(std::string("pad ") + ids + " serial " + m_opt.serial +
        (uhidMode() ? " on the kernel through " + m_opt.uhidPath : " listening on " + m_opt.socketPath) +
        (m_opt.controlPath.empty() ? "" : ", control on " + m_opt.controlPath));
    // Published from the caller's thread before the loop exists, so snapshot() shows a running pad
    // as soon as start returns.
    publish();
    m_stopping = false;
    // Set before the thread starts, so a post() from here on also writes the wake counter.
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void PadSim::Impl::stop() {
    if (!m_running) return;
    m_stopping = true;
    uint64_t one = 1;
    // The loop checks m_stopping right after poll returns, so this one write is enough to end it.
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
        // The loop also polls m_stopping after every wake-up; a full counter still wakes it.
    }
    // All cleanup below runs only after the join, on the caller's thread, so none of it races the
    // loop.
    m_thread.join();
    m_running = false;
    for (auto& c : m_conns)
        if (c.second.fd >= 0) ::close(c.second.fd);
    m_conns.clear();
    m_uhidConn = -1;
    m_uhid.reset();  // destroys the kernel device
    m_dead.clear();
    for (int fd : m_controlClients) ::close(fd);
    m_controlClients.clear();
    // The socket file is ours only while the listening socket is open; in UHID mode or while
    // unplugged there is none to remove.
    if (m_listenFd >= 0) ::unlink(m_opt.socketPath.c_str());
    closeFd(&m_listenFd);
    if (m_controlBound) ::unlink(m_opt.controlPath.c_str());
    m_controlBound = false;
    closeFd(&m_controlFd);
    closeFd(&m_wakeFd);
    // Pending timers and queued commands are dropped without running; a thread waiting in call()
    // sees m_running false and returns false.
    m_timers.clear();
    m_timerDue.clear();
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_posted.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_snapMutex);
        // Marking the snapshot not running and bumping its version wakes every waitUntil so its
        // predicate sees the stop.
        m_snap.running = false;
        ++m_snapVersion;
    }
    m_snapChanged.notify_all();
    log("pad stopped");
}

// ---- Impl: commands from other threads ----

void PadSim::Impl::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        // The queue is FIFO, so commands from any thread run in the order they were posted.
        m_posted.push_back(std::move(fn));
    }
    // Before start there is no wake counter yet; run() empties the queue first, so commands posted
    // early still run.
    if (m_running) {
        uint64_t one = 1;
        if (::write(m_wakeFd, &one, sizeof one) < 0) {
            // EAGAIN: the counter is saturated, so the loop is awake anyway.
        }
    }
}

bool PadSim::Impl::call(const std::function<void()>& fn) const {
    if (!m_running) return false;
    // Posting from the loop thread and then waiting would never finish, so fn runs inline there.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        fn();  // already on the loop
        return true;
    }
    // The promise is shared by the queued closure and this frame, so it lives until both are done
    // with it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    // call is const, but queuing a command changes the queue.
    const_cast<Impl*>(this)->post([fn, done] {
        fn();
        done->set_value();
    });
    // fn refers to the caller's stack: return only once it has run, or once the loop has
    // ended (m_running turns false only after the join, so fn cannot be running then).
    while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (!m_running) return false;
    }
    try {
        // get() returns normally once the closure has called set_value.
        f.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // dropped unrun when the pad stopped
    }
}

void PadSim::Impl::runPosted() {
    uint64_t count;
    // A non-blocking eventfd read returns the counter and resets it to zero; the next read fails
    // with EAGAIN and ends the loop. A post that lands after this still wakes the next poll.
    while (::read(m_wakeFd, &count, sizeof count) > 0) {
    }
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        // Swapping out the queue lets the commands run without the mutex, so one of them may post
        // again; those run in a later round.
        work.swap(m_posted);
    }
    for (auto& fn : work) fn();
}

// ---- Impl: snapshot ----

void PadSim::Impl::publish() {
    Snapshot s;
    s.running = true;
    s.plugged = m_plugged;
    // Connections already marked dead but not yet reaped are left out of the count.
    s.connections = static_cast<int>(m_conns.size() - m_dead.size());
    s.connectionsAccepted = m_connectionsAccepted;
    s.ueventsSent = m_ueventsSent;
    s.ueventError = m_ueventError;
    m_device->fill(&s);
    {
        std::lock_guard<std::mutex> lock(m_snapMutex);
        m_snap = std::move(s);
        // The version goes up on every publish, even with nothing changed, and the loop publishes
        // every round, so a waiter re-checks its predicate at least once a round.
        ++m_snapVersion;
    }
    m_snapChanged.notify_all();
}

Snapshot PadSim::Impl::snapshot() const {
    std::lock_guard<std::mutex> lock(m_snapMutex);
    // A copy made under the lock; the heavy parts are shared pointers, so this stays cheap.
    return m_snap;
}

bool PadSim::Impl::waitUntil(const std::function<bool(const Snapshot&)>& pred, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Snapshot s;
        uint64_t version;
        {
            std::lock_guard<std::mutex> lock(m_snapMutex);
            s = m_snap;
            // The version is read together with the copy; if a publish happens before the wait
            // below, the versions differ and the wait returns at once, so no update is missed.
            version = m_snapVersion;
        }
        // The predicate runs without the lock, so it may itself call snapshot().
        if (pred(s)) return true;
        std::unique_lock<std::mutex> lock(m_snapMutex);
        // On timeout the predicate gets one last look at the latest snapshot. With timeoutMs 3000
        // and no publish at all, it runs twice: once now and once at the deadline.
        if (!m_snapChanged.wait_until(lock, deadline, [&] { return m_snapVersion != version; })) {
            Snapshot last = m_snap;
            lock.unlock();
            return pred(last);
        }
    }
}

std::string PadSim::Impl::statusText() {
    // Runs on the loop through call(); publishing first makes the text reflect this moment rather
    // than the end of the last round.
    publish();
    return formatStatus(snapshot(), m_opt);
}

// ---- Impl: PadHost ----

void PadSim::Impl::broadcast(const wire::Bytes& datagram) {
    // Queued only: the loop sends every queue at the end of its round, many datagrams a system
    // call (flushConnection).
    for (auto& entry : m_conns) {
        int id = entry.first;
        Connection& c = entry.second;
        if (m_dead.count(id)) continue;
        // A connection whose queue holds 8192 unsent datagrams is marked dead instead of growing
        // further; reapDead closes it at the end of the round. The UHID device is in m_conns as
        // well and can be closed the same way.
        if (c.out.size() >= kMaxQueuedPerConnection) {
            log("connection " + std::to_string(id) + ": the host stopped reading; closing it");
            m_dead.insert(id);
            continue;
        }
        c.out.push_back(datagram);
    }
}

size_t PadSim::Impl::backlog() const {
    size_t most = 0;
    // The longest queue over all connections, the UHID one included.
    for (const auto& c : m_conns) most = std::max(most, c.second.out.size());
    return most;
}

uint64_t PadSim::Impl::schedule(int delayMs, std::function<void()> fn) {
    uint64_t id = ++m_timerSeq;
    // A negative delay counts as zero: delay -5 at time 1000 gives due 1000.
    int64_t due = nowMs() + std::max(0, delayMs);
    // Keyed by (due, id), so timers due in the same millisecond run in the order they were
    // scheduled.
    m_timers.emplace(std::make_pair(due, id), std::move(fn));
    m_timerDue[id] = due;
    return id;
}

void PadSim::Impl::cancel(uint64_t id) {
    auto it = m_timerDue.find(id);
    // An id that has already run or been cancelled is no longer in m_timerDue, so cancelling it
    // again does nothing.
    if (it == m_timerDue.end()) return;
    m_timers.erase(std::make_pair(it->second, id));
    m_timerDue.erase(it);
}

int64_t PadSim::Impl::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PadSim::Impl::log(const std::string& line) {
    std::string full = timestamp() + " padsim " + line;
    // The sink from the constructor's options; set() cannot replace it.
    if (m_initial.log) {
        m_initial.log(full);
    } else {
        full.push_back('\n');
        std::fwrite(full.data(), 1, full.size(), stderr);
    }
}

// ---- Impl: the loop ----

void PadSim::Impl::runDueTimers() {
    // now is read once, so timers that fall due while earlier ones run wait for the next round.
    const int64_t now = nowMs();
    // One at a time, each taken out before it runs: a timer may cancel or add others.
    while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
        // extract takes the node out without copying the function, and erasing its id first makes
        // a cancel from inside the timer itself do nothing.
        auto node = m_timers.extract(m_timers.begin());
        m_timerDue.erase(node.key().second);
        node.mapped()();
    }
}

int PadSim::Impl::pollTimeoutMs() const {
    // A file being sent whose queue has drained goes on at once.
    if (m_device->pumping() && backlog() == 0) return 0;
    // Input reports waiting for the kernel go on at the bus's pace.
    auto uhid = m_conns.find(m_uhidConn);
    // The UHID connection has no fd to poll for POLLOUT, so a 1 ms timeout drives its paced
    // sending instead.
    const bool uhidWaiting = uhid != m_conns.end() && !uhid->second.out.empty();
    if (m_timers.empty()) return uhidWaiting ? 1 : -1;
    int64_t left = m_timers.begin()->first.first - nowMs();
    // Examples: next timer in 250 ms gives 250; the same with reports waiting for the kernel gives
    // 1; an overdue timer gives 0; a timer two minutes away gives 60000, so the loop wakes once a
    // minute.
    return static_cast<int>(std::clamp<int64_t>(left, 0, uhidWaiting ? 1 : 60000));
}

void PadSim::Impl::run() {
    runPosted();  // commands issued before start()
    publish();
    std::vector<struct pollfd> fds;
    std::vector<int> ids;  // connection id of each entry, or -1 / -2 / -3 for wake / listen / control
    // The poll list is rebuilt every round because connections and control clients come and go.
    while (!m_stopping) {
        fds.clear();
        ids.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        ids.push_back(-1);
        if (m_listenFd >= 0) {
            fds.push_back({m_listenFd, POLLIN, 0});
            ids.push_back(-2);
        }
        if (m_controlFd >= 0) {
            fds.push_back({m_controlFd, POLLIN, 0});
            ids.push_back(-3);
        }
        for (int fd : m_controlClients) {
            fds.push_back({fd, POLLIN, 0});
            ids.push_back(-4);
        }
        if (m_uhid) {
            fds.push_back({m_uhid->wakeFd(), POLLIN, 0});
            ids.push_back(-5);
        }
        for (const auto& c : m_conns) {
            // The UHID device's fd is -1 here, which poll skips: it is written at once and read
            // by its own reader.
            short ev = POLLIN;
            // POLLOUT is asked for only when something is queued; otherwise a writable socket
            // would make poll return at once, round after round.
            if (!c.second.out.empty()) ev |= POLLOUT;
            fds.push_back({c.second.fd, ev, 0});
            ids.push_back(c.first);
        }
        int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        // On EINTR rc stays negative, so no entry is dispatched and the round goes straight to its
        // end-of-round work.
        if (rc < 0 && errno != EINTR) {
            log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (m_stopping) break;
        for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            switch (ids[i]) {
                case -1:
                    runPosted();
                    break;
                case -2:
                    acceptConnections();
                    break;
                case -3:
                    acceptControl();
                    break;
                case -4:
                    serveControl(fds[i].fd);
                    break;
                case -5:
                    readUhid();
                    break;
                default:
                    // Flush before read, so the queue shrinks before the device may add replies to
                    // what it reads.
                    if (fds[i].revents & POLLOUT) flushConnection(ids[i]);
                    // POLLHUP and POLLERR also go to readConnection, where the receive call
                    // reports the end or the error and marks the connection dead.
                    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readConnection(ids[i]);
                    break;
            }
        }
        // Order: timers fire, the device pumps (both may queue datagrams), every queue is sent,
        // dead connections are closed with a last flush, then the state is published.
        runDueTimers();
        m_device->pump();
        flushAll();
        reapDead();
        publish();
    }
}

void PadSim::Impl::flushAll() {
    for (auto& entry : m_conns)
        if (!entry.second.out.empty()) flushConnection(entry.first);
}

// ---- Impl: connections ----

std::string PadSim::Impl::hello() const {
    // The first datagram each connection receives: a compact JSON object with the USB identity
    // from the running options.
    Json::Value h(Json::objectValue);
    h[kHelloVendorId] = m_opt.vendorId;
    h[kHelloProductId] = m_opt.productId;
    h[kHelloSerial] = m_opt.serial;
    h[kHelloManufacturer] = m_opt.usbManufacturer;
    h[kHelloProduct] = m_opt.usbProduct;
    return compactJson(h);
}

void PadSim::Impl::acceptConnections() {
    // An unplug earlier in the same round closed the socket that was ready.
    if (m_listenFd < 0) return;
    // The listening socket is non-blocking, so this takes every pending connection and stops at
    // EAGAIN.
    for (;;) {
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) log(std::string("accept failed: ") + std::strerror(errno));
            return;
        }
        std::string h = hello();
        // A failed or short hello closes the socket before it gets an id, so it is neither counted
        // nor shown to the device.
        if (::send(fd, h.data(), h.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(h.size())) {
            log(std::string("hello not sent: ") + std::strerror(errno));
            ::close(fd);
            continue;
        }
        // Ids only increase and are never reused; the UHID device draws from the same counter.
        int id = ++m_nextConnId;
        m_conns[id].fd = fd;
        ++m_connectionsAccepted;
        // The entry exists before the device hears of it, so the device can queue datagrams to it
        // at once.
        m_device->connected(id);
        if (m_opt.verbose) log("connection " + std::to_string(id) + " opened");
    }
}

void PadSim::Impl::readConnection(int id) {
    auto it = m_conns.find(id);
    if (it == m_conns.end() || m_dead.count(id)) return;
    // Up to kReadBatch datagrams a system call. MSG_TRUNC makes each length the datagram's own,
    // so an oversized one is still seen as such (cut to its slot).
    static thread_local std::vector<uint8_t> buf(kReadBatch * kReadSlot);
    mmsghdr msgs[kReadBatch];
    iovec iov[kReadBatch];
    for (size_t round = 0; round < kReadsPerRound / kReadBatch; ++round) {
        for (size_t k = 0; k < kReadBatch; ++k) {
            iov[k] = {buf.data() + k * kReadSlot, kReadSlot};
            msgs[k] = mmsghdr{};
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(it->second.fd, msgs, kReadBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        // EINTR retries, but it uses up one of the four receive calls.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        for (int k = 0; k < got; ++k) {
            // A zero length is taken as the end of the stream; datagrams before it in the batch
            // have already been handled.
            if (msgs[k].msg_len == 0) {
                got = 0;  // end of stream within the batch
                break;
            }
            // With MSG_TRUNC msg_len can exceed the slot: a 5000-byte datagram reaches the device
            // as 4096 bytes, still far longer than a 1025-byte report.
            m_device->receive(id, buf.data() + k * kReadSlot, std::min<size_t>(msgs[k].msg_len, kReadSlot));
            // Handling a datagram may mark this connection dead; reading stops there.
            if (m_dead.count(id)) return;
        }
        if (got > 0) {
            // Fewer than 32 datagrams means the socket's queue is empty for now.
            if (static_cast<size_t>(got) < kReadBatch) return;  // drained
            continue;
        }
        // 0: the host closed its end (hid_close, or the process ended).
        if (m_opt.verbose || got < 0)
            log("connection " + std::to_string(id) + " closed by the host" +
                (got < 0 ? std::string(": ") + std::strerror(errno) : ""));
        // Closed by the peer or failed for another reason, the connection is only marked here;
        // reapDead closes it at the end of the round.
        m_dead.insert(id);
        return;
    }
}

void PadSim::Impl::flushConnection(int id) {
    auto it = m_conns.find(id);
    if (it == m_conns.end() || m_dead.count(id)) return;
    Connection& c = it->second;
    if (id == m_uhidConn) {
        // At the bus's pace (kUhidReportMicros); the rest waits for the next round.
        const int64_t now = nowMicros();
        // Lets credit build up for at most kUhidBurst reports. Idle 10 ms with 20 queued: next
        // becomes now-875, eight reports go (next now-875 … now), and next ends at now+125. One ms
        // later the same rule allows eight more, one per 125 us.
        m_uhidNextReportUs = std::max(m_uhidNextReportUs, now - (kUhidBurst - 1) * kUhidReportMicros);
        size_t sent = 0;
        std::string why;
        while (sent < c.out.size() && m_uhidNextReportUs <= now) {
            const auto& d = c.out[sent++];
            m_uhidNextReportUs += kUhidReportMicros;
            // A failed write to the kernel drops the rest of the queue, after logging why.
            if (!m_uhid->input(d.data(), d.size(), &why)) {
                log(why);
                sent = c.out.size();
                break;
            }
        }
        // Only what went out is removed; the rest waits for a later round, which the 1 ms poll
        // timeout brings.
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(sent));
        return;
    }
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    // Up to 64 datagrams per call; a partial send removes just the ones sent and tries again with
    // the rest.
    while (!c.out.empty()) {
        size_t k = 0;
        for (auto d = c.out.begin(); d != c.out.end() && k < kSendBatch; ++d, ++k) {
            iov[k] = {const_cast<uint8_t*>(d->data()), d->size()};
            msgs[k] = mmsghdr{};
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error rather than a SIGPIPE that would end
        // the process.
        int sent = ::sendmmsg(c.fd, msgs, static_cast<unsigned>(k), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // EAGAIN keeps the queue for a POLLOUT in a later round; any other error marks the
        // connection dead.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) m_dead.insert(id);
        return;
    }
}

void PadSim::Impl::closeConnection(int id, const std::string& why) {
    // reapDead takes the id out of m_dead before calling, so this last flush is tried even for a
    // connection marked dead.
    flushConnection(id);  // what was sent before the close still goes out, as far as it fits
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    // The UHID connection has no socket to close: destroying the kernel device is its close.
    if (id == m_uhidConn) {
        std::string why;
        if (!m_uhid->destroy(&why)) log(why);
        m_uhidConn = -1;
    } else {
        ::close(it->second.fd);
    }
    m_conns.erase(it);
    // The device hears of it only after the entry is gone, so nothing it queues can reach this
    // connection.
    m_device->disconnected(id);
    if (!why.empty() && m_opt.verbose) log("connection " + std::to_string(id) + " closed: " + why);
}

void PadSim::Impl::reapDead() {
    while (!m_dead.empty()) {
        int id = *m_dead.begin();
        // If the last flush fails and marks the same id again, the next pass finds no entry and
        // returns at once.
        m_dead.erase(m_dead.begin());
        closeConnection(id, "gone");
    }
}

// ---- Impl: plugging ----

void PadSim::Impl::doUnplug() {
    if (!m_plugged) {
        log("unplug: already unplugged");
        return;
    }
    m_plugged = false;
    log("unplugged: closing " + std::to_string(m_conns.size()) + " connection(s), refusing new ones");
    while (!m_conns.empty()) closeConnection(m_conns.begin()->first, "");
    // Every connection is closed now, so marks left by the final flushes are void.
    m_dead.clear();
    if (m_listenFd >= 0) ::unlink(m_opt.socketPath.c_str());
    closeFd(&m_listenFd);
    m_device->unplugged();
    sendUevent("remove");
}

bool PadSim::Impl::doPlug(std::string* error) {
    if (m_plugged) {
        log("plug: already plugged in");
        return true;
    }
    std::string why;
    // In UHID mode the kernel device is created again; otherwise the socket is bound again.
    if (uhidMode() ? !createUhid(&why) : (m_listenFd = listenAt(m_opt.socketPath, &why)) < 0) {
        log("plug failed: " + why);
        if (error) *error = why;
        return false;
    }
    m_plugged = true;
    log(uhidMode() ? "plugged in: the kernel device is back"
                   : "plugged in: accepting connections on " + m_opt.socketPath);
    sendUevent("add");
    return true;
}

bool PadSim::Impl::createUhid(std::string* error) {
    // The device is registered as a connection with fd -1, so broadcast and flushConnection treat
    // it like a socket host, but through the paced branch.
    if (!m_uhid->create(m_opt.vendorId, m_opt.productId, m_opt.usbManufacturer + " " + m_opt.usbProduct, m_opt.serial,
                        error))
        return false;
    m_uhidConn = ++m_nextConnId;
    m_conns[m_uhidConn].fd = -1;
    ++m_connectionsAccepted;
    m_device->connected(m_uhidConn);
    return true;
}

void PadSim::Impl::readUhid() {
    // Called when the UHID reader's wake fd (poll id -5) fires; hands each collected output report
    // to the device as data from the UHID connection.
    for (const auto& report : m_uhid->takeOutputs()) {
        if (m_uhidConn < 0) break;  // written just before an unplug: lost, as on the wire
        m_device->receive(m_uhidConn, report.data(), report.size());
    }
}

void PadSim::Impl::sendUevent(const std::string& action) {
    if (!m_opt.uevents) return;
    std::string devpath =
        m_opt.ueventDevPath.empty() ? defaultUeventDevPath(m_opt.vendorId, m_opt.productId) : m_opt.ueventDevPath;
    std::string why;
    // The sequence number goes up even when the broadcast fails; a failure stays in the snapshot's
    // ueventError until a later success clears it.
    if (broadcastUevent(buildUevent(action, devpath, ++m_ueventSeq), &why)) {
        ++m_ueventsSent;
        m_ueventError.clear();
        log("uevent " + action + "@" + devpath);
    } else {
        m_ueventError = why;
        log("no uevent: " + why + "; connections are closed/accepted all the same");
    }
}

// ---- Impl: loop-side commands ----

bool PadSim::Impl::doSendFile(const SendFileOptions& file, std::string* error) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + file.path;
        return false;
    }
    // In one read of the file's size (a byte-wise copy takes longer than sending a large file).
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which the size check below turns into a read error.
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    wire::Bytes data(size > 0 ? static_cast<size_t>(size) : 0);
    if (size > 0) in.read(reinterpret_cast<char*>(data.data()), size);
    if (size < 0 || in.bad() || (size > 0 && in.gcount() != size)) {
        *error = "read error on " + file.path;
        return false;
    }
    // Offsets are 32-bit, so 4 GiB - 1 is the largest file: 4294967296 bytes is rejected.
    if (static_cast<int64_t>(data.size()) > 0xFFFFFFFFLL) {
        *error = "file too large for 32-bit offsets";
        return false;
    }
    return m_device->sendFile(file, std::move(data), error);
}

bool PadSim::Impl::doSet(const std::string& key, const std::string& value, std::string* error) {
    // Startup options are refused, since changing them now would not affect what start() already
    // set up.
    if (isStartupOption(key)) {
        *error = key + " can only be given when the pad starts";
        return false;
    }
    if (!applyOption(m_opt, key, value, error)) return false;
    // The device re-reads the options only after the new value is in place.
    m_device->optionsChanged();
    log("set " + key + " = " + value);
    return true;
}

// ---- PadSim ----

PadSim::PadSim(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Impl's destructor calls stop() too; the second call returns at once.
PadSim::~PadSim() { m_impl->stop(); }

bool PadSim::start(std::string* error) { return m_impl->start(error); }

void PadSim::stop() { m_impl->stop(); }

const Options& PadSim::options() const { return m_impl->initialOptions(); }

void PadSim::unplug() {
    Impl* impl = m_impl.get();
    // Posting returns before the command runs; the closure holds the Impl pointer, which outlives
    // the loop, and stop() drops commands that never ran.
    impl->post([impl] { impl->doUnplug(); });
}

void PadSim::plug() {
    Impl* impl = m_impl.get();
    impl->post([impl] { impl->doPlug(nullptr); });
}

void PadSim::press(int code) {
    Impl* impl = m_impl.get();
    impl->post([impl, code] { impl->device().press(code); });
}

void PadSim::sign() {
    Impl* impl = m_impl.get();
    impl->post([impl] { impl->device().sign(); });
}

void PadSim::chooseEvaluation(int choice) {
    Impl* impl = m_impl.get();
    impl->post([impl, choice] { impl->device().chooseEvaluation(choice); });
}

bool PadSim::sendFile(const SendFileOptions& file, std::string* error) {
    bool ok = false;
    std::string why = "the pad is not running";
    Impl* impl = m_impl.get();
    // call() waits until the closure has run or the loop has ended, so capturing locals by
    // reference is fine; if the pad is not running, why keeps its preset text.
    impl->call([&] { ok = impl->doSendFile(file, &why); });
    if (!ok && error) *error = why;
    return ok;
}

void PadSim::addFault(const Fault& fault) {
    Impl* impl = m_impl.get();
    impl->post([impl, fault] { impl->device().addFault(fault); });
}

void PadSim::clearFaults() {
    Impl* impl = m_impl.get();
    impl->post([impl] { impl->device().clearFaults(); });
}

bool PadSim::set(const std::string& key, const std::string& value, std::string* error) {
    bool ok = false;
    std::string why = "the pad is not running";
    Impl* impl = m_impl.get();
    // Runs doSet on the loop, so the option change never races the loop's reads of m_opt.
    impl->call([&] { ok = impl->doSet(key, value, &why); });
    if (!ok && error) *error = why;
    return ok;
}

void PadSim::sendMessage(const std::string& text, bool fileLayer) {
    Impl* impl = m_impl.get();
    impl->post([impl, text, fileLayer] { impl->device().sendMessage(text, fileLayer); });
}

void PadSim::sendRaw(const std::vector<uint8_t>& datagram) {
    Impl* impl = m_impl.get();
    impl->post([impl, datagram] { impl->device().sendRaw(datagram); });
}

Snapshot PadSim::snapshot() const { return m_impl->snapshot(); }

bool PadSim::waitUntil(const std::function<bool(const Snapshot&)>& pred, int timeoutMs) const {
    return m_impl->waitUntil(pred, timeoutMs);
}

void PadSim::sync() const {
    // An empty round trip: the queue is FIFO, so once it runs every earlier command has run too.
    m_impl->call([] {});
}

std::string PadSim::status() const {
    std::string text = "the pad is not running";
    Impl* impl = m_impl.get();
    // If the pad is not running, call() returns false and the preset text is returned.
    impl->call([&] { text = impl->statusText(); });
    return text;
}

bool PadSim::control(const std::vector<std::string>& args, std::string* reply) {
    bool ok = false;
    std::string text = "the pad is not running";
    Impl* impl = m_impl.get();
    impl->call([&] { ok = impl->handleControl(args, &text); });
    // The reply is written on failure as well, carrying the reason.
    if (reply) *reply = text;
    return ok;
}

std::string PadSim::makeSocketPath(const std::string& tag) {
    static std::atomic<int> counter{0};
    std::string clean;
    // Every character other than a letter or digit becomes '_': "my test!" becomes "my_test_".
    for (char c : tag) clean.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    if (clean.size() > 40) clean.resize(40);
    // The pid keeps paths apart across processes and the atomic counter within one; with the tag
    // cut to 40 characters the path stays well under the 108-byte sun_path of Linux.
    return "/tmp/padsim-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + clean + ".sock";
}

}  // namespace padsim
