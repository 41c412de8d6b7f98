// quorvane-hostile-peer: a peer of the built-in NDI runtime that misbehaves on
// purpose, for the tests. One mode a run; prints "ready" once it is at work,
// and dies with the process that started it.
//
// --stall N [NAME] [--socket PATH]
//     Opens N connections to every published sender, or to the one named NAME
//     ("HOST (stream)"). Half of them announce the largest greeting and send
//     only part of it; the other half greet and then never read. Every second
//     a line "senders S open K" says how many senders were found and how many
//     of the connections are still open a second after they were made, and
//     the closed ones are opened again. --socket PATH connects to that socket
//     file instead of looking senders up (a peer of another user cannot list
//     them).
// --oversize NAME
//     Publishes the sender "HOST (NAME)", which sends the largest audio the
//     wire allows, 192000 samples at 192 kHz, once a second: 64 channels in
//     every other frame, and a channel count that walks down from 63 to 1 in
//     the frames between.
// --rates NAME
//     Publishes the sender "HOST (NAME)", which sends 30 small pictures a
//     second, every other one at a rate no stream has (1/3600, 0/1 and
//     1000000/1 in turn), the others at 30000/1001.
//
// The senders are written message by message: the runtime's own sender
// refuses to send what these do.
#include "MessageReader.h"
#include "NDIlib.h"
#include "Registry.h"
#include "Socket.h"
#include "WireFormat.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ndiruntime;

namespace {

using Clock = std::chrono::steady_clock;
using Message = std::shared_ptr<const std::vector<uint8_t>>;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: quorvane-hostile-peer --stall N [NAME] [--socket PATH] | --oversize NAME | "
                         "--rates NAME\n");
    std::exit(2);
}

void ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

// The part of a greeting that announces the largest name, and a tenth of that name.
std::vector<uint8_t> partialGreeting() {
    const MessageHeader header{WireFormat::magic, static_cast<uint16_t>(MessageKind::hello), WireFormat::version,
                               sizeof(HelloDescriptor), WireFormat::maxNameBytes};
    const HelloDescriptor hello{WireFormat::wantsAudio | WireFormat::wantsVideo, 0};
    std::vector<uint8_t> bytes(sizeof header + sizeof hello + WireFormat::maxNameBytes / 10, 'X');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &hello, sizeof hello);
    return bytes;
}

// True while the other end has not hung up; never reads what it sent.
bool stillOpen(const Socket& socket) {
    pollfd entry{socket.fd(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 0 || !(entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

int stall(size_t perSender, const std::string& onlyName, const std::string& socketPath) {
    struct Stalled {
        std::string sender;
        bool greeted; // else it sent part of a greeting
        Socket socket;
    };
    Registry registry;
    std::vector<Stalled> open;
    const std::vector<uint8_t> partial = partialGreeting();
    for (bool first = true;; first = false) {
        std::vector<RegistryEntry> senders;
        if (socketPath.empty()) {
            for (RegistryEntry& entry : registry.scan())
                if (onlyName.empty() || entry.name == onlyName)
                    senders.push_back(std::move(entry));
        } else {
            senders.push_back({onlyName, {}, socketPath, 0, 0});
        }
        for (const RegistryEntry& sender : senders) {
            for (bool greeted : {false, true}) {
                size_t count = 0;
                for (const Stalled& stalled : open)
                    count += stalled.sender == sender.name && stalled.greeted == greeted;
                for (; count < (perSender + (greeted ? 0 : 1)) / 2; ++count) {
                    Socket socket = socketPath.empty() ? registry.connect(sender) : Socket::connectTo(sender.address);
                    if (!socket.valid())
                        break;
                    const std::vector<uint8_t> bytes =
                        greeted ? WireFormat::encodeHello(MessageKind::hello,
                                                          WireFormat::wantsAudio | WireFormat::wantsVideo, sender.name)
                                : partial;
                    if (!socket.sendAll(bytes.data(), bytes.size(), 1000))
                        break;
                    open.push_back({sender.name, greeted, std::move(socket)});
                }
            }
        }
        if (first)
            ready();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::erase_if(open, [](const Stalled& stalled) { return !stillOpen(stalled.socket); });
        std::printf("senders %zu open %zu\n", senders.size(), open.size());
        std::fflush(stdout);
    }
}

// A sender that writes whatever `nextMessage` makes, when `period` has passed,
// to every receiver that greeted it. A receiver still busy with an earlier
// message misses the new one.
int serve(const std::string& stream, Clock::duration period, const std::function<Message()>& nextMessage) {
    struct Receiver {
        Socket socket;
        MessageReader reader;
        bool greeted = false;
        Message sending;
        size_t offset = 0;
    };
    const std::string name = Registry::hostName() + " (" + stream + ")";
    Registry registry;
    Publication publication;
    Socket listener = registry.publish(name, publication);
    if (!listener.valid() || !listener.setNonBlocking())
        return 1;
    ready();
    std::vector<std::unique_ptr<Receiver>> receivers;
    // Sends what the socket takes now; false when the receiver went.
    auto flush = [](Receiver& receiver) {
        while (receiver.sending) {
            const std::vector<uint8_t>& bytes = *receiver.sending;
            const ssize_t sent = ::send(receiver.socket.fd(), bytes.data() + receiver.offset,
                                        bytes.size() - receiver.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0)
                return errno == EAGAIN || errno == EINTR;
            receiver.offset += static_cast<size_t>(sent);
            if (receiver.offset == bytes.size())
                receiver.sending.reset();
        }
        return true;
    };
    auto welcome = std::make_shared<const std::vector<uint8_t>>(WireFormat::encodeHello(MessageKind::welcome, 0, name));
    Clock::time_point due = Clock::now();
    for (;;) {
        std::vector<pollfd> fds{{listener.fd(), POLLIN, 0}};
        for (const auto& receiver : receivers)
            fds.push_back({receiver->socket.fd(), static_cast<short>(POLLIN | (receiver->sending ? POLLOUT : 0)), 0});
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
        for (size_t index = receivers.size(); index-- > 0;) {
            Receiver& receiver = *receivers[index];
            bool keep = true;
            if (fds[index + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const MessageReader::Status status = receiver.reader.poll(receiver.socket.fd());
                // A receiver says hello and nothing more.
                keep = status == MessageReader::Status::needMore ||
                       (status == MessageReader::Status::message && !receiver.greeted);
                if (keep && status == MessageReader::Status::message) {
                    receiver.reader.consume();
                    receiver.greeted = true;
                    receiver.sending = welcome;
                    receiver.offset = 0;
                }
            }
            if (keep && (fds[index + 1].revents & POLLOUT))
                keep = flush(receiver);
            if (!keep)
                receivers.erase(receivers.begin() + static_cast<std::ptrdiff_t>(index));
        }
        if (fds[0].revents & POLLIN) {
            for (Socket socket = listener.accept(); socket.valid(); socket = listener.accept()) {
                auto receiver = std::make_unique<Receiver>();
                receiver->socket = std::move(socket);
                receiver->reader.acceptOnly(MessageKind::hello);
                receivers.push_back(std::move(receiver));
            }
        }
        if (Clock::now() < due)
            continue;
        due += period;
        const Message message = nextMessage();
        for (size_t index = receivers.size(); index-- > 0;) {
            Receiver& receiver = *receivers[index];
            if (!receiver.greeted || receiver.sending)
                continue;
            receiver.sending = message;
            receiver.offset = 0;
            if (!flush(receiver))
                receivers.erase(receivers.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
}

int oversize(const std::string& stream) {
    constexpr int rate = 192000;
    constexpr int samples = WireFormat::maxSamples;
    std::vector<float> planar(static_cast<size_t>(WireFormat::maxChannels) * samples);
    for (size_t index = 0; index < planar.size(); ++index)
        planar[index] = static_cast<float>(index % 1000) / 1000.0f;
    int64_t frame = 0;
    return serve(stream, std::chrono::seconds(1), [&] {
        const int channels =
            frame % 2 == 0 ? WireFormat::maxChannels : WireFormat::maxChannels - 1 - static_cast<int>(frame / 2 % 63);
        const int64_t timecode = frame * 10'000'000;
        ++frame;
        auto message = std::make_shared<std::vector<uint8_t>>(WireFormat::audioMessageBytes(channels, samples));
        WireFormat::encodeAudio(message->data(), {rate, channels, samples, 0, timecode, timecode}, planar.data(),
                                samples);
        return message;
    });
}

int rates(const std::string& stream) {
    constexpr int width = 64;
    constexpr int height = 36;
    const std::pair<int, int> absurd[] = {{1, 3600}, {0, 1}, {1000000, 1}};
    std::vector<uint8_t> picture(static_cast<size_t>(width) * 2 * height, 0x80);
    int64_t index = 0;
    return serve(stream, std::chrono::microseconds(1'000'000 / 30), [&] {
        const auto [rateN, rateD] = index % 2 == 0 ? std::pair{30000, 1001} : absurd[index / 2 % 3];
        const int64_t timecode = index * 333'667;
        ++index;
        const VideoDescriptor video{width,    height,       NDIlib_FourCC_video_type_UYVY,         rateN,
                                    rateD,    16.0f / 9.0f, NDIlib_frame_format_type_progressive,  width * 2,
                                    timecode, timecode,     static_cast<uint32_t>(picture.size()), 0};
        return std::make_shared<const std::vector<uint8_t>>(WireFormat::encodeVideo(video, picture.data(), nullptr));
    });
}

} // namespace

int main(int argc, char** argv) {
    // A test that dies does not leave its peers running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2)
        usage();
    if (args[0] == "--oversize" && args.size() == 2)
        return oversize(args[1]);
    if (args[0] == "--rates" && args.size() == 2)
        return rates(args[1]);
    if (args[0] != "--stall")
        usage();
    const long perSender = std::strtol(args[1].c_str(), nullptr, 10);
    std::string name;
    std::string socketPath;
    for (size_t index = 2; index < args.size(); ++index) {
        if (args[index] == "--socket" && index + 1 < args.size())
            socketPath = args[++index];
        else if (name.empty())
            name = args[index];
        else
            usage();
    }
    if (perSender < 1 || perSender > 1000 || (!socketPath.empty() && name.empty()))
        usage();
    return stall(static_cast<size_t>(perSender), name, socketPath);
}
