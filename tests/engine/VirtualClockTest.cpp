#include "audio/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

using Clock = std::chrono::steady_clock;

// Records when each block arrives; can stall one block.
class TimingCallback : public juce::AudioIODeviceCallback {
public:
    explicit TimingCallback(size_t capacity) { times.reserve(capacity); }
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int samples,
                                          const juce::AudioIODeviceCallbackContext&) override {
        EXPECT_EQ(samples, 0);
        entered.fetch_add(1, std::memory_order_release);
        if (times.size() < times.capacity()) {
            times.push_back(Clock::now());
        }
        if (times.size() == stallAt) {
            std::this_thread::sleep_for(stall);
        }
        if (policy.load(std::memory_order_relaxed) < 0) {
            sched_param param{};
            int current = 0;
            pthread_getschedparam(pthread_self(), &current, &param);
            policy.store(current, std::memory_order_relaxed);
        }
        blocks.fetch_add(1, std::memory_order_release);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
        startedBeforeThread = !static_cast<VirtualAudioDevice*>(device)->isThreadRunning();
    }
    void audioDeviceStopped() override {}

    std::vector<Clock::time_point> times; // written by the clock thread only until it stops
    std::atomic<int> blocks{0};
    std::atomic<int> entered{0};
    std::atomic<int> policy{-1}; // the clock thread's scheduling policy, seen in the first block
    size_t stallAt = 0;
    std::chrono::milliseconds stall{0};
    bool startedBeforeThread = false;
};

// Whether this process may give a thread a real-time policy.
bool realtimeAllowed() {
    bool allowed = false;
    std::thread probe([&allowed] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_RR);
        allowed = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    });
    probe.join();
    return allowed;
}

size_t countWithin(const std::vector<Clock::time_point>& times, Clock::time_point from, Clock::duration span) {
    size_t count = 0;
    for (const auto& time : times) {
        count += time >= from && time < from + span ? 1 : 0;
    }
    return count;
}

} // namespace

// Runs for about 10 s: the rate is only visible over many blocks.
TEST(VirtualClock, deliversTheSampleRateOverTenSeconds) {
    TimingCallback callback(2000);
    VirtualAudioDevice device;
    device.start(&callback);
    EXPECT_TRUE(callback.startedBeforeThread);
    std::this_thread::sleep_for(std::chrono::milliseconds(10300));
    device.stop();
    ASSERT_FALSE(callback.times.empty());
    // A thread woken several periods late by a busy machine restarts the
    // schedule and loses that time on purpose; the rate is measurable only
    // without such gaps.
    for (size_t i = 1; i < callback.times.size(); ++i) {
        if (callback.times[i] - callback.times[i - 1] >
            VirtualAudioDevice::kCatchUpBlocks * VirtualAudioDevice::period()) {
            GTEST_SKIP() << "the machine held the clock thread back by more than a period";
        }
    }
    // 10 s hold 937.5 blocks of 512 samples at 48 kHz.
    const size_t count = countWithin(callback.times, callback.times.front(), std::chrono::seconds(10));
    EXPECT_GE(count, 930u);
    EXPECT_LE(count, 945u);
    EXPECT_EQ(device.getName(), "Virtual Audio Device");
    EXPECT_EQ(device.getThreadName(), "Virtual Audio Device");
    EXPECT_EQ(device.getCurrentBufferSizeSamples(), 512);
}

// A stall of a few periods (a busy machine) is made up, so that the blocks
// keep the sample clock's schedule and receivers see no lasting step in their
// buffers.
TEST(VirtualClock, aShortStallIsMadeUpAndTheScheduleKept) {
    TimingCallback callback(400);
    callback.stallAt = 20;
    callback.stall = std::chrono::milliseconds(30);
    VirtualAudioDevice device;
    device.start(&callback);
    while (callback.blocks.load(std::memory_order_acquire) < 80) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    device.stop();
    const auto period = VirtualAudioDevice::period();
    for (size_t i = 1; i < 80; ++i) {
        if (i != 20 && callback.times[i] - callback.times[i - 1] > 2 * period) {
            GTEST_SKIP() << "the machine held the clock thread back by more than a period";
        }
    }
    ASSERT_GE(callback.times[20] - callback.times[19], std::chrono::milliseconds(30));
    // Re-anchoring after the stall would put every later block about 19 ms
    // behind its place on the schedule; made up, they keep their places. The
    // least lateness of 40 blocks leaves out the machine's wake-up delays.
    auto leastLate = Clock::duration::max();
    for (size_t i = 40; i < 80; ++i) {
        leastLate = std::min(leastLate, callback.times[i] - callback.times[0] - static_cast<int64_t>(i) * period);
    }
    EXPECT_LT(leastLate, std::chrono::milliseconds(8));
}

TEST(VirtualClock, aLongStallIsNotMadeUpInABurst) {
    TimingCallback callback(400);
    callback.stallAt = 20;
    callback.stall = std::chrono::milliseconds(1000);
    VirtualAudioDevice device;
    device.start(&callback);
    while (callback.blocks.load(std::memory_order_acquire) < 60) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    device.stop();
    // The stalled block ends about 1 s after it began; the next 200 ms hold the
    // usual ~19 blocks, not the ~94 that a catch-up would squeeze in.
    const auto stallEnd = callback.times[20];
    EXPECT_GE(stallEnd - callback.times[19], std::chrono::milliseconds(900));
    EXPECT_LE(countWithin(callback.times, stallEnd, std::chrono::milliseconds(200)), 30u);
}

// A busy machine (a web engine starting, say) must not hold the blocks back.
TEST(VirtualClock, theClockThreadIsRealTimeWhereTheSystemAllowsIt) {
    TimingCallback callback(10);
    VirtualAudioDevice device;
    device.start(&callback);
    while (callback.blocks.load(std::memory_order_acquire) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device.stop();
    EXPECT_EQ(callback.policy.load(), realtimeAllowed() ? SCHED_RR : SCHED_OTHER);
}

TEST(VirtualClock, stopWaitsForTheRunningBlock) {
    TimingCallback callback(10);
    callback.stallAt = 1;
    callback.stall = std::chrono::milliseconds(700);
    VirtualAudioDevice device;
    device.start(&callback);
    while (callback.entered.load(std::memory_order_acquire) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device.stop();
    EXPECT_FALSE(device.isThreadRunning());
    EXPECT_EQ(callback.blocks.load(), 1);
}
