#include "audio/VirtualAudioDevice.h"

#include <QDebug>

#include <cstdio>

VirtualAudioDevice::VirtualAudioDevice()
    : juce::Thread("Virtual Audio Device"), juce::AudioIODevice("Virtual Audio Device", "Virtual Audio Device") {}

VirtualAudioDevice::~VirtualAudioDevice() {
    stop();
}

void VirtualAudioDevice::start(juce::AudioIODeviceCallback* callback) {
    _callback = callback;
    if (_callback != nullptr) {
        _callback->audioDeviceAboutToStart(this);
    }
    juce::Thread::RealtimeOptions realtime;
    realtime.priority = 8;
    if (!startRealtimeThread(realtime)) {
        qInfo() << "The software clock runs at normal priority: real-time scheduling is not allowed here";
        startThread(juce::Thread::Priority::highest);
    }
}

void VirtualAudioDevice::stop() {
    signalThreadShouldExit();
    {
        // Taking the mutex orders the flag before the wake-up: the sleep cannot miss it.
        std::lock_guard lock(_sleepMutex);
    }
    _wake.notify_all();
    waitForThreadToExit(-1);
}

std::chrono::steady_clock::time_point VirtualAudioDevice::deadlineAfter(std::chrono::steady_clock::time_point anchor,
                                                                        int64_t blocks) {
    // blocks x 512 / 48000 s in whole nanoseconds, without accumulating rounding.
    return anchor + std::chrono::nanoseconds(blocks * int64_t{1'000'000'000} * kBufferSize / kSampleRate);
}

void VirtualAudioDevice::run() {
    using Clock = std::chrono::steady_clock;
    auto anchor = Clock::now();
    int64_t blocks = 0;
    const juce::AudioIODeviceCallbackContext context{};
    while (!threadShouldExit()) {
        const auto t0 = Clock::now();
        const auto deadline = deadlineAfter(anchor, blocks + 1);
        if (_callback != nullptr) {
            _callback->audioDeviceIOCallbackWithContext(nullptr, 0, nullptr, 0, 0, context);
        }
        ++blocks;
        const auto t2 = Clock::now();
        if (deadline < t2) {
            // Duration, lateness and end (on the steady clock) in ns, so that a
            // late block can be set beside what else the machine did then.
            std::fprintf(stderr, "callbacks taking too long!\n%lld\n%lld\n%lld\n",
                         static_cast<long long>((t2 - t0).count()), static_cast<long long>((t2 - deadline).count()),
                         static_cast<long long>(t2.time_since_epoch().count()));
            if (t2 - deadline > period()) {
                _lateBlocks.fetch_add(1, std::memory_order_relaxed);
            }
            if (t2 - deadline > kCatchUpBlocks * period()) {
                // Too late to be made up without a long burst: the schedule restarts now.
                anchor = t2;
                blocks = 0;
                continue;
            }
        }
        std::unique_lock lock(_sleepMutex);
        _wake.wait_until(lock, deadline, [this] { return threadShouldExit(); });
    }
}
