#include "audio/AudioController.h"

#include "core/EngineLimits.h"
#include "ndi/NDIRuntime.h"
#include "persistence/ChannelMappingStorage.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

const std::string kMonitor = "Monitor";

bool initialiseNdi() {
    NDIRuntime::active().calls().initialize();
    return true;
}

} // namespace

AudioController::AudioController(Listener* listener) : AudioController(listener, nullptr) {}

AudioController::AudioController(Listener* listener, std::unique_ptr<VirtualAudioDevice> clock)
    : _listener(listener), _ndiInitialised(initialiseNdi()),
      _ndiRx(&_tables.ndiRecvDataList, &_tables.sourceFrames, &_tables.sourceConnectionCounts,
             &_tables.sourceAudioReady, &_tables.captureTasks, &_finder, this, &_tables.mutex),
      _ndiTx(&_tables.senders, &_tables.sourceFrames, &_tables.sourceAudioReady, &_tables.senderChannelMappings),
      _videoPassthrough(&_tables.senders, &_tables.senderVideoSources, &_tables.sourceFrames, &_tables.ndiRecvDataList,
                        &_ndiRx, &_tables.mutex) {
    _finder.setRunning(true);
    // Event application adds sources and connections without allocating: no
    // table grows there. Connections may also name sources not (yet) seen, one
    // per sender channel at most.
    constexpr size_t kSources = EngineLimits::kMaxSources;
    _tables.ndiRecvDataList.reserve(kSources);
    _tables.sourceFrames.reserve(kSources);
    _tables.sourceAudioReady.reserve(kSources);
    _tables.sourceIndex.reserve(kSources);
    _tables.sourceConnectionCounts.reserve(kSources + EngineLimits::kMaxSenders * EngineLimits::kMaxSenderChannels);
    _tables.captureTasks.reserve(kSources / NDIRx::kSlotsPerTask + 1);
    _tables.spareCaptureTasks.reserve(SourceTracker::kSpareCaptureTasks);
    while (_tables.spareCaptureTasks.size() < SourceTracker::kSpareCaptureTasks) {
        _tables.spareCaptureTasks.push_back(NDIRx::newCaptureTask());
    }
    _device.open(this, std::move(clock));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    qDebug() << "NDI source finder started";
}

AudioController::~AudioController() {
    {
        std::lock_guard lock(_threadsMutex);
        _closing = true;
    }
    _threadsWake.notify_all();
    if (_gateThread.joinable()) {
        _gateThread.join();
    }
    _autosaver.stop();

    // The device stops before the routing is written, and what the page
    // queued after the last block (a link made just before a signal) is
    // applied here, with no audio thread left: the file holds what the page showed.
    _device.close();
    _videoPassthrough.waitForVideoTask();
    // Source bursts are spread over blocks; here every event that can be applied is.
    while (_model.processEvents(RoutingModel::LoadPause::Skip) > 0) {
    }
    // What the last blocks handed off is dropped, except their outputs, which close.
    _worker.stop();
    saveChannelMappings(defaultChannelMappingsPath());
    _finder.setRunning(false);
    qInfo() << "NDI source finder stopped";

    _ndiRx.waitForCaptures();
    if (_processingStarted) {
        _ndiRx.update();
        _ndiRx.stop();
        _ndiRx.waitForProbeTask();
        _ndiTx.process();
        if (_videoEnabled) {
            _videoPassthrough.update();
        }
    }
    _ndiRx.stop();
    _ndiRx.waitForProbeTask();
    _videoPassthrough.waitForVideoTask();
    _ndiRx.waitForCaptures();
    clearReadyFlags();

    // Pictures go back to their frame-syncs, then every NDI sender closes
    // (queued ones too), before the frame-syncs, receivers and NDI itself go.
    _videoPassthrough.releaseAllVideo();
    {
        std::lock_guard events(_events.mutex());
        _events.dropApplied();
        _events.events().clear();
    }
    _tables.senders.clear();
    _tables.senderChannelMappings.clear();
    _tables.senderVideoSources.clear();
    _tables.sourceFrames.clear();
    _sources.freeReleased();
    _tables.captureTasks.clear();
    _tables.spareCaptureTasks.clear();
    _ndiRx.closeAllSlots();
    NDIRuntime::active().calls().destroy();
}

// ---- device and block ----

void AudioController::audioDeviceAboutToStart(juce::AudioIODevice* device) {
    qDebug() << "audioDeviceAboutToStart";
    const std::string path = defaultChannelMappingsPath();
    if (_deviceStarted) {
        // The start-up below reloads the default file: it must hold the live routing.
        saveChannelMappings(path);
    }
    _deviceStarted = true;
    // Every device but the software clock is a sound device, and plays "Monitor".
    _hasAudioDevice = dynamic_cast<VirtualAudioDevice*>(device) == nullptr;
    sampleRate = static_cast<int32_t>(device->getCurrentSampleRate());
    blockSize = device->getCurrentBufferSizeSamples();
    _files.setDefaultPath(path);

    bool loaded = false;
    if (channelMappingsFileExists()) {
        loaded = loadChannelMappings(path);
        if (!loaded) {
            // Rewriting the default path below must not lose a file we could not use.
            ChannelMappingStorage::moveAside(path);
        }
    }
    if (!loaded) {
        addSender("Zelka Sender 1", 4);
        addSender("Zelka Sender 2", 2);
        addSender("Zelka Sender 3", 6);
    }
    if (_hasAudioDevice) {
        addSender(kMonitor, 2);
    }
    _model.processEvents(RoutingModel::LoadPause::Sleep);

    const auto rate = static_cast<int32_t>(device->getCurrentSampleRate());
    const int32_t samples = device->getCurrentBufferSizeSamples();
    _ndiRx.setFormat(rate, samples);
    _ndiTx.sampleRate = rate;
    _ndiTx.blockSize = samples;
    _finder.setListener(this, &_tables.mutex);

    saveChannelMappings(path);
    loadChannelMappings(path);
    _model.processEvents(RoutingModel::LoadPause::Sleep);
}

void AudioController::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputChannelData,
                                                       int numOutputChannels, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&) {
    if (_processingStarted.load(std::memory_order_acquire)) {
        _ndiRx.update();
        _ndiTx.process();
        if (_videoEnabled) {
            _videoPassthrough.update();
        }
    }
    playMonitor(outputChannelData, numOutputChannels, numSamples);
    // The previous block's captures end before their ready flags are cleared
    // and before any table changes (they run unsynchronised on the tables).
    _ndiRx.waitForCaptures();
    clearReadyFlags();
    _model.processEvents(RoutingModel::LoadPause::Hold);
    _sources.releaseGoneSources();
    _ndiRx.startCaptureTasks();
}

void AudioController::playMonitor(float* const* outputs, int numOutputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) {
        return;
    }
    const Sender* monitor = _hasAudioDevice ? _ndiTx.monitor() : nullptr;
    const NDIlib_audio_frame_v2_t* frame = monitor != nullptr ? &monitor->audioFrame : nullptr;
    const int monitorChannels = frame != nullptr && frame->p_data != nullptr ? frame->no_channels : 0;
    const int copied = frame != nullptr ? std::min(numSamples, frame->no_samples) : 0;
    const int stride = frame != nullptr ? frame->channel_stride_in_bytes / static_cast<int>(sizeof(float)) : 0;
    for (int j = 0; j < numOutputs; ++j) {
        float* out = outputs[j];
        if (out == nullptr) {
            continue;
        }
        // Every output is written: what Monitor does not fill stays silent.
        std::memset(out, 0, static_cast<size_t>(numSamples) * sizeof(float));
        if (j < monitorChannels && copied > 0) {
            std::memcpy(out, frame->p_data + static_cast<ptrdiff_t>(j) * stride,
                        static_cast<size_t>(copied) * sizeof(float));
        }
    }
}

void AudioController::clearReadyFlags() {
    for (const NDIRecvData& slot : _tables.ndiRecvDataList) {
        if (slot.active) {
            const auto ready = _tables.sourceAudioReady.find(slot.sourceName);
            if (ready != _tables.sourceAudioReady.end()) {
                ready->second = false;
            }
        }
    }
}

// ---- event application (audio thread) ----

// ---- routing operations: queued for the next block ----

bool AudioController::addSender(const std::string& name, uint32_t numChannels) {
    return _requests.addSender(name, numChannels);
}

void AudioController::removeSender(const std::string& name) {
    _requests.removeSender(name);
}

void AudioController::addConnection(const std::string& sourceName, uint32_t sourceChannel,
                                    const std::string& senderName, uint32_t senderChannel) {
    _requests.addConnection(sourceName, sourceChannel, senderName, senderChannel);
}

void AudioController::removeConnection(const std::string&, uint32_t, const std::string& senderName,
                                       uint32_t senderChannel) {
    _requests.removeConnection(senderName, senderChannel);
}

void AudioController::setVideoSource(const std::string& videoSourceName, const std::string& senderName) {
    _requests.setVideoSource(videoSourceName, senderName);
}

void AudioController::clearVideoSource(const std::string& senderName) {
    _requests.clearVideoSource(senderName);
}

void AudioController::setAVDelay(const std::string& senderName, int delayMs) {
    _delays.set(senderName, delayMs);
}

std::vector<AudioController::SenderState> AudioController::routingSnapshot() const {
    return _model.routingSnapshot();
}

void AudioController::openStartGateAfter(std::chrono::milliseconds delay) {
    std::lock_guard lock(_threadsMutex);
    if (_gateThread.joinable() || _closing) {
        return;
    }
    _gateThread = std::thread([this, delay] {
        {
            std::unique_lock wait(_threadsMutex);
            if (_threadsWake.wait_for(wait, delay, [this] { return _closing; })) {
                return;
            }
        }
        _processingStarted = true;
        _delays.applyWaiting();
    });
}

bool AudioController::isVideoEnabled() {
    return _videoEnabled;
}

// ---- channel-mapping files ----

std::string AudioController::defaultChannelMappingsPath() {
    return ChannelMappingStorage::defaultChannelMappingsPath();
}

bool AudioController::channelMappingsFileExists() {
    return ChannelMappingStorage::channelMappingsFileExists();
}

std::string AudioController::currentMappingsPath() const {
    return _files.currentPath();
}

void AudioController::setCurrentMappingsPath(const std::string& path) {
    _files.setCurrentPath(path);
}

bool AudioController::loadChannelMappings(const std::string& path, std::string* error) {
    return _files.load(path, error);
}

bool AudioController::saveChannelMappings(const std::string& path, std::string* error) {
    return _files.save(path, error);
}
