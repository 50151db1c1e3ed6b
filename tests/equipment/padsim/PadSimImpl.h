// The emulator's event loop: sockets, connections, timers, commands from other threads and the
// published snapshot. Private to PadSim.
//
// Threads: run() is the loop thread. It alone touches the sockets, the connections, the timers,
// m_opt and m_device once start() has started it. Other threads hand it work with post() and
// read m_snap under m_snapMutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PadDevice.h"
#include "PadSim.h"
#include "PadUhid.h"
#include "PadWire.h"

namespace padsim {

class PadSim::Impl : public PadHost {
public:
    explicit Impl(Options options);
    ~Impl() override;

    bool start(std::string* error);
    void stop();
    const Options& initialOptions() const { return m_initial; }

    // Runs fn on the loop (commands issued before start() run when it starts; after stop()
    // they are dropped).
    void post(std::function<void()> fn);
    // Runs fn on the loop and waits for it; false (fn not run) when the loop is not running.
    bool call(const std::function<void()>& fn) const;

    Snapshot snapshot() const;
    bool waitUntil(const std::function<bool(const Snapshot&)>& pred, int timeoutMs) const;

    // Loop thread: the commands behind the public API and the control channel.
    void doUnplug();
    bool doPlug(std::string* error);
    bool handleControl(const std::vector<std::string>& args, std::string* reply);  // PadSimControl.cpp
    bool doSendFile(const SendFileOptions& file, std::string* error);
    bool doSet(const std::string& key, const std::string& value, std::string* error);
    PadDevice& device() { return *m_device; }

    // PadHost, loop thread.
    void broadcast(const wire::Bytes& datagram) override;
    size_t backlog() const override;
    uint64_t schedule(int delayMs, std::function<void()> fn) override;
    void cancel(uint64_t id) override;
    int64_t nowMs() const override;
    void log(const std::string& line) override;

    std::string statusText();  // loop thread: publishes, then formats

private:
    struct Connection {
        int fd = -1;                  // -1: the UHID device (written by flushConnection, read by its reader)
        std::deque<wire::Bytes> out;  // datagrams the socket did not take yet
    };

    void run();  // loop thread entry
    void runPosted();
    void runDueTimers();
    int pollTimeoutMs() const;
    void acceptConnections();
    void readConnection(int id);
    void flushConnection(int id);
    void flushAll();
    void reapDead();
    void closeConnection(int id, const std::string& why);
    void acceptControl();
    void serveControl(int fd);
    void sendUevent(const std::string& action);
    bool uhidMode() const { return !m_opt.uhidPath.empty(); }
    bool createUhid(std::string* error);  // UHID_CREATE2 and its connection
    void readUhid();
    void publish();
    std::string hello() const;

    const Options m_initial;
    Options m_opt;  // the running pad's settings (loop thread)
    std::unique_ptr<PadDevice> m_device;

    int m_listenFd = -1;
    int m_controlFd = -1;
    int m_wakeFd = -1;
    bool m_plugged = true;
    bool m_controlBound = false;
    int m_nextConnId = 0;
    int64_t m_connectionsAccepted = 0;
    std::map<int, Connection> m_conns;   // by id
    std::unique_ptr<UhidDevice> m_uhid;  // UHID mode only
    int m_uhidConn = -1;                 // the connection of the created UHID device, or -1
    // When the next input report may go to the kernel (steady clock, microseconds; see
    // flushConnection).
    int64_t m_uhidNextReportUs = 0;
    std::set<int> m_dead;               // connections to close after the current step
    std::vector<int> m_controlClients;  // control connections waiting for their request
    int m_ueventsSent = 0;
    uint64_t m_ueventSeq = 4000;
    std::string m_ueventError;

    uint64_t m_timerSeq = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> m_timers;  // by (due, id)
    std::unordered_map<uint64_t, int64_t> m_timerDue;

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_postMutex;
    std::deque<std::function<void()>> m_posted;  // guarded by m_postMutex

    mutable std::mutex m_snapMutex;
    mutable std::condition_variable m_snapChanged;
    Snapshot m_snap;             // guarded by m_snapMutex
    uint64_t m_snapVersion = 0;  // guarded by m_snapMutex
};

// Readable status of a snapshot (the control channel's "status").
std::string formatStatus(const Snapshot& s, const Options& o);

}  // namespace padsim
