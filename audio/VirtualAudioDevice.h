#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// The software clock used when no sound device opens: a thread that calls the
// block callback once per 512 samples at 48 kHz, with no buffers and 0
// samples. Block n is due at start + n x 512 / 48000 s, so the clock keeps the
// sample rate exactly on average (93.75 blocks a second). A block that ends up
// to kCatchUpBlocks periods late is made up by running the next blocks back to
// back, so that a short stall of a busy machine leaves no lasting step in the
// receivers' buffers (which they would take for clock drift and resample).
// Later than that, the receivers' buffers have overflowed anyway: the schedule
// re-anchors at the current time instead of bursting. The thread runs at
// real-time priority where the system allows it, as a sound device's thread
// does, so that a busy machine does not hold the blocks back.
class VirtualAudioDevice : public juce::Thread, public juce::AudioIODevice {
public:
    VirtualAudioDevice();
    // The thread must already be stopped (stop()).
    ~VirtualAudioDevice() override;

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {static_cast<double>(sampleRate)}; }
    juce::Array<int> getAvailableBufferSizes() override { return {bufferSize}; }
    int getDefaultBufferSize() override { return bufferSize; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    // Stores the callback, runs its audioDeviceAboutToStart on the caller's
    // thread, then starts the clock thread: real-time when allowed, else at
    // normal priority (logged).
    void start(juce::AudioIODeviceCallback* callback) override;
    // Asks the clock thread to stop and waits for it with no time limit (a
    // running block is let finish).
    void stop() override;
    bool isPlaying() override { return isThreadRunning(); }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return static_cast<double>(sampleRate); }
    int getCurrentBitDepth() override { return 16; }
    juce::BigInteger getActiveOutputChannels() const override { return juce::BigInteger(2); }
    juce::BigInteger getActiveInputChannels() const override { return juce::BigInteger(2); }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    // Blocks that ended more than a period after their deadline since the
    // clock started: what a sound device counts as its overruns. Any thread.
    int getXRunCount() const noexcept override { return _lateBlocks.load(std::memory_order_relaxed); }

    // Blocks of lateness that are made up; the receivers' buffers hold four
    // blocks above their playing level.
    static constexpr int64_t kCatchUpBlocks = 4;

    // The length of one block: 512 / 48000 s.
    static constexpr std::chrono::nanoseconds period() {
        return std::chrono::nanoseconds(int64_t{1'000'000'000} * kBufferSize / kSampleRate);
    }

    const int sampleRate = kSampleRate;
    const int bufferSize = kBufferSize;

private:
    static constexpr int kSampleRate = 48000;
    static constexpr int kBufferSize = 512;

    // The clock loop, on the device's thread.
    void run() override;
    // Deadline of block `blocks` after `anchor`, exactly on the sample grid.
    static std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point anchor,
                                                               int64_t blocks);

    juce::AudioIODeviceCallback* _callback = nullptr; // not owned; set before the thread starts
    std::mutex _sleepMutex;
    std::condition_variable _wake; // ends the sleep between blocks when the thread is asked to stop
    std::atomic<int> _lateBlocks{0};
};
