// Sending audio and capturing it from a frame-sync run on the audio thread and
// its workers every block: once the stream is steady they allocate nothing,
// and a capture never waits for the receiver thread, whatever the source
// sends. Allocations are counted on the calling thread only, through a
// replaced global operator new, which also keeps the bytes in use and can
// hold a thread inside a large allocation.
#include "AudioPattern.h"
#include "FrameSync.h"
#include "Receiver.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

// An allocation of at least holdBytes on holdThread waits there until released.
std::atomic<size_t> holdBytes{0};
std::atomic<std::thread::id> holdThread{};
std::atomic<bool> holding{false};
std::atomic<bool> released{false};

void noteAllocated(void* memory) {
    const size_t now = liveBytes.fetch_add(malloc_usable_size(memory)) + malloc_usable_size(memory);
    size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}
} // namespace

void* operator new(size_t size) {
    if (counting)
        ++allocations;
    const size_t hold = holdBytes.load();
    if (hold > 0 && size >= hold && std::this_thread::get_id() == holdThread.load()) {
        holding = true;
        holding.notify_all();
        released.wait(false);
    }
    if (void* memory = std::malloc(size ? size : 1)) {
        noteAllocated(memory);
        return memory;
    }
    throw std::bad_alloc();
}
// The replacement pair takes its memory from malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    if (memory)
        liveBytes.fetch_sub(malloc_usable_size(memory));
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    operator delete(memory);
}
#pragma GCC diagnostic pop

namespace ndiruntime {
struct FrameSyncTestAccess {
    static std::mutex& handoffMutex(FrameSync& frameSync) { return frameSync._handoffMutex; }
    static uint64_t busyHandoffs(FrameSync& frameSync) { return frameSync._busyHandoffs; }
};
} // namespace ndiruntime

using namespace std::chrono_literals;
using ndiruntime::AudioDescriptor;
using ndiruntime::FrameSync;
using ndiruntime::FrameSyncTestAccess;

class RealTimeSafety : public RuntimeTestSupport::IsolatedRuntime {};

// A sender of this process and a frame-sync on a receiver that has connected to it.
struct Stream {
    explicit Stream(const std::string& stream) {
        NDIlib_send_create_t settings{stream.c_str(), nullptr, true, false};
        sender = NDIlib_send_create_v2(&settings, nullptr);
        const std::string name = RuntimeTestSupport::hostName() + " (" + stream + ")";
        NDIlib_recv_create_v3_t receiverSettings{{name.c_str(), nullptr},
                                                 NDIlib_recv_color_format_compressed_v5,
                                                 NDIlib_recv_bandwidth_highest,
                                                 true,
                                                 nullptr};
        receiver = NDIlib_recv_create_v4(&receiverSettings, nullptr);
        NDIlib_audio_frame_v2_t status{};
        connected =
            NDIlib_recv_capture_v2(receiver, nullptr, &status, nullptr, 5000) == NDIlib_frame_type_status_change;
        frameSync = NDIlib_framesync_create(receiver);
    }
    ~Stream() {
        NDIlib_framesync_destroy(frameSync);
        NDIlib_recv_destroy(receiver);
        NDIlib_send_destroy(sender);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    NDIlib_send_instance_t sender = nullptr;
    NDIlib_recv_instance_t receiver = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;
    bool connected = false;
};

TEST_F(RealTimeSafety, steadySendingAndFrameSyncCaptureAllocateNothing) {
    const Stream stream("Steady");
    ASSERT_TRUE(stream.connected);
    NDIlib_send_instance_t sender = stream.sender;
    NDIlib_framesync_instance_t frameSync = stream.frameSync;

    std::vector<float> samples(8 * 512, 0.5f);
    NDIlib_audio_frame_v2_t frame{48000, 8, 512, NDIlib_send_timecode_synthesize, samples.data(), 512 * 4, nullptr, 0};
    size_t heard = 0;
    auto block = [&] {
        NDIlib_send_send_audio_v2(sender, &frame);
        std::this_thread::sleep_for(2ms);
        NDIlib_audio_frame_v2_t captured{};
        NDIlib_framesync_capture_audio(frameSync, &captured, 48000, 0, 512);
        heard += captured.p_data && captured.p_data[511] == 0.5f;
        NDIlib_framesync_free_audio(frameSync, &captured);
    };
    for (int warmUp = 0; warmUp < 50; ++warmUp)
        block();
    counting = true;
    for (int steady = 0; steady < 200; ++steady)
        block();
    counting = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(heard, 100u);
}

// Frames longer than the cap never reach the frame-sync: they are refused
// with one log line however many come, and the stream goes on around them.
TEST_F(RealTimeSafety, framesLongerThanTheCapAreRefusedWithOneLogLine) {
    const Stream stream("Long Frames");
    ASSERT_TRUE(stream.connected);
    NDIlib_send_instance_t sender = stream.sender;
    NDIlib_framesync_instance_t frameSync = stream.frameSync;

    std::vector<float> normal(2 * 512, 0.5f);
    std::vector<float> tooLong(2 * 4801, 0.9f); // 100 ms and a sample at 48 kHz
    NDIlib_audio_frame_v2_t normalFrame{48000,         2,       512,     NDIlib_send_timecode_synthesize,
                                        normal.data(), 512 * 4, nullptr, 0};
    NDIlib_audio_frame_v2_t longFrame{48000,          2,        4801,    NDIlib_send_timecode_synthesize,
                                      tooLong.data(), 4801 * 4, nullptr, 0};
    size_t heard = 0;
    size_t longHeard = 0;
    auto block = [&](bool sendLong) {
        NDIlib_send_send_audio_v2(sender, sendLong ? &longFrame : &normalFrame);
        std::this_thread::sleep_for(2ms);
        NDIlib_audio_frame_v2_t captured{};
        NDIlib_framesync_capture_audio(frameSync, &captured, 48000, 0, 512);
        heard += captured.p_data && captured.p_data[511] == 0.5f;
        if (captured.p_data)
            longHeard += std::count(captured.p_data, captured.p_data + 2 * 512, 0.9f);
        NDIlib_framesync_free_audio(frameSync, &captured);
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i)
        block(i % 50 == 25);
    // The receiver thread logs before it reads the next frame; the normal
    // frames after the last long one show it has.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(heard, 150u);
    EXPECT_EQ(longHeard, 0u);
    size_t lines = 0;
    for (size_t at = log.find("refused,"); at != std::string::npos; at = log.find("refused,", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("4801 samples at 48000 Hz"), std::string::npos) << log;
}

// A frame-sync fed by the test, which plays the receiver thread.
class FrameSyncFeed : public RealTimeSafety {
protected:
    void SetUp() override {
        RealTimeSafety::SetUp();
        NDIlib_recv_create_v3_t settings{{"NOWHERE (Fed)", nullptr},
                                         NDIlib_recv_color_format_compressed_v5,
                                         NDIlib_recv_bandwidth_highest,
                                         true,
                                         nullptr};
        receiver = ndiruntime::Receiver::create(settings, nullptr);
        ASSERT_NE(receiver, nullptr);
        frameSync = std::make_unique<FrameSync>(*receiver);
    }
    void TearDown() override {
        frameSync.reset();
        receiver.reset();
        RealTimeSafety::TearDown();
    }

    // The receiver thread's part: one frame of the pattern, or of zeros.
    void push(int rate, int channels, int samples, bool pattern = true) {
        frame.assign(static_cast<size_t>(channels) * static_cast<size_t>(samples), 0.0f);
        if (pattern)
            AudioPattern::fill(frame.data(), channels, samples, sent);
        sent += samples;
        frameSync->pushAudio(AudioDescriptor{rate, channels, samples, 0, 0, 0},
                             reinterpret_cast<const uint8_t*>(frame.data()));
    }
    // The capturing side's part: one block of 512 samples at 48 kHz; its
    // channel count, and whether the first channel carries the pattern.
    struct Block {
        int channels = 0;
        bool sound = false;
    };
    Block capture() {
        NDIlib_audio_frame_v2_t captured{};
        frameSync->captureAudio(captured, 48000, 0, 512);
        Block block{captured.no_channels, captured.p_data && AudioPattern::positionOf(captured.p_data[511], 0) >= 0};
        frameSync->freeAudio(captured);
        return block;
    }

    std::unique_ptr<ndiruntime::Receiver> receiver;
    std::unique_ptr<FrameSync> frameSync;
    std::vector<float> frame;
    int64_t sent = 0;
};

// While the receiver thread is held inside the allocation of a new ring (a
// source that went from 2 to 64 channels), captures go on with what the ring
// holds; the new channels play once the ring is in.
TEST_F(FrameSyncFeed, captureNeverWaitsForTheReceiverThreadBuildingARing) {
    bool heard = false;
    for (int i = 0; i < 10 && !heard; ++i) {
        push(48000, 2, 512);
        heard = capture().sound;
    }
    ASSERT_TRUE(heard);
    push(48000, 2, 512);

    holdBytes = size_t{4} << 20; // the ring of 64 channels; a frame of them is smaller
    released = false;
    holding = false;
    std::thread receiverThread([&] {
        holdThread = std::this_thread::get_id();
        push(48000, 64, 4800);
    });
    holding.wait(false);
    auto during = std::async(std::launch::async, [&] { return capture(); });
    const bool returned = during.wait_for(10s) == std::future_status::ready;
    released = true;
    released.notify_all();
    receiverThread.join();
    holdBytes = 0;
    ASSERT_TRUE(returned) << "the capture waited for the receiver thread";
    EXPECT_EQ(during.get().channels, 2);

    bool wide = false;
    for (int i = 0; i < 10 && !wide; ++i) {
        push(48000, 64, 4800);
        wide = capture().channels == 64;
    }
    EXPECT_TRUE(wide);
}

// The lock under which frames are handed over is held by either side only to
// move them; a capture that finds it taken plays what its ring holds and
// takes the frames next time.
TEST_F(FrameSyncFeed, captureThatFindsTheHandoverBusyPlaysItsRing) {
    for (int i = 0; i < 4; ++i)
        push(48000, 2, 512);
    capture();
    push(48000, 2, 512);
    Block during;
    {
        std::lock_guard busy(FrameSyncTestAccess::handoffMutex(*frameSync));
        auto capturing = std::async(std::launch::async, [&] { return capture(); });
        ASSERT_EQ(capturing.wait_for(10s), std::future_status::ready) << "the capture waited for the lock";
        during = capturing.get();
    }
    EXPECT_EQ(during.channels, 2);
    EXPECT_TRUE(during.sound);
    EXPECT_EQ(FrameSyncTestAccess::busyHandoffs(*frameSync), 1u);
    EXPECT_TRUE(capture().sound);
}

// A source at the limits: frames of 64 channels and 192000 samples (refused:
// a second at 192 kHz) between frames of 100 ms whose channel count changes
// every frame. The capturing side allocates nothing once both counts were
// seen, and the memory in use stays within a few rings of 100 ms frames (one
// ring for the 192000-sample frames would take over 400 MB).
TEST_F(FrameSyncFeed, channelCountChangingEveryFrameOfTheLargestSizeKeepsCaptureAndMemoryBounded) {
    const std::vector<float> largest(size_t{64} * 192000, 0.25f);
    const size_t baseline = liveBytes.load();
    peakBytes = baseline;
    size_t captureAllocations = 0;
    int widest = 0;
    for (int i = 0; i < 24; ++i) {
        frameSync->pushAudio(AudioDescriptor{192000, 64, 192000, 0, 0, 0},
                             reinterpret_cast<const uint8_t*>(largest.data()));
        push(48000, i % 2 ? 63 : 64, 4800, false);
        counting = i >= 4;
        allocations = 0;
        const Block block = capture();
        counting = false;
        captureAllocations += i >= 4 ? allocations : 0;
        widest = std::max(widest, block.channels);
    }
    EXPECT_EQ(captureAllocations, 0u);
    EXPECT_EQ(widest, 64);
    EXPECT_LT(peakBytes.load() - baseline, size_t{128} << 20);
}
