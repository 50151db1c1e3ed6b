// CliHelp: cutting one command's entry and the exit statuses out of the usage text.
#include "CliHelp.h"

#include <sstream>
#include <vector>

namespace {

// Lines that continue an entry are indented by more than the entry's two spaces.
bool Continues(const std::string& line) { return line.size() > 2 && line.compare(0, 3, "   ") == 0; }

}  // namespace

std::string CliHelp::CommandEntry(const std::string& usage, const std::string& command) {
    if (command.empty()) return std::string();
    std::vector<std::string> lines;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    const std::string head = "  " + command;
    std::string entry;
    std::string usageLine;
    std::string statuses;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("usage:", 0) == 0) usageLine = line + "\n";
        if (line.rfind("exit status:", 0) == 0) {
            statuses = line + "\n";
            for (size_t k = i + 1; k < lines.size() && Continues(lines[k]); ++k) statuses += lines[k] + "\n";
        }
        const bool isHead = line.rfind(head, 0) == 0 && (line.size() == head.size() || line[head.size()] == ' ');
        if (!entry.empty() || !isHead) continue;
        entry = line + "\n";
        for (size_t k = i + 1; k < lines.size() && Continues(lines[k]); ++k) entry += lines[k] + "\n";
    }
    if (entry.empty()) return entry;
    return usageLine + "\n" + entry + "\n" + statuses;
}
