// An owned stream socket of the local (Unix) domain. Senders listen on socket
// files in the registry folder, which only their user may enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace ndiruntime {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : _fd(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A listening socket bound to the socket file `path`, readable and
    // writable by its owner alone (the mode is set before anyone can connect);
    // invalid on failure (logged).
    static Socket listenAt(const std::string& path);
    // Connects to the socket file `path`; invalid when nothing listens there
    // or this process may not reach it.
    static Socket connectTo(const std::string& path);

    bool valid() const { return _fd >= 0; }
    int fd() const { return _fd; }
    // The user of the process at the other end (the one that listens, seen
    // from a connecting socket); false when unknown.
    bool peerUser(uid_t& uid) const;
    bool setNonBlocking();
    // Accepts one pending connection as a non-blocking socket; invalid when none.
    Socket accept();
    // Sends all bytes, waiting at most timeoutMs in total; false on error or timeout.
    bool sendAll(const void* data, size_t size, int timeoutMs);
    void close();

private:
    int _fd = -1;
};

} // namespace ndiruntime
