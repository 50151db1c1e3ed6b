// StatusCommand: what runs on the port, and whether this user may open the pad.
#include "StatusCommand.h"

#include "ServiceProbe.h"

#include <unistd.h>

#include <string>

void StatusCommand::PrintService(FILE* out) {
    // The record comes from this user's lock file, while the port holder comes from the kernel's
    // socket tables, so the two can disagree.
    const ServiceProbe::Record own = ServiceProbe::OwnService();
    const ServiceProbe::PortHolder port = ServiceProbe::PortState();
    if (own.running) {
        std::fprintf(out, "service: running (pid %s, user %s, port %s, version %s)\n", own.pid.c_str(),
                     own.user.c_str(), own.port.c_str(), own.version.c_str());
    } else {
        std::fprintf(out, "service: not running for user %s\n", ServiceProbe::UserName(getuid()).c_str());
    }
    if (!port.listening) {
        std::fprintf(out, "port %d: nobody listens%s\n", ServiceProbe::kPort,
                     own.running ? " (the service could not take it: see its log)" : "");
        return;
    }
    // The holder counts as this service when the uid matches and its pid is either unknown (-1) or
    // equals the record's pid text, e.g. 456 and "456".
    const bool ours = port.uid == getuid() && (port.pid < 0 || std::to_string(port.pid) == own.pid);
    if (ours && own.running) {
        std::fprintf(out, "port %d: this user's service listens\n", ServiceProbe::kPort);
        return;
    }
    std::fprintf(out, "port %d: held by %s", ServiceProbe::kPort, ServiceProbe::Describe(port).c_str());
    // Only a holder with another uid gets the explanation; the same user's other program gets just
    // the holder's description.
    if (port.uid != getuid())
        std::fprintf(out, ": the port is one per machine, so this user's service cannot serve pages while it runs\n");
    else
        std::fprintf(out, "\n");
}

void StatusCommand::PrintPadPermissions(FILE* out) {
    const auto nodes = ServiceProbe::PadNodes();
    // With no node one line says so; otherwise each node gets a line, and both read and write
    // access are needed to count as usable.
    if (nodes.empty()) std::fprintf(out, "pad permissions: no hidraw node of a supported pad\n");
    for (const ServiceProbe::PadNode& node : nodes) {
        std::fprintf(out, "pad permissions: %s (%s): %s\n", node.device.c_str(), node.usbId.c_str(),
                     node.readable && node.writable ? "read and write for this user"
                                                    : "this user may not open it (see inkwise-cli doctor)");
    }
}
