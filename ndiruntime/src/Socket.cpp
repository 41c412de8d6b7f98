/*
 * Owns one Unix stream socket descriptor, where -1 means invalid. The class is move-only, and the
 * destructor closes the descriptor. listenAt() and connectTo() make sockets for a path, and
 * accept() yields non-blocking peers. peerUser() reads the connected process's user, and sendAll()
 * writes a buffer within a deadline.
 */
#include "Socket.h"

#include "Log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace ndiruntime {

namespace {

// False when `path` does not fit a socket address.
bool localAddress(const std::string& path, sockaddr_un& address) {
    // Zeroing keeps sun_path NUL-terminated. Rejecting sizes equal to sun_path keeps one byte for
    // the terminator, so on Linux paths of up to 107 bytes fit.
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

} // namespace

Socket::~Socket() {
    close();
}

// The source is left at -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, moving a socket into itself would close its own descriptor.
    if (this != &other) {
        close();
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

Socket Socket::listenAt(const std::string& path) {
    sockaddr_un address;
    if (!localAddress(path, address)) {
        logLine("the socket path %.128s is too long", path.c_str());
        return {};
    }
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        logLine("cannot create a socket: %s", std::strerror(errno));
        return {};
    }
    // Until listen() nobody can connect, so no one slips in before the mode is set.
    if (::bind(socket._fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(socket._fd, 16) != 0) {
        // Whichever step failed, the socket is closed by its destructor and the path is unlinked.
        logLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return {};
    }
    return socket;
}

Socket Socket::connectTo(const std::string& path) {
    sockaddr_un address;
    if (!localAddress(path, address))
        return {};
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Fails silently, unlike listenAt; the connect itself blocks.
    if (!socket.valid() || ::connect(socket._fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return socket;
}

bool Socket::peerUser(uid_t& uid) const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the credentials the peer had when it connected. A short result is treated
    // as failure.
    if (::getsockopt(_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    uid = credentials.uid;
    return true;
}

bool Socket::setNonBlocking() {
    int flags = ::fcntl(_fd, F_GETFL, 0);
    // Keeps the existing status flags and only adds O_NONBLOCK.
    return flags >= 0 && ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Socket Socket::accept() {
    // Returns an invalid socket when nothing is waiting or accept fails.
    return Socket(::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

bool Socket::sendAll(const void* data, size_t size, int timeoutMs) {
    // The deadline covers the whole buffer, not each send. With timeoutMs 0, only what a single
    // send takes succeeds; anything left returns false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t sent = ::send(_fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            size -= static_cast<size_t>(sent);
            continue;
        }
        // A zero-byte send falls through to the deadline check like EAGAIN does.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{_fd, POLLOUT, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()));
    }
    return true;
}

// Safe to call repeatedly, because the descriptor is reset to -1.
void Socket::close() {
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

} // namespace ndiruntime
