#pragma once

#include "audio/JuceMessageThread.h"
#include "audio/VirtualAudioDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <string>

// Owns what clocks the blocks: the sound device (through JUCE's device
// manager) or, when none opens, the software clock. GUI thread only: JUCE's
// message thread is the thread that makes the host.
class DeviceHost {
public:
    DeviceHost() = default;
    // Closes whatever runs.
    ~DeviceHost();
    DeviceHost(const DeviceHost&) = delete;
    DeviceHost& operator=(const DeviceHost&) = delete;

    // Runs `callback` on `clock` when one is given; otherwise on the default
    // sound device (48 kHz, 512 samples, 2 outputs), or on a software clock of
    // the host's own when no device opens (logged). Either way the callback's
    // audioDeviceAboutToStart runs before the first block. True when a sound
    // device runs the blocks.
    bool open(juce::AudioIODeviceCallback* callback, std::unique_ptr<VirtualAudioDevice> clock);
    // Stops the blocks: once it returns, no block runs and none will. Safe to
    // call more than once.
    void close();

    struct Status {
        std::string clock;   // "JACK: <device>, 48 kHz", or "software clock 48 kHz"
        int lateBlocks = -1; // overruns (late blocks) since it started; -1 where the device does not count them
    };
    // What clocks the blocks now.
    Status status();

private:
    // Made before the device manager and gone after it (see JuceMessageThread).
    JuceMessageThread _messageThread;
    juce::AudioDeviceManager _deviceManager;
    std::unique_ptr<VirtualAudioDevice> _virtualDevice;
    juce::AudioIODeviceCallback* _deviceCallback = nullptr; // not owned: the sound device's callback, while open
};
