// Peers that send malformed, truncated or oversized messages are dropped with
// a log line; the receiver or sender keeps serving everyone else. Peers that
// announce large messages and stall cost only the bytes they sent.
#include "AudioPattern.h"
#include "MessageReader.h"
#include "RuntimeTestSupport.h"
#include "WireFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace std::chrono_literals;
using namespace ndiruntime;

namespace {

// A blocking local stream socket, closed with its owner.
class RawSocket {
public:
    // A descriptor of -1 marks an object that owns no socket; connectTo and acceptAndWelcome
    // return such an object on failure, and callers check fd >= 0 before using it.
    explicit RawSocket(int fd = -1) : fd(fd) {}
    ~RawSocket() {
        if (fd >= 0)
            close(fd);
    }
    // The source is left at -1, so only one of the two objects closes the descriptor.
    RawSocket(RawSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    // Assignment swaps rather than closes, so the previous descriptor moves to `other` and is
    // closed when `other` dies; `peer = RawSocket()` closes the old peer at the end of that
    // statement.
    RawSocket& operator=(RawSocket&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }

    // The zero-initialised address keeps sun_path NUL-terminated, because at most sizeof sun_path
    // - 1 bytes are copied; a path that is too long is reported by EXPECT_LT and then cut short.
    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        return address;
    }
    static RawSocket connectTo(const std::string& path) {
        // If socket() fails, fd is -1, connect fails too, and the caller receives an empty
        // RawSocket.
        RawSocket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address = addressOf(path);
        // On failure the local `socket` is destroyed here, so its descriptor is closed and not
        // leaked.
        if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return RawSocket();
        return socket;
    }
    void send(const std::vector<uint8_t>& bytes) const {
        // MSG_NOSIGNAL makes a write to a peer that already closed return an error instead of
        // raising SIGPIPE in the test process; a short or failed write fails the assertion.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads whatever comes within the time limit; false when the peer closed.
    bool drainUntilClosed(std::chrono::milliseconds limit) const {
        // The loop polls in 50 ms slices, so a quiet peer costs at most one slice past the
        // deadline; the data it reads is discarded.
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            // recv returning 0 (end of stream) or -1 (error) both count as closed; false means the
            // peer was still open at the deadline, which one test expects.
            if (::poll(&entry, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
        return false;
    }
    // Reads exactly `size` bytes; empty on failure.
    std::vector<uint8_t> read(size_t size, std::chrono::milliseconds limit) const {
        // Partial reads accumulate in `have`; a closed peer or an expired deadline both yield an
        // empty vector, so callers cannot mistake a short read for a message.
        std::vector<uint8_t> bytes(size);
        size_t have = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (have < size && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            ssize_t got = ::recv(fd, bytes.data() + have, size - have, 0);
            if (got <= 0)
                return {};
            have += static_cast<size_t>(got);
        }
        return have == size ? bytes : std::vector<uint8_t>();
    }

    int fd;
};

// Builds a valid audio message with the test pattern starting at sample 0 and a rate of 48000; the
// bad-message entries start from this and break one field.
std::vector<uint8_t> audioMessage(int channels, int samples) {
    std::vector<float> planar(static_cast<size_t>(channels * samples));
    AudioPattern::fill(planar.data(), channels, samples, 0);
    std::vector<uint8_t> message(WireFormat::audioMessageBytes(channels, samples));
    WireFormat::encodeAudio(message.data(), {48000, channels, samples, 0, 1, 1}, planar.data(),
                            static_cast<size_t>(samples));
    return message;
}

// The reference points into the vector's buffer, so it is valid only until the vector is resized
// or reallocated.
MessageHeader& headerOf(std::vector<uint8_t>& message) {
    return *reinterpret_cast<MessageHeader*>(message.data());
}

// The descriptor starts right after the fixed header; Descriptor must be the type that matches the
// message kind.
template <typename Descriptor> Descriptor& descriptorOf(std::vector<uint8_t>& message) {
    return *reinterpret_cast<Descriptor*>(message.data() + sizeof(MessageHeader));
}

// A 16 by 8 picture of 512 bytes, each set to 7, with a stride of 64 bytes per row; the receiving
// test expects its rate to arrive as 30/1.
std::vector<uint8_t> videoMessage() {
    std::vector<uint8_t> picture(16 * 4 * 8, 7);
    VideoDescriptor video{16, 8, NDIlib_FourCC_video_type_UYVY,         30, 1, 2.0f, 1, 16 * 4,
                          1,  1, static_cast<uint32_t>(picture.size()), 0};
    return WireFormat::encodeVideo(video, picture.data(), nullptr);
}

// `what` labels the SCOPED_TRACE and is also matched by prefix in the receiver test; `make` is a
// plain function pointer, which the captureless lambdas below convert to.
struct BadMessage {
    const char* what;
    std::vector<uint8_t> (*make)();
};

// Every entry but one starts from a well-formed message and breaks exactly one thing, so each
// rejection can be traced to that one change.
const BadMessage badMessages[] = {
    {"wrong magic",
     [] {
         auto message = audioMessage(2, 64);
         headerOf(message).magic = 0x12345678;
         return message;
     }},
    {"unknown version",
     [] {
         auto message = audioMessage(2, 64);
         headerOf(message).version = 9;
         return message;
     }},
    {"unknown kind",
     [] {
         auto message = audioMessage(2, 64);
         headerOf(message).kind = 99;
         return message;
     }},
    {"a header that claims a gigabyte",
     [] {
         auto message = audioMessage(2, 64);
         // 1 << 30 is 1073741824 bytes announced, while the message holds only a few hundred.
         headerOf(message).payloadBytes = 1u << 30;
         return message;
     }},
    {"65 channels",
     [] {
         // The encoder itself builds this one; the only fault is the channel count.
         auto message = audioMessage(65, 16);
         return message;
     }},
    {"audio shorter than its descriptor says",
     [] {
         auto message = audioMessage(2, 64);
         // The descriptor claims 65 samples per channel, but the payload holds 64.
         descriptorOf<AudioDescriptor>(message).samples = 65;
         return message;
     }},
    {"more samples than a second",
     [] {
         auto message = audioMessage(1, 2000);
         // 2000 samples at a declared rate of 1000 Hz make a two-second frame.
         descriptorOf<AudioDescriptor>(message).sampleRate = 1000;
         return message;
     }},
    {"a picture whose stride does not match its size",
     [] {
         auto message = videoMessage();
         // A stride of 68 bytes over 8 rows is 544 bytes, but the picture holds 512.
         descriptorOf<VideoDescriptor>(message).strideOrSize = 17 * 4;
         return message;
     }},
    {"a picture over 64 MiB",
     [] {
         auto message = videoMessage();
         // 65 << 20 is 68157440 bytes, one MiB over 64 MiB.
         headerOf(message).payloadBytes = 65u << 20;
         return message;
     }},
    {"a greeting after the greeting",
     [] {
         // A welcome sent by the sender after acceptAndWelcome has already sent one.
         return WireFormat::encodeHello(MessageKind::welcome, 0, "X (y)");
     }},
    {"a frame cut off by the peer's death",
     [] {
         auto message = audioMessage(8, 512);
         // Half of a frame of 8 channels by 512 samples is sent; the test then closes the socket,
         // so the receiver meets end of stream in the middle of a message.
         message.resize(message.size() / 2);
         return message;
     }},
};

} // namespace

// A fake sender published in the registry that the receiver under test
// connects to, so that the test writes the bytes it gets.
class MalformedFromSender : public RuntimeTestSupport::IsolatedRuntime {
protected:
    // Listens on fake.sock and writes fake.json next to it with this process's pid, so that a
    // receiver looking for `name` in the isolated runtime's directory connects here.
    void SetUp() override {
        IsolatedRuntime::SetUp();
        listener = RawSocket(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address = RawSocket::addressOf(directory() + "/fake.sock");
        ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener.fd, 4), 0);
        FILE* entry = std::fopen((directory() + "/fake.json").c_str(), "w");
        ASSERT_NE(entry, nullptr);
        // The raw string lets the JSON quotes stand unescaped; `name` contains no character that
        // would need escaping inside JSON.
        std::fprintf(entry, R"json({"name": "%s", "socket": "fake.sock", "pid": %d})json", name, getpid());
        std::fclose(entry);
    }

    // Accepts the receiver's next connection and answers its greeting.
    RawSocket acceptAndWelcome() {
        pollfd entry{listener.fd, POLLIN, 0};
        // The test waits up to 5 s for the receiver to reconnect; on timeout the empty result
        // makes the caller's ASSERT_GE fail.
        if (::poll(&entry, 1, 5000) <= 0)
            return RawSocket();
        RawSocket peer(::accept(listener.fd, nullptr, nullptr));
        // The fixed header is read first, and its descriptorBytes and payloadBytes tell how many
        // more bytes belong to the greeting.
        auto header = peer.read(sizeof(MessageHeader), 5s);
        if (header.empty())
            return RawSocket();
        MessageHeader hello;
        std::memcpy(&hello, header.data(), sizeof hello);
        EXPECT_EQ(hello.kind, static_cast<uint16_t>(MessageKind::hello));
        auto rest = peer.read(hello.descriptorBytes + hello.payloadBytes, 5s);
        // The greeting's payload after the HelloDescriptor must be exactly the source name the
        // receiver asked for.
        EXPECT_EQ(std::string(rest.begin() + sizeof(HelloDescriptor), rest.end()), name);
        // Flags 0 and the same name; after this the receiver treats the socket as an established
        // source.
        peer.send(WireFormat::encodeHello(MessageKind::welcome, 0, name));
        return peer;
    }

    static constexpr const char* name = "FAKE (sender)";
    RawSocket listener;
};

// One receiver serves the whole loop: each bad message arrives on a fresh connection that the
// receiver itself must reopen, so a receiver left stuck by any earlier case fails the next
// acceptAndWelcome.
TEST_F(MalformedFromSender, receiverDropsTheConnectionAndRecovers) {
    NDIlib_recv_create_v3_t settings{
        {name, nullptr}, NDIlib_recv_color_format_compressed_v5, NDIlib_recv_bandwidth_highest, true, nullptr};
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&settings, nullptr);
    for (const BadMessage& bad : badMessages) {
        SCOPED_TRACE(bad.what);
        RawSocket peer = acceptAndWelcome();
        ASSERT_GE(peer.fd, 0);
        peer.send(bad.make());
        // For the cut-off frame the test closes its end itself; in every other case the receiver
        // must close the connection within 5 s.
        if (std::string(bad.what).starts_with("a frame cut off"))
            peer = RawSocket();
        else
            EXPECT_TRUE(peer.drainUntilClosed(5s));
    }
    // The receiver is still whole: the next sender's audio arrives.
    RawSocket peer = acceptAndWelcome();
    // The pattern message after all the bad ones shows that the receiver still decodes normal
    // traffic.
    peer.send(audioMessage(2, 64));
    NDIlib_audio_frame_v2_t audio{};
    NDIlib_frame_type_e type = NDIlib_frame_type_status_change;
    // Status-change frames that report connects and drops are skipped; each capture waits up to
    // 5000 ms.
    while (type == NDIlib_frame_type_status_change)
        type = NDIlib_recv_capture_v2(receiver, nullptr, &audio, nullptr, 5000);
    ASSERT_EQ(type, NDIlib_frame_type_audio);
    EXPECT_EQ(audio.no_channels, 2);
    // AudioPattern::value(63, 0) is the pattern's sample at position 63 for the channel checked,
    // as filled from position 0 by audioMessage.
    EXPECT_EQ(audio.p_data[63], AudioPattern::value(63, 0));
    NDIlib_recv_free_audio_v2(receiver, &audio);
    NDIlib_recv_destroy(receiver);
}

// Pictures at a rate no stream has are dropped; the connection, and with it
// the source's audio and its plausible pictures, stays.
TEST_F(MalformedFromSender, picturesAtImplausibleRatesAreDroppedAndTheRestStillComes) {
    NDIlib_recv_create_v3_t settings{
        {name, nullptr}, NDIlib_recv_color_format_compressed_v5, NDIlib_recv_bandwidth_highest, true, nullptr};
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&settings, nullptr);
    RawSocket peer = acceptAndWelcome();
    ASSERT_GE(peer.fd, 0);
    // 1/3600 is one frame an hour, 0/1 is a zero rate, 1000000/1 is a million frames a second, and
    // 30000/0 has a zero denominator.
    const std::pair<int, int> absurd[] = {{1, 3600}, {0, 1}, {1000000, 1}, {30000, 0}};
    for (const auto& [rateN, rateD] : absurd) {
        auto picture = videoMessage();
        descriptorOf<VideoDescriptor>(picture).frameRateN = rateN;
        descriptorOf<VideoDescriptor>(picture).frameRateD = rateD;
        peer.send(picture);
    }
    // The one plausible picture (30/1) and then audio follow on the same connection; audio ends
    // the capture loop.
    peer.send(videoMessage());
    peer.send(audioMessage(2, 64));

    std::vector<std::pair<int, int>> ratesReceived;
    int audioBlocks = 0;
    while (audioBlocks == 0) {
        NDIlib_video_frame_v2_t video{};
        NDIlib_audio_frame_v2_t audio{};
        const NDIlib_frame_type_e type = NDIlib_recv_capture_v2(receiver, &video, &audio, nullptr, 5000);
        if (type == NDIlib_frame_type_video) {
            ratesReceived.emplace_back(video.frame_rate_N, video.frame_rate_D);
            NDIlib_recv_free_video_v2(receiver, &video);
        } else if (type == NDIlib_frame_type_audio) {
            ++audioBlocks;
            NDIlib_recv_free_audio_v2(receiver, &audio);
        } else {
            // Anything other than video, audio or a status change, such as a 5000 ms timeout,
            // fails and ends the test.
            ASSERT_EQ(type, NDIlib_frame_type_status_change);
        }
    }
    // Only the 30/1 picture may come through; every absurd rate is dropped.
    EXPECT_EQ(ratesReceived, (std::vector<std::pair<int, int>>{{30, 1}}));
    // false means the connection was still open after 200 ms, so dropping the pictures did not
    // drop the peer.
    EXPECT_FALSE(peer.drainUntilClosed(200ms));
    NDIlib_recv_destroy(receiver);
}

// A sender that clocks its pictures never paces by a rate no stream has: the
// call returns at once instead of sleeping for an hour.
class SenderPictureRates : public RuntimeTestSupport::IsolatedRuntime {};

TEST_F(SenderPictureRates, implausibleRatesAreDroppedWithoutWaiting) {
    // Each frame is 16 by 8 UYVY with a stride of 32 bytes, and the buffer holds exactly 8 rows of
    // it.
    NDIlib_send_create_t settings{"Paced", nullptr, true, false};
    NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, nullptr);
    std::vector<uint8_t> picture(16 * 2 * 8, 7);
    const auto started = std::chrono::steady_clock::now();
    // Pacing at 1/3600 would wait an hour between frames, and both absurd rates are sent twice;
    // the 5 s bound below fails if any send sleeps by its rate.
    for (const auto& [rateN, rateD] : {std::pair{1, 3600}, {1, 3600}, {1000000, 1}, {1000000, 1}, {0, 1}}) {
        NDIlib_video_frame_v2_t frame{};
        frame.xres = 16;
        frame.yres = 8;
        frame.FourCC = NDIlib_FourCC_video_type_UYVY;
        frame.frame_rate_N = rateN;
        frame.frame_rate_D = rateD;
        frame.p_data = picture.data();
        frame.line_stride_in_bytes = 16 * 2;
        NDIlib_send_send_video_v2(sender, &frame);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    NDIlib_send_destroy(sender);
}

class MalformedFromReceiver : public RuntimeTestSupport::IsolatedRuntime {};

TEST_F(MalformedFromReceiver, senderDropsThePeerAndKeepsSending) {
    NDIlib_send_create_t settings{"Target", nullptr, true, false};
    NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, nullptr);
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr, nullptr);
    uint32_t count = 0;
    // The isolated runtime lists only this sender; p_url_address carries the socket path that
    // connectTo opens directly.
    const NDIlib_source_v2_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
    ASSERT_EQ(count, 1u);
    const std::string name = sources[0].p_ndi_name;
    const std::string socketPath = sources[0].p_url_address;

    // Each case breaks the opening greeting in one way: bytes that form no message, the wrong
    // source name, unknown flag 0x80 on the right name, and a non-greeting first message.
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"bytes that are no message", std::vector<uint8_t>(64, 0xAB)},
        {"a greeting for another source", WireFormat::encodeHello(MessageKind::hello, 1, "OTHER (stream)")},
        {"a greeting with unknown flags", WireFormat::encodeHello(MessageKind::hello, 0x80, name)},
        {"audio instead of a greeting", audioMessage(2, 64)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        RawSocket peer = RawSocket::connectTo(socketPath);
        ASSERT_GE(peer.fd, 0);
        peer.send(bytes);
        EXPECT_TRUE(peer.drainUntilClosed(5s));
    }
    {
        // A correct greeting followed by audio, which the sender refuses from a receiving peer,
        // must still end the connection.
        SCOPED_TRACE("a message after the greeting");
        RawSocket peer = RawSocket::connectTo(socketPath);
        peer.send(WireFormat::encodeHello(MessageKind::hello, 0, name));
        peer.send(audioMessage(2, 64));
        EXPECT_TRUE(peer.drainUntilClosed(5s));
    }

    NDIlib_recv_create_v3_t receiverSettings{
        {name.c_str(), nullptr}, NDIlib_recv_color_format_compressed_v5, NDIlib_recv_bandwidth_highest, true, nullptr};
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&receiverSettings, nullptr);
    NDIlib_audio_frame_v2_t audio{};
    // The first capture reports the connection; only after it is the audio sent, so the frame is
    // not sent before the receiver is attached.
    ASSERT_EQ(NDIlib_recv_capture_v2(receiver, nullptr, &audio, nullptr, 5000), NDIlib_frame_type_status_change);
    std::vector<float> samples(64, 0.25f);
    // One channel of 64 floats has a stride of 256 bytes, 64 times 4.
    NDIlib_audio_frame_v2_t frame{48000, 1, 64, 0, samples.data(), 256, nullptr, 0};
    NDIlib_send_send_audio_v2(sender, &frame);
    ASSERT_EQ(NDIlib_recv_capture_v2(receiver, nullptr, &audio, nullptr, 5000), NDIlib_frame_type_audio);
    EXPECT_EQ(audio.p_data[0], 0.25f);
    NDIlib_recv_free_audio_v2(receiver, &audio);
    NDIlib_recv_destroy(receiver);
    NDIlib_find_destroy(finder);
    NDIlib_send_destroy(sender);
}

namespace {

// A connected pair of local stream sockets: the test writes to `writer`, the
// reader under test reads `readerEnd`.
struct SocketPair {
    // fds[0] becomes the end the reader reads and fds[1] the end the test writes; both close with
    // the pair.
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        readerEnd = RawSocket(fds[0]);
        writer = RawSocket(fds[1]);
    }
    RawSocket readerEnd;
    RawSocket writer;
};

// The largest picture message the wire allows: header, descriptor, 64 MiB of
// picture and 64 KiB of metadata.
std::vector<uint8_t> largestPictureMessage() {
    // The payload is set to the picture limit plus the metadata limit, and the vector is padded
    // with 0x5A up to maxMessageBytes, so the last byte checked later is 0x5A.
    auto message = videoMessage();
    headerOf(message).payloadBytes = WireFormat::maxPictureBytes + WireFormat::maxMetadataBytes;
    message.resize(WireFormat::maxMessageBytes, 0x5A);
    return message;
}

} // namespace

// A peer that announces the largest message of a kind and then stalls costs
// about what it sent, never what it announced; once the rest arrives, the
// message is whole.
TEST(MessageReaderMemory, aStalledPeerCostsWhatItSentNotWhatItAnnounced) {
    // 64 KiB is sent first, well short of either message, so the reader must hold only what came.
    constexpr size_t sentFirst = 64 * 1024;
    const struct {
        const char* what;
        std::vector<uint8_t> message;
    } cases[] = {
        {"the largest audio", audioMessage(WireFormat::maxChannels, WireFormat::maxSamples)},
        {"the largest picture", largestPictureMessage()},
    };
    for (const auto& [what, message] : cases) {
        SCOPED_TRACE(what);
        SocketPair pair;
        MessageReader reader;
        pair.writer.send(std::vector<uint8_t>(message.begin(), message.begin() + sentFirst));
        ASSERT_EQ(reader.poll(pair.readerEnd.fd), MessageReader::Status::needMore);
        // The bound is 2 × 65536 + 4096 = 135168 bytes, whatever the header announced.
        EXPECT_LE(reader.heldBytes(), 2 * sentFirst + 4096);

        // The remainder is written on another thread, because a blocking send of megabytes fills
        // the socket buffer and would never return while nobody reads.
        std::thread rest([&] { pair.writer.send(std::vector<uint8_t>(message.begin() + sentFirst, message.end())); });
        MessageReader::Status status = MessageReader::Status::needMore;
        while (status == MessageReader::Status::needMore) {
            pollfd entry{pair.readerEnd.fd, POLLIN, 0};
            ::poll(&entry, 1, 5000);
            status = reader.poll(pair.readerEnd.fd);
        }
        rest.join();
        ASSERT_EQ(status, MessageReader::Status::message);
        // The payload size must equal the whole message less the header and descriptor, which
        // proves nothing was truncated.
        EXPECT_EQ(reader.header().payloadBytes,
                  message.size() - sizeof(MessageHeader) - reader.header().descriptorBytes);
        EXPECT_EQ(reader.payload()[reader.header().payloadBytes - 1], message.back());
        // Once the message is whole, the reader may hold up to twice its size.
        EXPECT_LE(reader.heldBytes(), 2 * message.size());
    }
}

// A message its filter refuses is dropped as it arrives: the largest audio
// costs no more than the first buffer, and the message after it reads whole.
TEST(MessageReaderMemory, aRefusedMessageIsDroppedUnheld) {
    SocketPair pair;
    MessageReader reader;
    // The filter returns true for audio payloads over 1024 bytes; the expected statuses show that
    // true means refuse, so the large message is refused and the small one is read.
    reader.setFilter([](const MessageHeader& header, const uint8_t*) {
        return header.kind == static_cast<uint16_t>(MessageKind::audio) && header.payloadBytes > 1024;
    });
    const auto large = audioMessage(WireFormat::maxChannels, WireFormat::maxSamples);
    const auto small = audioMessage(2, 64);
    // Both writes run on a thread, because the large message cannot fit in the socket buffer until
    // the reader drains it.
    std::thread writer([&] {
        pair.writer.send(large);
        pair.writer.send(small);
    });
    std::vector<MessageReader::Status> seen;
    size_t mostHeld = 0;
    while (seen.size() < 2) {
        pollfd entry{pair.readerEnd.fd, POLLIN, 0};
        ::poll(&entry, 1, 5000);
        const MessageReader::Status status = reader.poll(pair.readerEnd.fd);
        // Held bytes are sampled after every poll, so mostHeld is the peak during the whole
        // transfer.
        mostHeld = std::max(mostHeld, reader.heldBytes());
        if (status == MessageReader::Status::needMore) {
            continue;
        }
        seen.push_back(status);
        if (status == MessageReader::Status::message) {
            EXPECT_EQ(reader.payload()[reader.header().payloadBytes - 1], small.back());
        }
        // Each result, refused or message, is consumed before the reader can move on to the next
        // message.
        reader.consume();
    }
    writer.join();
    EXPECT_EQ(seen, (std::vector{MessageReader::Status::refused, MessageReader::Status::message}));
    EXPECT_LE(mostHeld, 64u * 1024) << "of a message of " << large.size() << " bytes";
}

// With acceptOnly(hello), the first 1024 bytes of a picture are enough to reject it from its
// header, and at most 4096 bytes are held.
TEST(MessageReaderMemory, beforeTheGreetingOnlyAGreetingIsRead) {
    SocketPair pair;
    MessageReader reader;
    reader.acceptOnly(MessageKind::hello);
    const auto picture = largestPictureMessage();
    pair.writer.send(std::vector<uint8_t>(picture.begin(), picture.begin() + 1024));
    ASSERT_EQ(reader.poll(pair.readerEnd.fd), MessageReader::Status::malformed);
    EXPECT_STREQ(reader.error(), "a message other than the greeting came first");
    EXPECT_LE(reader.heldBytes(), 4096u);
}
