// Control channel client and the command list.
#include "PadControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace padsim {

// Appends kControlSuffix, so "/tmp/pad" gives "/tmp/pad.ctl".
std::string defaultControlPath(const std::string& socketPath) { return socketPath + kControlSuffix; }

std::string controlHelp() {
    // The same text serves "help" and the usage text, so a new command must be added here as well
    // as to the control handler.
    return "  status                          the pad's state\n"
           "  unplug | plug                   pull the pad out / plug it in (uevents need root)\n"
           "  press N                         press the on-screen button N (2 clear, 3 confirm, 4 cancel)\n"
           "  sign                            write the built-in signature now\n"
           "  choose N                        answer the pending evaluation with choice N now\n"
           "  send-file PATH [--name NAME] [--type T] [--dir] [--lose-at OFF] [--corrupt-at OFF] [--garble-at OFF]\n"
           "                                  the pad sends a file; the report at OFF is lost, gets a wrong\n"
           "                                  checksum, or has a data byte flipped (once)\n"
           "  fail FUNC [no-reply | late MS | bad-crc | size N | not-json] [--count N]\n"
           "                                  spoil the pad's next message(s) with this \"func\" (* any;\n"
           "                                  --count 0: until cleared); default no-reply, once\n"
           "  fail clear                      disarm every fault\n"
           "  set NAME VALUE                  change a setting (the program's option names)\n"
           "  send [--file-layer] TEXT        the pad sends TEXT as a message\n";
}

ControlResult controlRequest(const std::string& path, const std::vector<std::string>& args, std::string* reply,
                             int timeoutMs) {
    std::string request;
    for (size_t i = 0; i < args.size(); ++i) {
        // Line feeds separate the arguments in the request, so an argument containing one would
        // split in two. It is refused before any socket is opened.
        if (args[i].find('\n') != std::string::npos) {
            *reply = "an argument contains a line feed";
            return kControlRefused;
        }
        // Arguments are joined with single line feeds and no trailing one: {"press", "3"} is sent
        // as "press\n3".
        if (i) request.push_back('\n');
        request += args[i];
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus the terminating zero left by memset. A path as long as
    // sun_path or longer, or an empty one, is reported as unreachable.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *reply = "bad control socket path '" + path + "'";
        return kControlUnreachable;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // SOCK_SEQPACKET keeps message boundaries, so the request arrives as one datagram and one recv
    // takes the whole answer.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *reply = std::string("socket: ") + std::strerror(errno);
        return kControlUnreachable;
    }
    ControlResult result = kControlUnreachable;
    // A missing socket or an emulator that is not running shows up here, with errno's text in the
    // reply.
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        *reply = "no pad emulator control at " + path + ": " + std::strerror(errno);
    } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        *reply = std::string("send: ") + std::strerror(errno);
    } else {
        // After an EINTR the poll starts again with the full timeoutMs.
        struct pollfd p = {fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        // Answers are read into a 1 MiB buffer; on a seqpacket socket recv drops whatever part of
        // a longer datagram does not fit.
        std::string answer(1 << 20, '\0');
        // recv runs only when poll reported the socket ready. A poll error gives n = -1 and lands
        // in the "closed" branch, like a peer that closed (n = 0).
        ssize_t n = rc > 0 ? ::recv(fd, &answer[0], answer.size(), 0) : -1;
        if (rc == 0) {
            *reply = "no answer from the pad emulator";
        } else if (n <= 0) {
            *reply = "the pad emulator closed the control connection";
        } else {
            answer.resize(static_cast<size_t>(n));
            // The first line is the status and the rest is the text. An answer without a line feed
            // is taken entirely as the status, with an empty reply.
            size_t nl = answer.find('\n');
            std::string head = answer.substr(0, nl);
            *reply = nl == std::string::npos ? std::string() : answer.substr(nl + 1);
            // Only the exact status "ok" is success; "error" or anything else counts as refused.
            result = head == "ok" ? kControlOk : kControlRefused;
        }
    }
    ::close(fd);
    // Every path that got no answer leaves the result at kControlUnreachable.
    return result;
}

}  // namespace padsim
