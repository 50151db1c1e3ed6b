// StatusCommand: the service and pad lines of `inkwise-cli status`.
#pragma once

#include <cstdio>

class StatusCommand {
public:
    // The service (running: pid, user, port, version; or why not: another user's service or
    // another program on the port) and each supported pad's hidraw node with this user's access.
    static void PrintService(FILE* out);
    static void PrintPadPermissions(FILE* out);
};
