// The floor under the service's start-up and memory: a program that loads the same shared
// libraries as KDInkwise (linked without --as-needed, so the loader maps and relocates every one),
// listens on 127.0.0.1:12351 at once and waits to be ended. Run by inkwise_bench_service_start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(12351);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        perror("listen on 127.0.0.1:12351");
        return 1;
    }
    // Accepts and drops connections (the probes) until SIGTERM ends the process.
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
    }
}
