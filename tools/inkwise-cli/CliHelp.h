// CliHelp: the help of one command, cut from the usage text.
#pragma once

#include <string>

class CliHelp {
public:
    // The usage line, the entries of command and the lines that continue them, followed by the
    // exit statuses: each entry runs from a line "  COMMAND" (two spaces, the name, then a blank or
    // the end of the line) up to the next line that is not indented further; a command group
    // (origins, evidence) has one entry per form. Empty when usage lists no such command. A command
    // added to the usage text thereby has its help at once.
    static std::string CommandEntry(const std::string& usage, const std::string& command);
};
