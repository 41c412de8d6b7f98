/*
 * Follows one named source on a thread of its own. The thread rescans the registry, greets the
 * first matching sender that answers, and then reads its messages. Each audio block or picture
 * goes either to an attached FrameSync or to one of two bounded queues. Both queues are stamped
 * from one shared sequence counter, so capture() on the caller's thread can hand out the older of
 * the two heads. _queueMutex guards the queues and _statusChanged, and _sinkMutex guards _sink.
 * Audio lent to the caller stays in _lentAudio, keyed by its sample pointer, until it is given
 * back.
 */
#include "Receiver.h"

#include "AudioSync.h"
#include "CreateConfig.h"
#include "FrameSync.h"
#include "Log.h"

#include <cstring>
#include <poll.h>

namespace ndiruntime {

namespace {

// When this many audio blocks are queued, the oldest is dropped before another is added.
constexpr size_t maxQueuedAudio = 32;
// Queued audio is also held to this size, so that a few frames of the largest
// kind fill it.
constexpr size_t maxQueuedAudioBytes = 32u << 20;
// Frames refused for their length are logged at most this often.
constexpr auto longFrameLogInterval = std::chrono::seconds(10);
// A fifth picture pushes out the oldest, so a caller that falls behind sees the newest frames.
constexpr size_t maxQueuedPictures = 4;
// Pause between registry scans, both while no sender matches and after a connection ends.
constexpr int retryMs = 250;
// Bounds both the sending of hello and the whole wait for welcome.
constexpr int welcomeTimeoutMs = 2000;

// Any bandwidth other than metadata-only or audio-only, the lowest and highest included, asks for
// both kinds.
uint32_t flagsFor(NDIlib_recv_bandwidth_e bandwidth) {
    switch (bandwidth) {
    case NDIlib_recv_bandwidth_metadata_only:
        return 0;
    case NDIlib_recv_bandwidth_audio_only:
        return WireFormat::wantsAudio;
    default:
        return WireFormat::wantsAudio | WireFormat::wantsVideo;
    }
}

// Logs a frame refused for its length: at most one line every
// longFrameLogInterval from each receiver thread (each receiver has its own),
// with the number refused since its previous line.
void reportLongFrame(const std::string& source, const AudioDescriptor& audio) {
    // A zero time point means nothing was logged yet, so the first refusal is logged at once.
    // Example: refusals at 0 s, 3 s, 7 s and 11 s give a line at 0 s with count 1, and a line at
    // 11 s with count 3.
    thread_local std::chrono::steady_clock::time_point lastLine{};
    thread_local uint64_t refused = 0;
    ++refused;
    auto now = std::chrono::steady_clock::now();
    if (lastLine != std::chrono::steady_clock::time_point{} && now - lastLine < longFrameLogInterval)
        return;
    logLine("receiver for %s: audio frame of %d samples at %d Hz refused, longer than %d ms (%llu refused since the "
            "last such line)",
            source.c_str(), audio.samples, audio.sampleRate, AudioSync::maxFrameMilliseconds,
            static_cast<unsigned long long>(refused));
    lastLine = now;
    refused = 0;
}

// Audio frames longer than the frame-sync takes are refused by their
// descriptor, so that their samples (up to 49 MB a frame) are never held.
bool refusedUnread(const MessageHeader& header, const uint8_t* descriptor) {
    // Only audio with a descriptor of exactly the expected size is judged here; anything else is
    // left to the reader's own checks. The memcpy copes with a descriptor that is not aligned.
    if (header.kind != static_cast<uint16_t>(MessageKind::audio) || header.descriptorBytes != sizeof(AudioDescriptor))
        return false;
    AudioDescriptor audio;
    std::memcpy(&audio, descriptor, sizeof audio);
    // A malformed frame is read and then closes the connection, as any malformed message does.
    return WireFormat::checkAudio(header, audio) == nullptr && AudioSync::tooLong(audio);
}

} // namespace

// Returns null, with no thread started, when the name is empty, too long, or the wake signal could
// not be made.
std::unique_ptr<Receiver> Receiver::create(const NDIlib_recv_create_v3_t& settings, const char* config) {
    CreateConfig::parse(config);
    const char* name = settings.source_to_connect_to.p_ndi_name;
    if (!name || !*name || std::strlen(name) > WireFormat::maxNameBytes) {
        logLine("a receiver needs the name of a source");
        return nullptr;
    }
    std::unique_ptr<Receiver> receiver(new Receiver(name, flagsFor(settings.bandwidth)));
    if (!receiver->_wake.valid())
        return nullptr;
    // The thread is started last and sees only the finished object; the destructor joins it, so it
    // never outlives the Receiver.
    receiver->_thread = std::thread([raw = receiver.get()] { raw->run(); });
    return receiver;
}

Receiver::Receiver(std::string sourceName, uint32_t flags) : _sourceName(std::move(sourceName)), _flags(flags) {
    // Installed once, since the filter survives the reader's reset() on every new connection.
    _reader.setFilter(&refusedUnread);
}

Receiver::~Receiver() {
    // _stop is set before the signal so that the woken thread sees it when it checks.
    _stop = true;
    _wake.signal();
    if (_thread.joinable())
        _thread.join();
}

// Sleeps until the timeout or a wake signal; the poll result is ignored and only _stop decides.
bool Receiver::waitForStop(int milliseconds) {
    pollfd entry{_wake.fd(), POLLIN, 0};
    ::poll(&entry, 1, milliseconds);
    return _stop.load();
}

void Receiver::run() {
    while (!_stop.load()) {
        // Matching entries are tried in the registry's name order until one completes the
        // greeting. After that connection ends, the loop waits and rescans.
        for (const RegistryEntry& entry : _registry.scan()) {
            if (entry.name != _sourceName)
                continue;
            Socket socket = connect(entry);
            if (!socket.valid())
                continue;
            {
                std::lock_guard lock(_queueMutex);
                // Set under the queue lock so that capture() reports the new connection before any
                // of its frames.
                _statusChanged = true;
            }
            _queueChanged.notify_all();
            serve(socket);
            break;
        }
        if (waitForStop(retryMs))
            break;
    }
}

Socket Receiver::connect(const RegistryEntry& entry) {
    Socket socket = _registry.connect(entry);
    if (!socket.valid() || !socket.setNonBlocking())
        return {};
    auto hello = WireFormat::encodeHello(MessageKind::hello, _flags, _sourceName);
    if (!socket.sendAll(hello.data(), hello.size(), welcomeTimeoutMs))
        return {};
    // The reader is reset for each connection, and any message other than welcome is malformed
    // until the greeting is done.
    _reader.reset();
    _reader.acceptOnly(MessageKind::welcome);
    // The dropped-pictures warning is given once per connection.
    _implausibleRateReported = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(welcomeTimeoutMs);
    for (;;) {
        MessageReader::Status status = _reader.poll(socket.fd());
        if (status == MessageReader::Status::message) {
            const MessageHeader& header = _reader.header();
            // The sender must echo exactly the name that was asked for; a welcome carrying another
            // name is treated as no welcome at all.
            bool welcomed =
                header.kind == static_cast<uint16_t>(MessageKind::welcome) &&
                std::string(reinterpret_cast<const char*>(_reader.payload()), header.payloadBytes) == _sourceName;
            _reader.consume();
            if (!welcomed) {
                logLine("receiver for %s: the peer at %s did not welcome it", _sourceName.c_str(),
                        entry.address.c_str());
                return {};
            }
            _reader.acceptAll();
            return socket;
        }
        // A closed or malformed reply, or any status other than needMore, ends the attempt with an
        // invalid socket.
        if (status != MessageReader::Status::needMore) {
            if (status == MessageReader::Status::malformed)
                logLine("receiver for %s: malformed greeting (%s)", _sourceName.c_str(), _reader.error());
            return {};
        }
        // The remaining time is recomputed on each pass, so repeated wake-ups cannot stretch the
        // 2000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || _stop.load())
            return {};
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {_wake.fd(), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(left.count()));
    }
}

// Returns when stopping, when the peer closes, or on a malformed or unhandled message. The reader
// is reset first so that no partial message leaks into the next connection.
void Receiver::serve(Socket& socket) {
    while (!_stop.load()) {
        MessageReader::Status status = _reader.poll(socket.fd());
        switch (status) {
        case MessageReader::Status::message:
            if (!handle(_reader.header(), _reader.descriptor(), _reader.payload())) {
                _reader.reset();
                return;
            }
            _reader.consume();
            continue;
        // Only audio that the filter judged too long gets here. consume() then discards its
        // payload as it arrives.
        case MessageReader::Status::refused: {
            AudioDescriptor audio;
            std::memcpy(&audio, _reader.descriptor(), sizeof audio);
            reportLongFrame(_sourceName, audio);
            _reader.consume();
            continue;
        }
        case MessageReader::Status::malformed:
            logLine("receiver for %s: malformed message (%s); closing the connection", _sourceName.c_str(),
                    _reader.error());
            _reader.reset();
            return;
        case MessageReader::Status::closed:
            _reader.reset();
            return;
        case MessageReader::Status::needMore:
            // needMore falls through to a wait with no timeout, which ends on socket data or on
            // the wake signal.
            break;
        }
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {_wake.fd(), POLLIN, 0}};
        ::poll(fds, 2, -1);
    }
}

// Returning false makes serve() drop the connection.
bool Receiver::handle(const MessageHeader& header, const uint8_t* descriptor, const uint8_t* payload) {
    switch (static_cast<MessageKind>(header.kind)) {
    case MessageKind::audio: {
        AudioDescriptor audio;
        std::memcpy(&audio, descriptor, sizeof audio);
        if (const char* error = WireFormat::checkAudio(header, audio)) {
            logLine("receiver for %s: malformed audio (%s); closing the connection", _sourceName.c_str(), error);
            return false;
        }
        {
            std::lock_guard lock(_sinkMutex);
            // With a frame-sync attached, audio goes straight to it and nothing is queued.
            if (_sink) {
                _sink->pushAudio(audio, payload);
                return true;
            }
        }
        auto block = std::make_unique<AudioBlock>();
        block->descriptor = audio;
        block->samples.resize(static_cast<size_t>(audio.channels) * static_cast<size_t>(audio.samples));
        // Copying payloadBytes into channels × samples floats relies on checkAudio having accepted
        // this header.
        std::memcpy(block->samples.data(), payload, header.payloadBytes);
        {
            std::lock_guard lock(_queueMutex);
            // The total counts the new block plus every queued one. Old blocks go until fewer than
            // 32 remain and the total fits 32 MiB. A single block larger than the cap is still
            // queued, because an empty queue stops the loop.
            size_t bytes = header.payloadBytes;
            for (const auto& queued : _audioQueue)
                bytes += queued.second->samples.size() * sizeof(float);
            while (!_audioQueue.empty() && (_audioQueue.size() >= maxQueuedAudio || bytes > maxQueuedAudioBytes)) {
                bytes -= _audioQueue.front().second->samples.size() * sizeof(float);
                _audioQueue.pop_front();
            }
            // _sequence is shared with video and only incremented under _queueMutex, which gives
            // capture() one order across both queues.
            _audioQueue.emplace_back(_sequence++, std::move(block));
        }
        _queueChanged.notify_all();
        return true;
    }
    case MessageKind::video: {
        VideoDescriptor video;
        std::memcpy(&video, descriptor, sizeof video);
        if (const char* error = WireFormat::checkVideo(header, video)) {
            logLine("receiver for %s: malformed picture (%s); closing the connection", _sourceName.c_str(), error);
            return false;
        }
        // Such pictures are dropped, the source's audio still comes.
        if (!WireFormat::plausibleRate(video.frameRateN, video.frameRateD)) {
            if (!_implausibleRateReported)
                logLine("receiver for %s: pictures at %d/%d a second dropped (%d to %d are accepted)",
                        _sourceName.c_str(), video.frameRateN, video.frameRateD, WireFormat::minPictureRate,
                        WireFormat::maxPictureRate);
            _implausibleRateReported = true;
            return true;
        }
        auto picture = std::make_shared<VideoPicture>();
        picture->descriptor = video;
        // The payload is the picture (dataBytes) followed directly by the metadata text
        // (metadataBytes).
        picture->data.assign(payload, payload + video.dataBytes);
        picture->metadata.assign(reinterpret_cast<const char*>(payload) + video.dataBytes, video.metadataBytes);
        {
            std::lock_guard lock(_sinkMutex);
            if (_sink) {
                _sink->pushVideo(std::move(picture));
                return true;
            }
        }
        {
            std::lock_guard lock(_queueMutex);
            if (_videoQueue.size() >= maxQueuedPictures)
                _videoQueue.pop_front();
            _videoQueue.emplace_back(_sequence++, std::move(picture));
        }
        _queueChanged.notify_all();
        return true;
    }
    default:
        // Hello, welcome or an unknown kind after the greeting ends the connection.
        logLine("receiver for %s: unexpected message kind %u; closing the connection", _sourceName.c_str(),
                header.kind);
        return false;
    }
}

// A pending status change comes before any frame. Otherwise the wanted queue head with the lower
// sequence wins. If nothing is ready by the deadline, the default-constructed Captured is
// returned.
Receiver::Captured Receiver::capture(bool wantVideo, bool wantAudio, uint32_t timeoutMs) {
    Captured captured;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(_queueMutex);
    for (;;) {
        if (_statusChanged) {
            _statusChanged = false;
            captured.type = NDIlib_frame_type_status_change;
            return captured;
        }
        bool audioReady = wantAudio && !_audioQueue.empty();
        bool videoReady = wantVideo && !_videoQueue.empty();
        if (audioReady && (!videoReady || _audioQueue.front().first < _videoQueue.front().first)) {
            captured.type = NDIlib_frame_type_audio;
            captured.audio = std::move(_audioQueue.front().second);
            _audioQueue.pop_front();
            return captured;
        }
        if (videoReady) {
            captured.type = NDIlib_frame_type_video;
            captured.video = std::move(_videoQueue.front().second);
            _videoQueue.pop_front();
            return captured;
        }
        // After any wake-up the loop checks again; a timeout returns only when nothing wanted
        // arrived meanwhile.
        if (_queueChanged.wait_until(lock, deadline) == std::cv_status::timeout && !_statusChanged &&
            !(wantAudio && !_audioQueue.empty()) && !(wantVideo && !_videoQueue.empty()))
            return captured;
    }
}

// The sample pointer is the key: moving the unique_ptr leaves the vector's storage in place, and
// it is the same p_data the caller hands back.
float* Receiver::lendAudio(std::unique_ptr<AudioBlock> block) {
    float* data = block->samples.data();
    std::lock_guard lock(_lentMutex);
    _lentAudio[data] = std::move(block);
    return data;
}

void Receiver::giveBackAudio(const void* data) {
    // Declared before the lock, so the block is destroyed after the lock is released. A pointer
    // that was never lent is ignored.
    std::unique_ptr<AudioBlock> block; // freed outside the lock
    std::lock_guard lock(_lentMutex);
    auto lent = _lentAudio.find(data);
    if (lent != _lentAudio.end()) {
        block = std::move(lent->second);
        _lentAudio.erase(lent);
    }
}

// The lock order is sink and then queue. Queued frames are discarded, so the frame-sync sees only
// what arrives after it is attached.
void Receiver::attach(FrameSync* frameSync) {
    std::lock_guard lock(_sinkMutex);
    _sink = frameSync;
    std::lock_guard queueLock(_queueMutex);
    _audioQueue.clear();
    _videoQueue.clear();
}

void Receiver::detach(FrameSync* frameSync) {
    std::lock_guard lock(_sinkMutex);
    // Only the frame-sync that is still attached clears the sink, so detaching a replaced one has
    // no effect.
    if (_sink == frameSync)
        _sink = nullptr;
}

} // namespace ndiruntime
