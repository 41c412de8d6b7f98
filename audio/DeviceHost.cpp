/*
 * Starts what clocks the blocks: the given software clock, or else the default JUCE device,
 * falling back to a new software clock when no device opens. close() detaches the callback and
 * stops whichever clock runs, and status() describes the running device first, then the software
 * clock.
 */
#include "audio/DeviceHost.h"

#include <QDebug>

#include <cmath>

DeviceHost::~DeviceHost() {
    close();
}

bool DeviceHost::open(juce::AudioIODeviceCallback* callback, std::unique_ptr<VirtualAudioDevice> clock) {
    // A given clock skips the sound device entirely, and open() returns false.
    if (clock == nullptr) {
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = {};
        setup.inputDeviceName = {};
        setup.sampleRate = 48000.0;
        setup.bufferSize = 512;
        setup.inputChannels = juce::BigInteger();
        setup.useDefaultInputChannels = true;
        setup.outputChannels = juce::BigInteger(2);
        setup.useDefaultOutputChannels = true;
        // Asks for 0 inputs and 2 outputs with no saved state, with `setup` as the preferred
        // setup, and picks the default device if that fails.
        const juce::String error = _deviceManager.initialise(0, 2, nullptr, true, {}, &setup);
        // JUCE reports success without opening anything on a machine with no
        // usable device: only an open device counts.
        if (error.isEmpty() && _deviceManager.getCurrentAudioDevice() != nullptr) {
            // Recorded so that close() and status() know a sound device is in use.
            _deviceCallback = callback;
            _deviceManager.addAudioCallback(callback);
            const juce::AudioDeviceManager::AudioDeviceSetup running = _deviceManager.getAudioDeviceSetup();
            qInfo() << "Added audio callback: out dev" << running.outputDeviceName.toRawUTF8() << ",\n in dev"
                    << running.inputDeviceName.toRawUTF8() << ",\n sample rate" << running.sampleRate
                    << ",\n buffer size" << running.bufferSize << ",\n in ch" << running.inputChannels.toInteger()
                    << ",\n out ch" << running.outputChannels.toInteger() << "\n use default input"
                    << running.useDefaultInputChannels << "\n use default output" << running.useDefaultOutputChannels;
            return true;
        }
        qCritical() << "Cannot init audio" << error.toRawUTF8();
        // Continues on the same path as a given clock, so the callback always gets a clock, but
        // open() still returns false.
        clock = std::make_unique<VirtualAudioDevice>();
    }
    _virtualDevice = std::move(clock);
    _virtualDevice->start(callback);
    return false;
}

void DeviceHost::close() {
    if (_deviceCallback != nullptr) {
        _deviceManager.removeAudioCallback(_deviceCallback);
        _deviceManager.closeAudioDevice();
        // Cleared so that a second close() skips the device and status() stops reporting it.
        _deviceCallback = nullptr;
    }
    if (_virtualDevice != nullptr) {
        // The software clock is stopped but kept, so status() still describes it after close().
        _virtualDevice->stop();
    }
}

DeviceHost::Status DeviceHost::status() {
    const auto rate = [](double hz) {
        // Zero decimals for whole kHz and one otherwise: 48000 gives "48 kHz", while 44100 gives
        // "44.1 kHz" because 44100 differs from floor(44.1) * 1000 = 44000.
        return juce::String(hz / 1000.0, hz == std::floor(hz / 1000.0) * 1000.0 ? 0 : 1).toStdString() + " kHz";
    };
    if (_deviceCallback != nullptr) {
        if (juce::AudioIODevice* device = _deviceManager.getCurrentAudioDevice()) {
            return {(device->getTypeName() + ": " + device->getName()).toStdString() + ", " +
                        rate(device->getCurrentSampleRate()),
                    device->getXRunCount()};
        }
    }
    if (_virtualDevice != nullptr) {
        return {"software clock " + rate(_virtualDevice->getCurrentSampleRate()), _virtualDevice->getXRunCount()};
    }
    // With no clock at all, the result has an empty name and lateBlocks of -1 from the struct's
    // defaults.
    return {};
}
