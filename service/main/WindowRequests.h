// WindowRequests: a second start of the program asks the running service to show its window.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

// The running service listens on a local socket beside its lock (SocketPath(), in this user's
// private run-time directory, the socket itself 0700). A process started while the service runs
// (the applications menu, "KDInkwise" in a terminal) connects, sends kShowWindow and waits for
// kShown. Only this user's processes are heard: the directory is private, and the service also
// checks the peer's uid (SO_PEERCRED); anything else is dropped. A request is one line; a peer
// that sends more than kMaxRequestBytes without a newline is dropped.
//
// Threads: GUI thread only (the listener's sockets are serviced by the Qt event loop).
class WindowRequests : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kShowWindow = "show-window\n";
    static constexpr const char* kShown = "shown\n";
    static constexpr qint64 kMaxRequestBytes = 64;

    explicit WindowRequests(QObject* parent = nullptr);
    ~WindowRequests() override;

    // The socket of this user's service in this PID namespace ("" when no run-time directory is
    // known): the lock's path with ".sock" for ".lock".
    static QString SocketPath();

    // The service (it holds the single-instance lock, so a socket left by an earlier run may be
    // removed): listens on path. False, with *why, when it cannot.
    bool Listen(const QString& path, QString* why);

    // A second start: asks the service at path to show its window; true once it answered, false
    // when nobody answered within timeout.
    static bool AskToShow(const QString& path, std::chrono::milliseconds timeout);

signals:
    // A process of this user asked for the window.
    void showWindowAsked();

private:
    // GUI thread: a peer connected / sent bytes.
    void onConnection();
    void onReadable(QLocalSocket* socket);

    QLocalServer* m_server;  // child of this
};
