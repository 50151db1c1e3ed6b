// In-process signature-pad emulator: the API test fixtures and the inkwise-padsim program use.
//
// A PadSim listens on a Unix SOCK_SEQPACKET socket (see PadSimSocket.h for the datagram wire) and
// behaves as the pad does on its HID interface: it reassembles the host's reports, answers the
// JSON requests, streams pen samples while capture runs, sends and receives files, and can be
// unplugged and plugged in again. Programs built against hidapi reach it through the stand-in
// libhidapi-padsim.so with INKWISE_PADSIM_SOCKET naming the socket.
//
// Typical fixture:
//   padsim::Options o;
//   o.socketPath = padsim::PadSim::makeSocketPath("mytest");
//   padsim::PadSim pad(o);
//   ASSERT_TRUE(pad.start());
//   setenv("INKWISE_PADSIM_SOCKET", o.socketPath.c_str(), 1);
//   ... drive the library ...
//   EXPECT_TRUE(pad.waitUntil([](const padsim::Snapshot& s) { return s.capturing; }, 3000));
//
// Threads: all pad state lives on one event-loop thread started by start(). Every public method
// may be called from any thread; commands are handed to the loop and take effect in call order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "InkwiseIdentity.h"

namespace padsim {

// One finished log line (without a newline). Called on the emulator's loop thread, or on the
// caller's thread for start()/stop() messages.
using LogSink = std::function<void(const std::string& line)>;

struct Options {
    std::string socketPath;   // required: where the pad listens
    std::string controlPath;  // empty: no control socket (the program defaults to socketPath + ".ctl")
    // Non-empty: the pad is a kernel HID device made through this UHID device file (/dev/uhid)
    // instead of a socket for the stand-in. socketPath is then not bound (it may be empty when
    // controlPath is given); plugging destroys and creates the device, the kernel sends the
    // uevents and uevents below is ignored.
    std::string uhidPath;

    // USB identity, as the stand-in enumerates it.
    uint16_t vendorId = 0x206D;
    uint16_t productId = 0x0003;
    std::string serial = "IW5000000001";
    std::string usbManufacturer = INKWISE_PAD_MANUFACTURER;
    std::string usbProduct = "Inkwise SP500 Signature Pad";

    // Answer to "GetDeviceInfo". "PCode" and "Manufacturer" default to the identity the library
    // requires, so capture and evaluation are allowed.
    std::string vendorName = INKWISE_PAD_MANUFACTURER;    // "VendorName"
    std::string productName = "SP500";                    // "ProductName"
    std::string pcode = INKWISE_PAD_PCODE;                // "PCode"
    std::string manufacturer = INKWISE_PAD_MANUFACTURER;  // "Manufacturer"
    int signWidth = 800;                                  // "SignWidth"
    int signHeight = 480;                                 // "SignHeight"
    int pressureLevel = 2048;                             // "PressureLevel"
    std::string deviceType = "1";                         // "DeviceType"

    // Capture: after "SetCmdToDevice" flag 1 the built-in signature is written, starting
    // captureStartDelayMs later, at sampleRate samples per second, samplesPerMessage samples per
    // "TouchInfo" message (a pen lift always ends a message).
    int sampleRate = 200;
    int samplesPerMessage = 5;
    int captureStartDelayMs = 500;
    bool autoSign = true;  // false: capture starts silent; sign() writes the signature

    // Evaluation: the user's choice is reported evaluateDelayMs after the acknowledgement;
    // a negative delay means the user never answers.
    int evaluateDelayMs = 1000;
    int evaluateChoice = 1;

    // Files the pad sends: how long it waits for each answer of the host.
    int fileReplyTimeoutMs = 10000;
    // Largest file the pad accepts from the host, and largest host message it reassembles.
    int64_t maxFileSize = 64 * 1024 * 1024;
    int64_t maxMessageSize = 16 * 1024 * 1024;
    // "SetDesktopPic": also check that the picture's bytes are of the announced format.
    bool checkPictureContent = true;

    // Plugging broadcasts kernel-style "add@"/"remove@" uevents (needs root).
    bool uevents = true;
    std::string ueventDevPath;  // empty: a USB HID hidraw path built from the ids

    bool verbose = false;  // also log every report
    LogSink log;           // null: standard error
};

// Fault injected into the pad's next message(s) of one "func" ("*" for any message).
enum class FaultKind {
    NoReply,    // the message is not sent at all
    LateReply,  // sent arg milliseconds later
    BadCrc,     // its first report carries a wrong checksum
    WrongSize,  // its first report is sent as a datagram of arg bytes (1..65535)
    NotJson,    // the text is replaced by text that is not JSON
};

struct Fault {
    std::string func;
    FaultKind kind = FaultKind::NoReply;
    int arg = 0;
    int count = 1;  // how many messages it hits; 0: every one until clearFaults()
};

// A file the pad sends to the host ("file_info", then file-data reports).
struct SendFileOptions {
    std::string path;            // local file, read when sendFile() is called
    std::string name;            // announced "file_name"; empty: the last component of path
    std::string fileType = "1";  // announced "file_type"
    bool isDir = false;
    // Once each, for the data report that carries this file offset (-1: never):
    int64_t loseAt = -1;     // the report is not sent
    int64_t corruptAt = -1;  // the report is sent with a wrong checksum
    int64_t garbleAt = -1;   // a data byte is flipped, the checksum made to match
};

enum class OutgoingState { Idle, Announced, Sending, WaitingResult, Succeeded, Failed };
const char* toString(OutgoingState s);

struct OutgoingFile {
    OutgoingState state = OutgoingState::Idle;
    std::string name;
    int64_t size = 0;
    int64_t startOffset = 0;  // of the current (or last) run
    int64_t bytesSent = 0;    // data bytes written in all runs
    int resumes = 0;          // announcements after a loss report
    int lastRet = -1;         // "ret" of the last answer, -1 before any
    std::string error;        // why it failed ("timeout waiting for file_result", ...)
};

struct ReceivedFile {
    std::string name;
    std::string type;
    std::string md5;  // as announced
    bool isDir = false;
    bool md5Ok = false;
    int ret = -1;  // "ret" of the pad's "file_result"
    std::vector<uint8_t> data;
};

struct Picture {
    std::string format;         // "1" png, "2" jpg, "3" gif, "4" bmp
    std::vector<uint8_t> data;  // decoded bytes
};

// One complete message the host sent, in arrival order.
struct HostMessage {
    uint16_t cmdId = 0;
    bool fileLayer = false;
    std::string text;
};

// State of the pad as the loop last published it. Heavy parts are shared, never copied.
struct Snapshot {
    bool running = false;
    bool plugged = true;
    int connections = 0;  // open host connections (the stand-in's hid_open/enumerate)
    int64_t connectionsAccepted = 0;

    std::map<std::string, int> requests;                       // application requests received, by "func"
    std::vector<std::shared_ptr<const HostMessage>> messages;  // host messages, the last 1000
    int64_t reportsReceived = 0;
    int64_t reportsDropped = 0;  // bad size, id, length, checksum, offset or sequence
    int64_t reportsSent = 0;
    int64_t messagesSent = 0;

    // Values stored by "SetDeviceInfo" (start as the options say).
    std::string vendorName, productName, serial;
    std::shared_ptr<const Picture> picture;  // last "SetDesktopPic", null before

    bool capturing = false;     // between "SetCmdToDevice" flag 1 and flag 0/3/4
    bool signing = false;       // the signature is due or being written
    int signaturesWritten = 0;  // complete signatures streamed
    int64_t samplesSent = 0;    // pen samples in "TouchInfo" messages
    int64_t touchMessagesSent = 0;
    int buttonsSent = 0;

    bool evaluationPending = false;
    int evaluationsAnswered = 0;

    std::vector<std::shared_ptr<const ReceivedFile>> files;  // files received from the host
    int fileStops = 0;                                       // "file_stop" notices received
    int lossReportsSent = 0;                                 // loss reports the pad sent while receiving
    OutgoingFile outgoing;                                   // the pad's own file

    std::vector<Fault> faults;  // armed, not yet used up

    int ueventsSent = 0;
    std::string ueventError;  // last failure to broadcast ("" when fine)
};

class PadSim {
public:
    explicit PadSim(Options options);
    ~PadSim();  // stop()
    PadSim(const PadSim&) = delete;
    PadSim& operator=(const PadSim&) = delete;

    // Binds the sockets (replacing stale socket files) and starts the loop. False with a reason
    // when a socket cannot be bound or the options are invalid.
    bool start(std::string* error = nullptr);
    // Closes every connection, removes the socket files, joins the loop. Idempotent.
    void stop();
    // The options as given to the constructor (set() changes only the running pad).
    const Options& options() const;

    // Plugging: unplug closes every connection and refuses new ones; plug accepts again. Each
    // broadcasts its uevent when options().uevents is set.
    void unplug();
    void plug();

    // The user on the pad.
    void press(int code);  // an on-screen button: a "TouchInfo" with that "btnId"
    void sign();           // (re)write the built-in signature now, capture running or not
    // Answers a pending evaluation now with this choice (nothing when none is pending).
    void chooseEvaluation(int choice);

    // The pad sends a file. False (with a reason) when the file cannot be read or a transfer of
    // the pad is still running.
    bool sendFile(const SendFileOptions& file, std::string* error = nullptr);

    void addFault(const Fault& fault);
    void clearFaults();

    // Changes one setting at run time; keys are the program's option names without "--"
    // ("evaluate-choice", "sample-rate", "pcode", ...). False with a reason for an unknown key
    // or a bad value.
    bool set(const std::string& key, const std::string& value, std::string* error = nullptr);

    // Raw injection, for tests of the host's receive side: a message of the pad as reports, or
    // one datagram exactly as given (sent to every connection).
    void sendMessage(const std::string& text, bool fileLayer = false);
    void sendRaw(const std::vector<uint8_t>& datagram);

    Snapshot snapshot() const;
    // Waits until pred holds for a published snapshot, or timeoutMs passes. pred runs on the
    // caller's thread.
    bool waitUntil(const std::function<bool(const Snapshot&)>& pred, int timeoutMs) const;
    // Blocks until every command issued before has been carried out by the loop. Not to be
    // called from the log sink (which runs on the loop).
    void sync() const;
    // Readable summary of the state (the control channel's "status").
    std::string status() const;

    // Control channel request: one command with its arguments ("press", "3"). Returns true and
    // a reply text, or false and the reason. The control socket uses this as well.
    bool control(const std::vector<std::string>& args, std::string* reply);

    // A fresh socket path below /tmp for tests ("/tmp/padsim-<pid>-<n>-<tag>.sock").
    static std::string makeSocketPath(const std::string& tag);

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace padsim
