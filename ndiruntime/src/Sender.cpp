/*
 * Turns frames from the calling threads into encoded messages that one network thread fans out to
 * connected receivers. create() builds the published name "HOST (name)" and start() publishes a
 * listening socket and launches run(). sendAudio() copies a frame into the audio queue;
 * sendVideo() encodes a picture and queues it, keeping only the newest two. Both wake the network
 * thread. Each round of run() polls the wake event, the listener and every connection, hands
 * queued frames to greeted connections that asked for them, accepts new peers, reads greetings,
 * flushes backlogs and closes dead connections last, so the connection list stays aligned with the
 * poll entries.
 */
#include "Sender.h"

#include "Clock.h"
#include "CreateConfig.h"
#include "Log.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ndiruntime {

namespace {

// Slots in the audio queue; when all are full, sendAudio drops the frame and counts it.
constexpr size_t audioSlots = 64;
// Peers beyond this count are accepted and then closed at once.
constexpr size_t maxConnections = 64;
// When the network thread lags, the oldest queued picture is discarded, so receivers get the
// newest ones.
constexpr size_t maxQueuedPictures = 2;
// A connection that holds this much unsent data gets no new frames until it drains.
constexpr size_t connectionBacklogBytes = 4u << 20;
// An accepted peer that has not finished its greeting this long after it was opened is closed by
// run().
constexpr auto helloTimeout = std::chrono::seconds(5);
// Counts of dropped frames and refused peers are logged at most this often.
constexpr auto reportInterval = std::chrono::seconds(5);

} // namespace

// Given host "STUDIO" and stream "Cam", the published name is "STUDIO (Cam)". The whole string,
// host included, must fit WireFormat::maxNameBytes.
std::unique_ptr<Sender> Sender::create(const NDIlib_send_create_t& settings, const char* config) {
    if (!settings.p_ndi_name || !*settings.p_ndi_name) {
        logLine("a sender needs a name");
        return nullptr;
    }
    CreateConfig options = CreateConfig::parse(config);
    // A host given in config replaces this machine's host name.
    std::string host = options.host.empty() ? Registry::hostName() : options.host;
    std::string name = host + " (" + settings.p_ndi_name + ")";
    if (name.size() > WireFormat::maxNameBytes) {
        logLine("the sender name %.64s... is too long", name.c_str());
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<Sender> sender(new Sender(std::move(name), settings.clock_video, settings.clock_audio));
    // On failure the destructor still runs: it withdraws whatever publish() recorded, and join is
    // skipped because no thread was started.
    if (!sender->start())
        return nullptr;
    return sender;
}

Sender::Sender(std::string name, bool clockVideo, bool clockAudio)
    : _name(std::move(name)), _clockVideo(clockVideo), _clockAudio(clockAudio), _audio(audioSlots) {}

// The listener is made non-blocking so that acceptConnections() can loop until accept() yields an
// invalid socket. The thread starts last, after every member it reads is ready.
bool Sender::start() {
    _listener = _registry.publish(_name, _publication);
    if (!_listener.valid() || !_listener.setNonBlocking() || !_wake.valid())
        return false;
    _thread = std::thread([this] { run(); });
    return true;
}

// The entry is withdrawn first so scanners stop finding this sender. Signalling the wake event
// makes poll() return at once instead of after its 250 ms timeout.
Sender::~Sender() {
    Registry::withdraw(_publication);
    _stop = true;
    _wake.signal();
    if (_thread.joinable())
        _thread.join();
}

void Sender::sendAudio(const NDIlib_audio_frame_v2_t& frame) {
    const int samples = frame.no_samples;
    // With one channel the channel stride is ignored and taken as one channel's worth, for example
    // 480 samples giving 1920 bytes. The checks below require the stride to be a whole number of
    // 4-byte samples and at least that long, and they reject frames of more than one second of
    // samples.
    const int stride = frame.no_channels > 1 ? frame.channel_stride_in_bytes : samples * 4;
    if (!frame.p_data || frame.no_channels < 1 || frame.no_channels > WireFormat::maxChannels ||
        frame.sample_rate < WireFormat::minSampleRate || frame.sample_rate > WireFormat::maxSampleRate || samples < 1 ||
        samples > WireFormat::maxSamples || samples > frame.sample_rate || stride % 4 != 0 || stride < samples * 4) {
        // Unusable frames are only counted here. run() logs the running total at most once every
        // reportInterval.
        _droppedAudio.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Pacing happens before the time is read, so the timestamp reflects when the frame was
    // released.
    if (_clockAudio)
        _audioPacer.wait(frame.sample_rate, samples);
    const int64_t now = hostTime100ns();
    AudioDescriptor audio{frame.sample_rate,
                          frame.no_channels,
                          samples,
                          0,
                          frame.timecode == NDIlib_send_timecode_synthesize ? now : frame.timecode,
                          now};
    // The stride goes in as a count of 4-byte samples. A false result means no slot was free.
    if (!_audio.push(audio, frame.p_data, static_cast<size_t>(stride / 4)))
        _droppedAudio.fetch_add(1, std::memory_order_relaxed);
    _wake.signal();
}

void Sender::sendVideo(const NDIlib_video_frame_v2_t& frame) {
    // A result of zero is rejected below together with the other unusable fields. Metadata is
    // measured with strlen, so it must be NUL-terminated.
    uint64_t bytes = WireFormat::pictureBytes(frame.FourCC, frame.yres, frame.line_stride_in_bytes);
    size_t metadataBytes = frame.p_metadata ? std::strlen(frame.p_metadata) : 0;
    if (!frame.p_data || frame.xres < 1 || frame.xres > WireFormat::maxPictureSide || frame.yres < 1 ||
        frame.yres > WireFormat::maxPictureSide || bytes == 0 || bytes > WireFormat::maxPictureBytes ||
        metadataBytes > WireFormat::maxMetadataBytes) {
        logLine("sender %s: dropping a picture with unusable fields", _name.c_str());
        return;
    }
    // Pacing by an absurd rate would hold the caller for hours or not at all.
    if (!WireFormat::plausibleRate(frame.frame_rate_N, frame.frame_rate_D)) {
        if (!_implausibleRateReported)
            logLine("sender %s: dropping pictures at %d/%d a second (%d to %d are accepted)", _name.c_str(),
                    frame.frame_rate_N, frame.frame_rate_D, WireFormat::minPictureRate, WireFormat::maxPictureRate);
        _implausibleRateReported = true;
        return;
    }
    _implausibleRateReported = false;
    if (_clockVideo)
        _videoPacer.wait(frame.frame_rate_N, frame.frame_rate_D);
    const int64_t now = hostTime100ns();
    VideoDescriptor video{frame.xres,
                          frame.yres,
                          static_cast<uint32_t>(frame.FourCC),
                          frame.frame_rate_N,
                          frame.frame_rate_D,
                          frame.picture_aspect_ratio,
                          static_cast<int32_t>(frame.frame_format_type),
                          frame.line_stride_in_bytes,
                          frame.timecode == NDIlib_send_timecode_synthesize ? now : frame.timecode,
                          now,
                          static_cast<uint32_t>(bytes),
                          static_cast<uint32_t>(metadataBytes)};
    // The picture is encoded once. Every connection's pending queue shares these same bytes
    // through the shared pointer.
    auto message =
        std::make_shared<const std::vector<uint8_t>>(WireFormat::encodeVideo(video, frame.p_data, frame.p_metadata));
    {
        std::lock_guard lock(_videoMutex);
        if (_videoOut.size() >= maxQueuedPictures)
            _videoOut.pop_front();
        _videoOut.push_back(std::move(message));
    }
    _wake.signal();
}

void Sender::run() {
    std::vector<pollfd> fds;
    uint64_t reportedDrops = 0;
    uint64_t reportedRefusals = 0;
    // Both report times start at the clock's epoch, so the first change is normally reported at
    // once.
    std::chrono::steady_clock::time_point reportedAt;
    std::chrono::steady_clock::time_point refusalsReportedAt;
    while (!_stop.load()) {
        fds.clear();
        // Poll entry 0 is the wake event, entry 1 is the listener, and entry k + 2 is
        // _connections[k].
        fds.push_back({_wake.fd(), POLLIN, 0});
        fds.push_back({_listener.fd(), POLLIN, 0});
        for (auto& connection : _connections)
            fds.push_back(
                {connection->socket.fd(), static_cast<short>(POLLIN | (connection->pending.empty() ? 0 : POLLOUT)), 0});
        ::poll(fds.data(), fds.size(), 250);
        if (_stop.load())
            break;

        // The event is cleared before the queues are drained. A signal that arrives after the
        // clear is handled in the next round.
        if (fds[0].revents & POLLIN)
            _wake.clear();
        auto now = std::chrono::steady_clock::now();
        if (uint64_t dropped = _droppedAudio.load(std::memory_order_relaxed);
            dropped != reportedDrops && now - reportedAt > reportInterval) {
            logLine("sender %s: %llu audio frames dropped so far (unusable, or sent faster than the network "
                    "thread could take them)",
                    _name.c_str(), static_cast<unsigned long long>(dropped));
            reportedDrops = dropped;
            reportedAt = now;
        }
        if (_refusedPeers != reportedRefusals && now - refusalsReportedAt > reportInterval) {
            logLine("sender %s: %llu connections of other users refused so far", _name.c_str(),
                    static_cast<unsigned long long>(_refusedPeers));
            reportedRefusals = _refusedPeers;
            refusalsReportedAt = now;
        }
        size_t bytes = 0;
        // Every queued audio frame is popped. It is copied into a message only when some greeted
        // connection wants audio, so with no listeners the queue is simply emptied.
        while (const uint8_t* data = _audio.front(bytes)) {
            bool wanted = false;
            for (auto& connection : _connections)
                wanted = wanted || (connection->greeted && (connection->flags & WireFormat::wantsAudio));
            if (wanted)
                distribute(std::make_shared<const std::vector<uint8_t>>(data, data + bytes), WireFormat::wantsAudio);
            _audio.pop();
        }
        // Swapping keeps the mutex held only briefly; the pictures are handed out after the lock
        // is released.
        std::deque<Message> pictures;
        {
            std::lock_guard lock(_videoMutex);
            pictures.swap(_videoOut);
        }
        for (auto& picture : pictures)
            distribute(picture, WireFormat::wantsVideo);

        // Connections accepted now are not in fds yet; they are polled from the next round on.
        const size_t polled = _connections.size();
        if (fds[1].revents & POLLIN)
            acceptConnections();

        // Walking backwards lets erase() leave the indices not yet visited, and their poll
        // entries, unchanged. Connections accepted in this round sit at polled and above and are
        // skipped.
        for (size_t index = polled; index-- > 0;) {
            Connection& connection = *_connections[index];
            short events = fds[index + 2].revents;
            bool keep = !connection.broken;
            // Hang-ups and errors also go through readFrom(), which reports them as closed or
            // malformed.
            if (keep && (events & (POLLIN | POLLHUP | POLLERR)))
                keep = readFrom(connection);
            if (keep && (events & POLLOUT))
                keep = flush(connection);
            if (keep && !connection.greeted && now - connection.opened > helloTimeout) {
                logLine("sender %s: a peer said nothing; closing it", _name.c_str());
                keep = false;
            }
            if (!keep && connection.dropped > 0)
                logLine("sender %s: a slow receiver missed %llu frames", _name.c_str(),
                        static_cast<unsigned long long>(connection.dropped));
            if (!keep)
                _connections.erase(_connections.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
}

// Loops until accept() yields an invalid socket, which is normal once no more connections are
// waiting. A peer that is refused or over the limit is closed when `peer` goes out of scope at
// continue.
void Sender::acceptConnections() {
    for (;;) {
        Socket peer = _listener.accept();
        if (!peer.valid())
            return;
        // The folder already keeps other users out; this holds where it cannot.
        uid_t user = 0;
        if (!peer.peerUser(user) || user != ::getuid()) {
            ++_refusedPeers;
            continue;
        }
        if (_connections.size() >= maxConnections) {
            logLine("sender %s: too many connections; refusing one", _name.c_str());
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(peer);
        connection->opened = std::chrono::steady_clock::now();
        // A receiver sends its greeting and nothing else.
        connection->reader.acceptOnly(MessageKind::hello);
        _connections.push_back(std::move(connection));
    }
}

// The backlog is checked before a message is appended. With 3.9 MiB pending under the 4 MiB limit,
// one more picture is still queued. A failed flush only marks the connection; run() erases it at
// the end of the round so that the poll indices stay valid.
void Sender::distribute(const Message& message, uint32_t wantedFlag) {
    for (auto& entry : _connections) {
        Connection& connection = *entry;
        if (connection.broken || !connection.greeted || !(connection.flags & wantedFlag))
            continue;
        if (connection.pendingBytes > connectionBacklogBytes) {
            ++connection.dropped;
            continue;
        }
        connection.pending.push_back(message);
        connection.pendingBytes += message->size();
        if (!flush(connection))
            connection.broken = true;
    }
}

// Reads until the reader needs more bytes. Exactly one greeting is accepted, and any later message
// closes the connection.
bool Sender::readFrom(Connection& connection) {
    for (;;) {
        switch (connection.reader.poll(connection.socket.fd())) {
        case MessageReader::Status::needMore:
            return true;
        case MessageReader::Status::closed:
        case MessageReader::Status::refused: // a sender's readers have no filter
            return false;
        case MessageReader::Status::malformed:
            logLine("sender %s: malformed message from a peer (%s); closing it", _name.c_str(),
                    connection.reader.error());
            return false;
        case MessageReader::Status::message:
            break;
        }
        const MessageHeader& header = connection.reader.header();
        if (connection.greeted || header.kind != static_cast<uint16_t>(MessageKind::hello)) {
            logLine("sender %s: unexpected message from a peer; closing it", _name.c_str());
            return false;
        }
        HelloDescriptor hello;
        // memcpy rather than a pointer cast, so the descriptor's alignment in the reader's buffer
        // does not matter.
        std::memcpy(&hello, connection.reader.descriptor(), sizeof hello);
        std::string asked(reinterpret_cast<const char*>(connection.reader.payload()), header.payloadBytes);
        connection.reader.consume();
        if (const char* error = WireFormat::checkHello(hello)) {
            logLine("sender %s: malformed greeting (%s); closing it", _name.c_str(), error);
            return false;
        }
        // The asked-for name must match exactly; a peer that reached the wrong socket is closed.
        if (asked != _name) {
            logLine("sender %s: a peer asked for %.128s; closing it", _name.c_str(), asked.c_str());
            return false;
        }
        connection.greeted = true;
        // These flags decide whether distribute() hands this connection audio, video or both.
        connection.flags = hello.flags;
        auto welcome =
            std::make_shared<const std::vector<uint8_t>>(WireFormat::encodeHello(MessageKind::welcome, 0, _name));
        connection.pending.push_back(welcome);
        connection.pendingBytes += welcome->size();
        if (!flush(connection))
            return false;
    }
}

// Sends from `offset` into the front message without blocking; a partial send just advances
// `offset`. EAGAIN returns true and leaves the rest for the next POLLOUT. Any other error returns
// false, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool Sender::flush(Connection& connection) {
    while (!connection.pending.empty()) {
        const auto& message = *connection.pending.front();
        ssize_t sent = ::send(connection.socket.fd(), message.data() + connection.offset,
                              message.size() - connection.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        connection.offset += static_cast<size_t>(sent);
        if (connection.offset == message.size()) {
            connection.pendingBytes -= message.size();
            connection.pending.pop_front();
            connection.offset = 0;
        }
    }
    return true;
}

} // namespace ndiruntime
