// What the pad does: reassembling the host's reports, answering its JSON requests, writing the
// signature, the evaluation, both directions of file transfer and the injected faults. It owns
// no socket and no thread: the event loop (PadSim.cpp) feeds it datagrams and timers through
// PadHost and publishes its state.
//
// Threads: every member runs on the emulator's loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PadSignature.h"
#include "PadSim.h"
#include "PadWire.h"

namespace Json {
class Value;
}

namespace padsim {

// What the pad needs from its surroundings; implemented by the event loop.
class PadHost {
public:
    virtual ~PadHost() = default;
    // Sends one datagram (an input report, normally 1024 bytes) to every open connection.
    virtual void broadcast(const wire::Bytes& datagram) = 0;
    // Datagrams still waiting to be written on the slowest connection.
    virtual size_t backlog() const = 0;
    // Runs fn on the loop after delayMs; returns an id for cancel().
    virtual uint64_t schedule(int delayMs, std::function<void()> fn) = 0;
    virtual void cancel(uint64_t id) = 0;
    virtual int64_t nowMs() const = 0;
    virtual void log(const std::string& line) = 0;
};

class PadDevice {
public:
    // options is the running pad's settings, owned by the loop and changed only on it.
    PadDevice(PadHost& host, const Options& options);
    ~PadDevice();
    PadDevice(const PadDevice&) = delete;
    PadDevice& operator=(const PadDevice&) = delete;

    // Connections of the host come and go; each has its own reassembly.
    void connected(int connection);
    void disconnected(int connection);
    // One datagram written by the host on a connection.
    void receive(int connection, const uint8_t* datagram, size_t n);

    // Power lost: capture, evaluation and both file transfers end; stored values stay.
    void unplugged();
    // Settings changed (set()): a new area, pressure scale or rate gives a new signature (one
    // being written starts again).
    void optionsChanged();

    void press(int code);
    void sign();
    void chooseEvaluation(int choice);
    bool sendFile(const SendFileOptions& file, wire::Bytes data, std::string* error);
    void addFault(const Fault& fault);
    void clearFaults();
    void sendMessage(const std::string& text, bool fileLayer);
    void sendRaw(const wire::Bytes& datagram);

    // Keeps an outgoing file flowing: called by the loop after each round of I/O.
    void pump();
    // Whether pump() would send more once the host's queue has room (the loop must not sleep).
    bool pumping() const;

    // Fills the pad's part of the snapshot.
    void fill(Snapshot* s) const;

private:
    struct OutgoingJob;
    struct IncomingFile;

    // Receiving.
    void dispatch(uint16_t cmdId, const std::string& text, bool fileLayer);
    void handleRequest(const std::string& func, const Json::Value& request);
    void handleFileMessage(const std::string& func, const Json::Value& message);

    // Requests.
    void getDeviceInfo();
    void setCmdToDevice(const Json::Value& request);
    void setDeviceInfo(const Json::Value& request);
    void setDesktopPic(const Json::Value& request);
    void setEvaluateCmd(const Json::Value& request);
    void closeAllOperate();

    // Sending: every message of the pad goes through send(), which applies the faults. then()
    // runs once the message went out (or was suppressed).
    void send(const Json::Value& message, bool fileLayer, std::function<void()> then = {});
    void reply(const std::string& func, const std::string& ret, bool fileLayer = false,
               std::function<void()> then = {});
    void transmit(const std::string& func, const std::string& text, bool fileLayer, const Fault* fault);
    bool takeFault(const std::string& func, Fault* out);
    uint16_t nextCmdId();

    // Capture.
    void startSigning(int delayMs);
    void stopSigning();
    void streamTick();
    void sendSamples(size_t from, size_t to);
    void cancelEvaluation();

    // Files from the host (PadDeviceFiles.cpp).
    void fileInfo(const Json::Value& message);
    void fileData(const wire::HostReport& report);
    void fileStop(const Json::Value& message);
    void finishIncoming();
    void sendLossReport(uint64_t received);

    // Files to the host (PadDeviceFiles.cpp).
    void announceOutgoing();
    void outgoingInfoResult(const Json::Value& message);
    void outgoingResult(const Json::Value& message);
    void sendNextDataReport();
    void waitOutgoingResult();
    void failOutgoing(const std::string& why);
    void endOutgoing();

    void log(const std::string& line);
    void logReport(const char* direction, const uint8_t* report, size_t n);

    PadHost& m_host;
    const Options& m_options;
    std::map<int, wire::MessageAssembler> m_assemblers;  // by connection
    uint16_t m_cmdId = 0;                                // last id the pad used
    std::vector<Fault> m_faults;
    std::set<uint64_t> m_lateTimers;  // replies held back by a fault, dropped when unplugged

    // Stored by "SetDeviceInfo"; empty optional means "as the options say".
    bool m_infoSet = false;
    std::string m_vendorName, m_productName, m_serial;
    std::shared_ptr<const Picture> m_picture;

    // Capture.
    std::vector<PenSample> m_signature;
    std::array<int, 4> m_signatureShape = {0, 0, 0, 0};  // width, height, pressure level, rate it was made for
    bool m_capturing = false;
    bool m_signing = false;
    size_t m_nextSample = 0;
    int64_t m_signStartMs = 0;
    uint64_t m_signTimer = 0;

    // Evaluation.
    bool m_evaluationPending = false;
    uint64_t m_evaluationTimer = 0;

    std::unique_ptr<IncomingFile> m_incoming;
    std::unique_ptr<OutgoingJob> m_outgoing;
    OutgoingFile m_outgoingInfo;  // survives the job, for the snapshot

    // Published counters and history.
    std::map<std::string, int> m_requests;
    std::vector<std::shared_ptr<const HostMessage>> m_messages;
    std::vector<std::shared_ptr<const ReceivedFile>> m_files;
    int64_t m_reportsReceived = 0, m_reportsDropped = 0, m_reportsSent = 0, m_messagesSent = 0;
    int m_signaturesWritten = 0;
    int64_t m_samplesSent = 0, m_touchMessagesSent = 0;
    int m_buttonsSent = 0, m_evaluationsAnswered = 0, m_fileStops = 0, m_lossReportsSent = 0;
};

}  // namespace padsim
