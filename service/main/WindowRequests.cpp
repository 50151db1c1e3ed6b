// WindowRequests: the listener of the running service and the asking side of a second start.
#include "WindowRequests.h"

#include "UserPaths.h"
#include "easylog.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// The uid of the process at the other end of a connected local socket; -1 when unknown.
long PeerUid(const QLocalSocket* socket) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
    return static_cast<long>(cred.uid);
}

}  // namespace

WindowRequests::WindowRequests(QObject* parent) : QObject(parent), m_server(new QLocalServer(this)) {
    connect(m_server, &QLocalServer::newConnection, this, &WindowRequests::onConnection);
}

WindowRequests::~WindowRequests() {
    // The socket file goes with the listener, so that a later start finds nobody listening.
    m_server->close();
}

QString WindowRequests::SocketPath() {
    std::string path = UserPaths::ServiceLockPath();
    const std::string lock = ".lock";
    if (path.size() <= lock.size() || path.compare(path.size() - lock.size(), lock.size(), lock) != 0) return {};
    path.replace(path.size() - lock.size(), lock.size(), ".sock");
    return QString::fromStdString(path);
}

bool WindowRequests::Listen(const QString& path, QString* why) {
    if (path.isEmpty()) {
        *why = QStringLiteral("no run-time directory");
        return false;
    }
    // Left by a run that ended without closing it: only the lock's holder gets here.
    QLocalServer::removeServer(path);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        *why = m_server->errorString();
        return false;
    }
    return true;
}

// GUI thread: the listener has connections.
void WindowRequests::onConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (PeerUid(socket) != static_cast<long>(getuid())) {
            KDLogI("window request from another user's process: dropped");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // GUI thread: the peer's bytes.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
        if (socket->bytesAvailable() > 0) onReadable(socket);
    }
}

void WindowRequests::onReadable(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequestBytes + 1);
    if (line != kShowWindow) {
        socket->abort();
        return;
    }
    emit showWindowAsked();
    socket->write(kShown);
    socket->disconnectFromServer();
}

bool WindowRequests::AskToShow(const QString& path, std::chrono::milliseconds timeout) {
    if (path.isEmpty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [deadline] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(ms.count(), 1));
    };
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(left())) return false;
    socket.write(kShowWindow);
    if (!socket.waitForBytesWritten(left())) return false;
    while (!socket.canReadLine()) {
        if (std::chrono::steady_clock::now() >= deadline || !socket.waitForReadyRead(left())) return false;
    }
    return socket.readLine(kMaxRequestBytes) == kShown;
}
