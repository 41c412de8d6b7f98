/*
 * Assembles framed messages from a non-blocking socket in a buffer that grows as needed. Each
 * message is a header, a descriptor and a payload. poll reads whatever is available and parses the
 * front of the buffer, and a complete message stays there until consume removes it. A message the
 * filter refuses once its descriptor has arrived is not buffered: consume turns its remaining
 * bytes into _skip, and later polls discard them as they arrive. reset drops all state and memory
 * for a new connection.
 */
#include "MessageReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace ndiruntime {

namespace {
// Holds a greeting, or the header and descriptor of any message.
constexpr size_t initialBytes = 4 * 1024;
} // namespace

MessageReader::Status MessageReader::parse() {
    // _total stays 0 until a header has been read and checked, which grow relies on.
    _total = 0;
    if (_size < sizeof(MessageHeader))
        return Status::needMore;
    std::memcpy(&_header, _buffer.data(), sizeof _header);
    if (const char* error = WireFormat::checkHeader(_header)) {
        _error = error;
        return Status::malformed;
    }
    // _only is set, the first message must be of that kind.
    if (_only && _header.kind != static_cast<uint16_t>(*_only)) {
        _error = "a message other than the greeting came first";
        return Status::malformed;
    }
    _total = sizeof(MessageHeader) + _header.descriptorBytes + _header.payloadBytes;
    // The filter is consulted as soon as the descriptor is fully buffered, before the payload, so
    // a refused large payload never has to fit in the buffer.
    if (_filter && _size >= sizeof(MessageHeader) + _header.descriptorBytes && _filter(_header, descriptor())) {
        _refused = true;
        return Status::refused;
    }
    return _size >= _total ? Status::message : Status::needMore;
}

void MessageReader::drop() {
    // For example, with _skip 10000 and 4096 bytes buffered, all 4096 go and 5904 remain to skip.
    const size_t dropped = static_cast<size_t>(std::min<uint64_t>(_skip, _size));
    std::memmove(_buffer.data(), _buffer.data() + dropped, _size - dropped);
    _size -= dropped;
    _skip -= dropped;
}

void MessageReader::grow() {
    if (_size < _buffer.size())
        return;
    // Doubling keeps the copies few; the announced size only caps the growth.
    const size_t wanted = _total > _buffer.size() ? _total : _buffer.size() + initialBytes;
    _buffer.resize(std::min(wanted, 2 * _buffer.size()));
}

MessageReader::Status MessageReader::poll(int fd) {
    if (_buffer.empty())
        _buffer.resize(initialBytes);
    // While skipping, the buffered bytes belong to a refused payload and must not be parsed as a
    // header.
    Status status = _skip > 0 ? Status::needMore : parse();
    if (status != Status::needMore)
        return status;
    for (;;) {
        grow();
        ssize_t got = ::recv(fd, _buffer.data() + _size, _buffer.size() - _size, MSG_DONTWAIT);
        // recv returning 0 means the peer closed the connection.
        if (got == 0)
            return Status::closed;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN or EWOULDBLOCK means the socket has no more data for now.
            return errno == EAGAIN || errno == EWOULDBLOCK ? Status::needMore : Status::closed;
        }
        _size += static_cast<size_t>(got);
        if (_skip > 0) {
            drop();
            if (_skip > 0)
                continue;
        }
        status = parse();
        if (status != Status::needMore)
            return status;
    }
}

void MessageReader::consume() {
    if (_refused) {
        _refused = false;
        // If the refused message is only partly buffered, the rest, _total minus what is held,
        // becomes _skip.
        const size_t held = std::min(_size, _total);
        _skip = _total - held;
        std::memmove(_buffer.data(), _buffer.data() + held, _size - held);
        _size -= held;
        _total = 0;
        return;
    }
    std::memmove(_buffer.data(), _buffer.data() + _total, _size - _total);
    _size -= _total;
    _total = 0;
}

void MessageReader::reset() {
    _size = 0;
    _total = 0;
    _only.reset();
    _error = nullptr;
    _refused = false;
    _skip = 0;
    // A connection that carried large pictures does not keep their buffer after it closed.
    _buffer = std::vector<uint8_t>();
}

} // namespace ndiruntime
