// inkwise-cli: the signature pad from the command line, on the exported device functions of
// libInkwiseLib.so.
#include "CliHelp.h"
#include "CliOutput.h"
#include "DoctorCommand.h"
#include "EvidenceCommand.h"
#include "FileSender.h"
#include "InkwiseDevice.h"
#include "Mutex.h"
#include "OriginsCommand.h"
#include "SignatureRenderer.h"
#include "StatusCommand.h"
#include "TouchCollector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Exit codes, also listed in the usage text.
enum Exit {
    // These values leave main unchanged and become the process's exit status, so the exit-status
    // lines in kUsageTail repeat them and must change with them.
    kExitOk = 0,
    kExitPadError = 1,  // the pad or the library refused; the message says why
    kExitUsage = 2,
    kExitNoPad = 3,     // no pad attached (library code 9)
    kExitNoAnswer = 4,  // capture or evaluation ended without a result
    kExitFile = 5,      // a file could not be read or written
    // Only capture returns this: WaitEnd came back with no end, yet some pen-down samples existed,
    // so the image was still written.
    kExitPartial = 6,   // capture ended by its time-out: what was signed so far was written
};

// These are library result codes this file handles itself. Code 9 selects the no-pad exit in Fail,
// and the three negative codes get fixed wording in CodeText instead of GetErrorMessage.
constexpr int kCodeNoPad = 9;
constexpr int kCodeFileUnreadable = -1;
constexpr int kCodeNotAPicture = -2;
constexpr int kCodeNotIdentified = -123;
// Flag 1 and flag 3 go to SetCmdToDevice: 1 starts capture, and 3 ends it when the tool stops
// after a time-out. kFlagShowEvaluation is the first argument to SetEvaluateCmd.
constexpr int kFlagStartCapture = 1;
constexpr int kFlagConfirm = 3;
constexpr int kFlagShowEvaluation = 1;

// The usage text: kUsageHead, the origins and evidence entries, kUsageTail (UsageText()).
const char* const kUsageHead =
    "usage: inkwise-cli [--verbose] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  status                      the service (pid, user, port, version), is a pad attached,\n"
    "                              may this user open it\n"
    "  doctor                      check the set-up (udev rule, pad access, port, directories,\n"
    "                              browser policies, the service's log) and say what to do;\n"
    "                              exit status 0 when all is well, 1 otherwise\n"
    "  info                        the pad's signing area, pressure levels, type and serial\n"
    "  capture --out FILE [--timeout S]\n"
    "                              let the signer sign on the pad until they press confirm (or\n"
    "                              S seconds pass, 60 by default), then write the signature as\n"
    "                              an image (.png, .jpg, .bmp, ...; checked before signing)\n"
    "  send-file PATH [--name NAME] [--type N] [--timeout S]\n"
    "                              send a file to the pad\n"
    "  desktop-pic FILE            show a PNG, JPEG, GIF or BMP picture on the pad's screen\n"
    "  evaluate [--num N] [--timeout S]\n"
    "                              ask the signer for a rating of N choices (5 by default) and\n"
    "                              print the choice (waits S seconds, 30 by default)\n";
// The head and tail are kept apart so the origins and evidence entries land between the command
// list and the help entry. help COMMAND looks its entry up in the joined text through
// CliHelp::CommandEntry.
const char* const kUsageTail =
    "\n"
    "  help [COMMAND]              this text, or one command's\n"
    "\n"
    "--verbose shows the library's diagnostics on standard error; --version prints the version.\n"
    "exit status: 0 done, 1 the pad refused (the message says why), 2 usage, 3 no pad attached,\n"
    "             4 no signature or no answer from the signer, 5 a file could not be read or written,\n"
    "             6 capture timed out: the signature so far was written and may be incomplete\n"
    "             (evidence verify: 1 the document is not the signed one)\n";

// The text is rebuilt on every call. The four parts are joined with no separator, so each part
// must carry its own line breaks.
std::string UsageText() { return std::string(kUsageHead) + kOriginsUsage + EvidenceCommand::kUsage + kUsageTail; }

// What a library result code means, for a person.
std::string CodeText(int code) {
    // Three codes get wording fixed in this file; every other code, 0 included, falls through to
    // the library's GetErrorMessage.
    switch (code) {
        case kCodeFileUnreadable:
            return "the file cannot be read";
        case kCodeNotAPicture:
            return "the file is not a PNG, JPEG, GIF or BMP picture";
        case kCodeNotIdentified:
            return "the pad is not a supported model (its product code or manufacturer differs)";
        default:
            break;
    }
    // The buffer is zero-filled, so if GetErrorMessage writes nothing the result is an empty
    // string.
    char text[1024] = {};
    GetErrorMessage(code, text);
    return text;
}

// This prints what failed, what the code means, and the raw code, for example "inkwise-cli: no
// pad: ... (code 9)". Code 9 maps to exit 3; any other code maps to exit 1.
int Fail(const char* what, int code) {
    fprintf(CliOutput::Err(), "inkwise-cli: %s: %s (code %d)\n", what, CodeText(code).c_str(), code);
    return code == kCodeNoPad ? kExitNoPad : kExitPadError;
}

// An empty problem prints the usage text alone, as when no command is given. Either way the text
// goes to standard error and the exit is 2.
int Usage(const std::string& problem) {
    if (!problem.empty()) fprintf(CliOutput::Err(), "inkwise-cli: %s\n\n", problem.c_str());
    fputs(UsageText().c_str(), CliOutput::Err());
    return kExitUsage;
}

// Options of one command: "--name value" pairs and plain arguments.
struct Args {
    // Each option keeps only its last value, because a repeated --name overwrites the earlier
    // entry in ParseArgs.
    std::map<std::string, std::string> options;
    std::vector<std::string> plain;
    // This is non-empty once ParseArgs or Number has met a bad argument. Callers hand it to Usage.
    std::string problem;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = "") const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
    // A whole number in [low, high]; false (and problem set) otherwise.
    bool Number(const std::string& name, int fallback, int low, int high, int* value) {
        // An absent option yields the fallback without a range check, so every fallback passed in
        // must already lie within [low, high].
        if (!Has(name)) {
            *value = fallback;
            return true;
        }
        const std::string text = Get(name);
        char* end = nullptr;
        // errno is cleared first so that an ERANGE from strtol, for a number past long's range, is
        // not confused with a value left over from an earlier call.
        errno = 0;
        const long v = std::strtol(text.c_str(), &end, 10);
        // "42" passes with v = 42 and end at the terminator. An empty string or "12x" fails the
        // text or end test. "--timeout 0" for capture fails on v < low, and a number with too many
        // digits fails on errno.
        if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
            problem = "--" + name + " wants a whole number from " + std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        *value = static_cast<int>(v);
        return true;
    }
};

// Words not starting with -- are plain arguments. An option must appear in known, and it takes the
// next word as its value even if that word starts with --. Parsing stops at the first problem, and
// later words are left unread.
Args ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& known) {
    Args args;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            args.plain.push_back(a);
            continue;
        }
        const std::string name = a.substr(2);
        bool isKnown = false;
        // A linear scan is enough, because each command lists at most three option names.
        for (const std::string& k : known) isKnown = isKnown || k == name;
        if (!isKnown) {
            args.problem = "unknown option " + a;
            break;
        }
        // For example, "capture --out" with nothing after it sets the problem "--out wants a
        // value".
        if (i + 1 >= argc) {
            args.problem = a + " wants a value";
            break;
        }
        args.options[name] = argv[++i];
    }
    return args;
}

// The struct is zeroed first, so fields GetDeviceInfo leaves unset read as zero or empty strings.
// The result is true only for code 0, and the code is handed back for Fail.
bool ReadInfo(DEVICE_INFO* info, int* code) {
    std::memset(info, 0, sizeof *info);
    *code = GetDeviceInfo(info);
    return *code == 0;
}

// The device's text fields need not end in a NUL. strnlen stops at size, so a field filled to its
// last byte yields size characters without reading past it.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// --- commands ------------------------------------------------------------------------------

int CmdStatus() {
    // The service and permission lines print before the pad is queried, so they appear even when
    // no pad is attached.
    StatusCommand::PrintService(CliOutput::Out());
    StatusCommand::PrintPadPermissions(CliOutput::Out());
    const int code = GetDeviceStatus();
    // A non-zero status goes through Fail, so code 9 exits with 3 and any other code exits with 1.
    if (code != 0) return Fail("no pad", code);
    fprintf(CliOutput::Out(), "pad attached\n");
    return kExitOk;
}

int CmdInfo() {
    DEVICE_INFO info;
    int code = 0;
    if (!ReadInfo(&info, &code)) return Fail("reading the device information", code);
    FILE* out = CliOutput::Out();
    // Width is right minus left and height is bottom minus top; for example, left 0 and right 800
    // print 800. The casts to long long match %lld whatever integer type the rectangle uses.
    fprintf(out, "signing area:    %lld x %lld\n", static_cast<long long>(info.SignRect.right - info.SignRect.left),
            static_cast<long long>(info.SignRect.bottom - info.SignRect.top));
    fprintf(out, "pressure levels: %d\n", info.PressureLevel);
    fprintf(out, "device type:     %d\n", info.DeviceType);
    fprintf(out, "serial:          %s\n", Field(info.serial, sizeof info.serial).c_str());
    const std::string vendor = Field(info.VendorName, sizeof info.VendorName);
    const std::string product = Field(info.ProductName, sizeof info.ProductName);
    // Vendor and product lines are printed only when the pad filled them in.
    if (!vendor.empty()) fprintf(out, "vendor:          %s\n", vendor.c_str());
    if (!product.empty()) fprintf(out, "product:         %s\n", product.c_str());
    return kExitOk;
}

int CmdCapture(Args args) {
    int timeoutS = 0;
    // The timeout defaults to 60 s and must be between 1 s and 24 h.
    if (!args.Number("timeout", 60, 1, 24 * 3600, &timeoutS)) return Usage(args.problem);
    const std::string out = args.Get("out");
    if (out.empty()) return Usage("capture needs --out FILE");
    // Checked before the signer signs: a signature must not be lost to a wrong file name.
    std::string outError;
    if (!SignatureRenderer::CheckOutput(out, &outError)) {
        fprintf(CliOutput::Err(), "inkwise-cli: %s\n", outError.c_str());
        return kExitFile;
    }

    // Capture is allowed only once the pad's identity has been read.
    DEVICE_INFO info;
    int code = 0;
    // The signing area and pressure level read here are later handed to SignatureRenderer to scale
    // the image.
    if (!ReadInfo(&info, &code)) return Fail("reading the device information", code);

    TouchCollector& collector = TouchCollector::Instance();
    // Reset comes before the callback is registered and capture is started, so samples and an end
    // left over from any earlier use cannot leak into this capture.
    collector.Reset();
    RegisterTouchInfoCallBack(&TouchCollector::OnTouch);
    code = SetCmdToDevice(kFlagStartCapture);
    // If start fails, the callback is removed again, so no path leaves it registered.
    if (code != 0) {
        UnregisterTouchInfoCallBack(&TouchCollector::OnTouch);
        return Fail("starting capture", code);
    }
    fprintf(CliOutput::Err(), "Sign on the pad and press confirm (waiting up to %d s)...\n", timeoutS);
    // WaitEnd returns End::None only when the deadline passed without confirm or cancel.
    const TouchCollector::End end = collector.WaitEnd(std::chrono::seconds(timeoutS));
    // The callback is unregistered as soon as the wait ends, before the result is inspected.
    UnregisterTouchInfoCallBack(&TouchCollector::OnTouch);
    // The pad ends capture itself on its own buttons; after a time-out the tool ends it.
    if (end == TouchCollector::End::None) SetCmdToDevice(kFlagConfirm);

    // A cancel exits with 4 even if ink was already drawn; nothing is written.
    if (end == TouchCollector::End::Cancelled) {
        fprintf(CliOutput::Err(), "inkwise-cli: the signer cancelled on the pad\n");
        return kExitNoAnswer;
    }
    const std::vector<TOUCH_INFO> samples = collector.Samples();
    size_t penDown = 0;
    // Only samples with pressure above zero count as ink. For example, 120 samples all at pressure
    // 0 give penDown 0, "nothing was signed", and exit 4.
    for (const TOUCH_INFO& s : samples) penDown += s.pressure > 0 ? 1 : 0;
    if (penDown == 0) {
        fprintf(CliOutput::Err(), "inkwise-cli: nothing was signed%s\n",
                end == TouchCollector::End::None ? " before the time-out" : "");
        return kExitNoAnswer;
    }
    if (end == TouchCollector::End::None)
        fprintf(CliOutput::Err(), "inkwise-cli: time-out; writing what was signed so far\n");

    // The renderer works in the pad's own coordinate range and pressure scale taken from the
    // earlier GetDeviceInfo.
    const SignatureRenderer renderer(static_cast<int>(info.SignRect.right - info.SignRect.left),
                                     static_cast<int>(info.SignRect.bottom - info.SignRect.top), info.PressureLevel);
    std::string error;
    if (!renderer.Write(samples, out, &error)) {
        fprintf(CliOutput::Err(), "inkwise-cli: %s\n", error.c_str());
        return kExitFile;
    }
    // The count printed is every sample collected, zero-pressure ones included, not just penDown.
    fprintf(CliOutput::Out(), "%s: %zu pen samples\n", out.c_str(), samples.size());
    // A timed-out capture that had ink still exits with 6 after the file was written, so callers
    // can tell it may be incomplete.
    return end == TouchCollector::End::None ? kExitPartial : kExitOk;
}

int CmdSendFile(Args args) {
    if (args.plain.size() != 1) return Usage("send-file needs one PATH");
    int type = 0;
    int timeoutS = 0;
    // type defaults to 1 and may be 0 to 2^30; the timeout defaults to 600 s and may be 1 s to 24
    // h.
    if (!args.Number("type", 1, 0, 1 << 30, &type) || !args.Number("timeout", 600, 1, 24 * 3600, &timeoutS))
        return Usage(args.problem);
    const std::string path = args.plain[0];
    struct stat st;
    // The path must exist and be a regular file, so a directory or a missing path exits with 5.
    // st.st_size is reused for the success message.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(CliOutput::Err(), "inkwise-cli: %s is not a readable file\n", path.c_str());
        return kExitFile;
    }
    // The final argument is true only when standard error is a terminal.
    const int status = FileSender::Instance().Send(path, args.Get("name"), type, std::chrono::seconds(timeoutS),
                                                   isatty(fileno(CliOutput::Err())) != 0);
    switch (status) {
        case FileSender::kConfirmed:
            fprintf(CliOutput::Out(), "%s: sent, the pad confirmed it (%lld bytes)\n", path.c_str(),
                    static_cast<long long>(st.st_size));
            return kExitOk;
        // Status -1 is reported through Fail with the no-pad code, giving exit 3 and the library's
        // text for code 9.
        case -1:
            return Fail("opening the pad", kCodeNoPad);
        case -2:
            fprintf(CliOutput::Err(), "inkwise-cli: the pad's link did not take the file's announcement\n");
            return kExitPadError;
        case FileSender::kUnreadable:
            fprintf(CliOutput::Err(), "inkwise-cli: %s cannot be read\n", path.c_str());
            return kExitFile;
        case FileSender::kTimedOut:
            fprintf(CliOutput::Err(), "inkwise-cli: the pad did not answer in time\n");
            return kExitPadError;
        // Any status not listed above, including other negative values, exits with 1.
        default:
            fprintf(CliOutput::Err(), "inkwise-cli: the pad refused the file or it did not arrive whole\n");
            return kExitPadError;
    }
}

int CmdDesktopPic(const Args& args) {
    if (args.plain.size() != 1) return Usage("desktop-pic needs one FILE");
    const int code = SetDeskTopPic(args.plain[0].c_str());
    // The two negative codes are file problems and exit with 5; any other non-zero code goes
    // through Fail.
    if (code == kCodeFileUnreadable || code == kCodeNotAPicture) {
        fprintf(CliOutput::Err(), "inkwise-cli: %s: %s\n", args.plain[0].c_str(), CodeText(code).c_str());
        return kExitFile;
    }
    if (code != 0) return Fail("showing the picture", code);
    fprintf(CliOutput::Out(), "%s: shown on the pad\n", args.plain[0].c_str());
    return kExitOk;
}

// The signer's answer to a rating prompt.
struct Evaluation {
    // The one Evaluation instance is shared between OnResult on the library's thread and
    // CmdEvaluate waiting on the main thread, always under mutex.
    Mutex mutex;
    std::condition_variable_any changed;  // with mutex: the answer came
    // answered tells a real result apart from the deadline. ret and choice are meaningful only
    // once it is true.
    bool answered GUARDED_BY(mutex) = false;
    int ret GUARDED_BY(mutex) = 0;
    int choice GUARDED_BY(mutex) = 0;

    // Never destroyed: a late answer may still arrive while the process ends.
    static Evaluation& Instance() {
        static Evaluation* evaluation = new Evaluation();
        return *evaluation;
    }
    // Library receive thread.
    static void OnResult(int ret, int choice, int /*flag*/) {
        try {
            Evaluation& e = Instance();
            // All three fields are set and the waiter notified under the lock, so the waiter never
            // sees answered without ret and choice.
            MutexLock lock(e.mutex);
            e.answered = true;
            e.ret = ret;
            e.choice = choice;
            e.changed.notify_all();
        } catch (...) {
            // The library must not see an exception; the wait then ends by its time-out.
        }
    }
};

int CmdEvaluate(Args args) {
    int num = 0;
    int timeoutS = 0;
    // num defaults to 5 with range 4 to 100; the timeout defaults to 30 s with range 1 to 3600.
    if (!args.Number("num", 5, 4, 100, &num) || !args.Number("timeout", 30, 1, 3600, &timeoutS))
        return Usage(args.problem);
    DEVICE_INFO info;
    int code = 0;
    // A failed device-information read stops here, before SetEvaluateCmd is sent.
    if (!ReadInfo(&info, &code)) return Fail("reading the device information", code);

    Evaluation& e = Evaluation::Instance();
    // The same timeout is given to the pad and used for the local wait below.
    code = SetEvaluateCmd(kFlagShowEvaluation, timeoutS, num, &Evaluation::OnResult);
    if (code != 0) return Fail("showing the rating prompt", code);
    fprintf(CliOutput::Err(), "Waiting for the signer's rating (up to %d s)...\n", timeoutS);
    // The deadline starts after the prompt was accepted, so the local wait is never shorter than
    // the requested seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    MutexLock lock(e.mutex);
    // The loop absorbs spurious wake-ups. It ends when answered is set or when wait_until reports
    // the deadline passed.
    while (!e.answered && e.changed.wait_until(e.mutex, deadline) != std::cv_status::timeout) {
    }
    if (!e.answered) {
        fprintf(CliOutput::Err(), "inkwise-cli: no rating within %d s\n", timeoutS);
        return kExitNoAnswer;
    }
    // A non-zero result from the pad goes through Fail and is not printed as a choice.
    if (e.ret != 0) return Fail("the rating", e.ret);
    // On success, standard output carries only the chosen number on one line.
    fprintf(CliOutput::Out(), "%d\n", e.choice);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool verbose = false;
    // --verbose is recognised only as the first word; placed after the command, it is parsed as a
    // command option.
    if (first < argc && std::strcmp(argv[first], "--verbose") == 0) {
        verbose = true;
        ++first;
    }
    // Initialisation is the one failure reported with perror, because CliOutput's streams may not
    // exist yet; it exits with 2.
    if (!CliOutput::Init(verbose)) {
        perror("inkwise-cli: setting up the output");
        return kExitUsage;
    }
    if (first >= argc) return Usage("");
    const std::string command = argv[first];
    // An explicit help request prints the usage to standard output and exits 0, unlike Usage,
    // which writes to standard error and exits 2.
    if (command == "--help" || command == "-h" || (command == "help" && first + 1 >= argc)) {
        fputs(UsageText().c_str(), CliOutput::Out());
        return kExitOk;
    }
    if (command == "--version") {
        fprintf(CliOutput::Out(), "inkwise-cli %s\n", INKWISE_VERSION);
        return kExitOk;
    }
    if (command == "help") {
        // argv[first + 1] exists here because bare "help" was handled above. Any word after the
        // command name is rejected.
        const std::string entry = CliHelp::CommandEntry(UsageText(), argv[first + 1]);
        if (entry.empty() || first + 2 < argc) return Usage("help wants one of the commands below");
        fputs(entry.c_str(), CliOutput::Out());
        return kExitOk;
    }
    if (command == "origins") {
        // origins and evidence parse their own arguments, so they are dispatched before the option
        // table and get the remaining words unchanged.
        const int status = RunOriginsCommand(std::vector<std::string>(argv + first + 1, argv + argc));
        fflush(CliOutput::Out());
        return status;
    }
    if (command == "evidence") {
        const int status = EvidenceCommand::Run(argc - first - 1, argv + first + 1);
        fflush(CliOutput::Out());
        return status;
    }

    // This maps each command to the option names it accepts. An empty list means any --word is
    // reported as an unknown option.
    static const std::map<std::string, std::vector<std::string>> kOptions = {
        {"status", {}},
        {"doctor", {}},
        {"info", {}},
        {"capture", {"out", "timeout"}},
        {"send-file", {"name", "type", "timeout"}},
        {"desktop-pic", {}},
        {"evaluate", {"num", "timeout"}},
    };
    auto known = kOptions.find(command);
    if (known == kOptions.end()) return Usage("unknown command " + command);
    Args args = ParseArgs(argc, argv, first + 1, known->second);
    if (!args.problem.empty()) return Usage(args.problem);
    // Only send-file and desktop-pic accept plain arguments; any other command given one exits
    // with 2.
    const bool takesPlain = command == "send-file" || command == "desktop-pic";
    if (!takesPlain && !args.plain.empty()) return Usage("unexpected argument " + args.plain[0]);

    // Every command in kOptions has a branch below, so this initial value is only a fallback.
    int status = kExitUsage;
    if (command == "status")
        status = CmdStatus();
    else if (command == "doctor")
        status = DoctorCommand::Run(CliOutput::Out());
    else if (command == "info")
        status = CmdInfo();
    else if (command == "capture")
        status = CmdCapture(args);
    else if (command == "send-file")
        status = CmdSendFile(args);
    else if (command == "desktop-pic")
        status = CmdDesktopPic(args);
    else if (command == "evaluate")
        status = CmdEvaluate(args);
    // Standard output is flushed before main returns, so results are out before the exit status.
    fflush(CliOutput::Out());
    return status;
}
