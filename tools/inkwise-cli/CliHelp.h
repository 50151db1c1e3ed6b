// CliHelp: the help of one command, cut from the usage text.
#pragma once

#include <string>

class CliHelp {
public:
    // The usage line of command and the lines that continue it, followed by the exit statuses:
    // the lines of usage from "  COMMAND" (two spaces, the name, then a blank or the end of the
    // line) up to the next line that is not indented further. Empty when usage lists no such
    // command. A command added to the usage text thereby has its help at once.
    static std::string CommandEntry(const std::string& usage, const std::string& command);
};
