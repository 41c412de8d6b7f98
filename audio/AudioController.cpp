#include "audio/AudioController.h"

#include "core/EngineLimits.h"
#include "ndi/AVFramesContainer.h"
#include "ndi/NDIRuntime.h"
#include "persistence/ChannelMappingDocument.h"
#include "persistence/ChannelMappingStorage.h"

#include <QDebug>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <iostream>
#include <system_error>
#include <utility>

namespace {

const std::string kMonitor = "Monitor";
// Sources found or lost in a burst (hundreds at once) are applied over several
// blocks: past this share of a block, at least kSourceEventsPerBlock of them
// per block, the rest wait for the next block in order.
constexpr auto kSourceEventBudget = std::chrono::milliseconds(2);
constexpr size_t kSourceEventsPerBlock = 16;
// Busy senders whose events a block steps over; one more holds every later event.
constexpr size_t kMaxWaitingSenders = 8;
// Capture tasks kept ready for new sources: a burst's first 32 new sources
// start no thread on the audio thread, and the worker tops them up.
constexpr size_t kSpareCaptureTasks = 4;

bool isSourceEvent(const RoutingEvent& event) {
    return event.kind == RoutingEvent::SOURCE_ADDED || event.kind == RoutingEvent::SOURCE_REMOVED ||
           event.kind == RoutingEvent::SOURCE_CHANNELS_CHANGED;
}

// The one sender an event changes; null for source events and for the events
// of a load, which change every sender.
const std::string* changedSender(const RoutingEvent& event) {
    switch (event.kind) {
    case RoutingEvent::SENDER_ADDED:
    case RoutingEvent::SENDER_REMOVED:
        return &event.name;
    case RoutingEvent::CONNECTION_SET:
    case RoutingEvent::VIDEO_SOURCE_SET:
    case RoutingEvent::VIDEO_SOURCE_CLEARED:
        return &event.senderName;
    default:
        return nullptr;
    }
}

bool changesEverySender(const RoutingEvent& event) {
    return event.kind == RoutingEvent::SENDERS_CLEARED || event.kind == RoutingEvent::MAPPINGS_APPLIED;
}

bool initialiseNdi() {
    NDIRuntime::active().calls().initialize();
    return true;
}

bool feedsFromSource(const ChannelMapping& mapping) {
    return mapping.sourceChannel != ChannelMapping::kUnconnected && !mapping.sourceName.empty();
}

} // namespace

AudioController::AudioController(Listener* listener) : AudioController(listener, nullptr) {}

AudioController::AudioController(Listener* listener, std::unique_ptr<VirtualAudioDevice> clock)
    : _listener(listener), _ndiInitialised(initialiseNdi()),
      _ndiRx(&_ndiRecvDataList, &_sourceFrames, &_sourceConnectionCounts, &_sourceAudioReady, &_captureTasks, &_finder,
             this, &_tablesMutex),
      _ndiTx(&_senders, &_sourceFrames, &_sourceAudioReady, &_senderChannelMappings),
      _videoPassthrough(&_senders, &_senderVideoSources, &_sourceFrames, &_ndiRecvDataList, &_ndiRx, &_tablesMutex) {
    _finder.setRunning(true);
    // Reserved, so that taking a spare task allocates nothing below 1024 sources.
    _captureTasks.reserve(1024 / NDIRx::kSlotsPerTask);
    _spareCaptureTasks.reserve(kSpareCaptureTasks);
    _spareCaptureTasks.resize(kSpareCaptureTasks);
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
    while (processEvents(LoadPause::Skip) > 0) {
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
    _eventQueue.clear();
    _senders.clear();
    _senderChannelMappings.clear();
    _senderVideoSources.clear();
    _sourceFrames.clear();
    _captureTasks.clear();
    _spareCaptureTasks.clear();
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
    {
        std::lock_guard lock(_pathMutex);
        _currentMappingsPath = path;
        _defaultMappingsPath = path;
    }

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
    processEvents(LoadPause::Sleep);

    const auto rate = static_cast<int32_t>(device->getCurrentSampleRate());
    const int32_t samples = device->getCurrentBufferSizeSamples();
    _ndiRx.setFormat(rate, samples);
    _ndiTx.sampleRate = rate;
    _ndiTx.blockSize = samples;
    _finder.setListener(this, &_tablesMutex);

    saveChannelMappings(path);
    loadChannelMappings(path);
    processEvents(LoadPause::Sleep);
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
    processEvents();
    releaseGoneSources();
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
    for (const NDIRecvData& slot : _ndiRecvDataList) {
        if (slot.active) {
            const auto ready = _sourceAudioReady.find(slot.sourceName);
            if (ready != _sourceAudioReady.end()) {
                ready->second = false;
            }
        }
    }
}

// ---- event application (audio thread) ----

size_t AudioController::processEvents(LoadPause pause) {
    _eventsDeferred = false;
    if (pause == LoadPause::Hold && std::chrono::steady_clock::now() < _loadPauseEnd) {
        return 0;
    }
    // A block never waits for a thread that queues, looks up or saves.
    std::unique_lock events(_eventMutex, std::defer_lock);
    _eventsDeferred = !take(events, pause);
    if (_eventsDeferred || !_finder.running() || _eventQueue.empty()) {
        return 0;
    }
    _ndiRx.waitForCaptures();
    std::unique_lock tables(_tablesMutex, std::defer_lock);
    _eventsDeferred = !take(tables, pause);
    if (_eventsDeferred) {
        return 0;
    }
    const size_t count = _eventQueue.size();
    const auto budgetEnd = std::chrono::steady_clock::now() + kSourceEventBudget;
    // Senders with an event left for the next block: their later events stay
    // behind it, in order, and every other sender's go ahead. Names point into
    // the kept events, which move once, to their final place, before being noted.
    std::array<const std::string*, kMaxWaitingSenders> waiting{};
    size_t waitingCount = 0;
    // Set once an event for every sender, or one sender too many, has to wait:
    // nothing after it may overtake it.
    bool barrier = false;
    const auto isWaiting = [&](const std::string& name) {
        return std::any_of(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(waitingCount),
                           [&](const std::string* entry) { return *entry == name; });
    };
    size_t applied = 0;
    size_t kept = 0;
    size_t sourceEvents = 0;
    size_t index = 0;
    for (; index < count; ++index) {
        RoutingEvent& event = _eventQueue[index];
        if (isSourceEvent(event) && ++sourceEvents > kSourceEventsPerBlock &&
            std::chrono::steady_clock::now() > budgetEnd) {
            break;
        }
        const std::string* sender = changedSender(event);
        const bool everySender = changesEverySender(event);
        const bool mustWait = barrier || (everySender && waitingCount > 0) || (sender != nullptr && isWaiting(*sender));
        if (!mustWait && applyEvent(event, pause)) {
            ++applied;
            continue;
        }
        if (kept != index) {
            _eventQueue[kept] = std::move(event);
        }
        const RoutingEvent& stays = _eventQueue[kept++];
        if (everySender || waitingCount == waiting.size()) {
            barrier = true;
        } else if (sender != nullptr && !isWaiting(*sender)) {
            waiting[waitingCount++] = changedSender(stays);
        }
    }
    // What the source budget left over keeps its place behind the kept events.
    for (; index < count; ++index) {
        _eventQueue[kept++] = std::move(_eventQueue[index]);
    }
    _eventQueue.erase(_eventQueue.begin() + static_cast<std::ptrdiff_t>(kept), _eventQueue.end());
    if (applied > 0) {
        _ndiTx.planRouting();
    }
    return applied;
}

bool AudioController::applyEvent(RoutingEvent& event, LoadPause pause) {
    switch (event.kind) {
    case RoutingEvent::SOURCE_REMOVED:
        applySourceRemoved(event.name);
        return true;
    case RoutingEvent::SOURCE_ADDED:
        applySourceAdded(event);
        return true;
    case RoutingEvent::SENDER_REMOVED:
        return applySenderRemoved(event.name, pause);
    case RoutingEvent::SENDER_ADDED:
        return applySenderAdded(event, pause);
    case RoutingEvent::SOURCE_CHANNELS_CHANGED: {
        const auto index = _sourceIndex.find(event.name);
        if (index == _sourceIndex.end() || index->second.index < 0 ||
            static_cast<size_t>(index->second.index) >= _ndiRecvDataList.size()) {
            return true;
        }
        const auto count = static_cast<int32_t>(event.count);
        _ndiRecvDataList[static_cast<size_t>(index->second.index)].channelCount = count;
        return true;
    }
    case RoutingEvent::CONNECTION_SET: {
        const auto mappings = _senderChannelMappings.find(event.senderName);
        if (mappings == _senderChannelMappings.end() || event.senderChannel >= mappings->second.size()) {
            return true;
        }
        ChannelMapping& mapping = mappings->second[event.senderChannel];
        ChannelMapping next{event.sourceChannel, std::move(event.sourceName)};
        if (mapping != next) {
            countMapping(mapping, -1);
            mapping = std::move(next);
            countMapping(mapping, +1);
            markRoutingChanged();
        }
        return true;
    }
    case RoutingEvent::VIDEO_SOURCE_SET:
        if (event.senderName == kMonitor || event.sourceName.empty()) {
            return true;
        }
        return applyVideoSource(event.senderName, event.sourceName);
    case RoutingEvent::VIDEO_SOURCE_CLEARED:
        return applyVideoSource(event.senderName, {});
    case RoutingEvent::SENDERS_CLEARED:
        return applySendersCleared(pause);
    case RoutingEvent::MAPPINGS_APPLIED: {
        std::unique_lock waiting(_pendingDelayMutex, std::defer_lock);
        if (!take(waiting, pause)) {
            return false;
        }
        if (pause == LoadPause::Hold) {
            // The report builds messages and a delay change starts a thread: the worker's jobs.
            --_loadsQueued;
            waiting.unlock();
            _worker.ask(EngineWorker::ReportRouting);
            _worker.ask(EngineWorker::ApplyRestoredDelays);
        } else {
            const std::optional<DelayTable> delays = takePendingDelays(true);
            waiting.unlock();
            if (_listener != nullptr) {
                _listener->sendersChanged(_senderChannelMappings, _senderVideoSources);
            }
            if (delays) {
                reportDelays(startRestoredDelays(*delays));
            }
        }
        markRoutingChanged();
        return true;
    }
    default:
        return true;
    }
}

void AudioController::applySourceRemoved(const std::string& name) {
    const auto frames = _sourceFrames.find(name);
    if (frames != _sourceFrames.end()) {
        frames->second->active = false;
    }
    const auto index = _sourceIndex.find(name);
    if (index == _sourceIndex.end() || index->second.index < 0 ||
        static_cast<size_t>(index->second.index) >= _ndiRecvDataList.size()) {
        return;
    }
    NDIRecvData& slot = _ndiRecvDataList[static_cast<size_t>(index->second.index)];
    slot.channelCount = -1;
    slot.active = false;
}

void AudioController::applySourceAdded(RoutingEvent& event) {
    if (event.recvCreation == nullptr) {
        return;
    }
    RecvCreation& creation = *event.recvCreation;
    const auto index = _sourceIndex.find(creation.name);
    if (index == _sourceIndex.end()) {
        if (creation.frames == nullptr) {
            return;
        }
        // The slot of a source gone for good is taken first.
        auto slot = std::find_if(_ndiRecvDataList.begin(), _ndiRecvDataList.end(),
                                 [](const NDIRecvData& candidate) { return candidate.vacant; });
        if (slot != _ndiRecvDataList.end()) {
            *slot = creation.recvData;
        } else {
            slot = _ndiRecvDataList.insert(slot, creation.recvData);
        }
        _sourceFrames[creation.name] = std::move(creation.frames);
        _sourceAudioReady[creation.name] = creation.audioReady;
        _sourceIndex[creation.name] = SourceIndexEntry{true, slot - _ndiRecvDataList.begin()};
    } else if (index->second.index >= 0 && static_cast<size_t>(index->second.index) < _ndiRecvDataList.size()) {
        // A returning source gets a fresh receiver: the next capture opens it.
        NDIRecvData& slot = _ndiRecvDataList[static_cast<size_t>(index->second.index)];
        if (slot.receiver != nullptr || slot.frameSync != nullptr) {
            _ndiRx.resetSlot(slot);
        }
        slot.active = true;
        index->second.present = true;
        const auto frames = _sourceFrames.find(creation.name);
        if (frames != _sourceFrames.end()) {
            frames->second->active = true;
        }
    }
    _sourceConnectionCounts.try_emplace(creation.name, 0);
    growCaptureTasks();
}

void AudioController::growCaptureTasks() {
    const size_t needed = _ndiRecvDataList.size() / NDIRx::kSlotsPerTask + 1;
    if (_captureTasks.size() >= needed) {
        return;
    }
    while (_captureTasks.size() < needed && !_spareCaptureTasks.empty()) {
        _captureTasks.push_back(std::move(_spareCaptureTasks.back()));
        _spareCaptureTasks.pop_back();
    }
    // More sources at once than spares: the rest start their threads here.
    _captureTasks.resize(needed);
    _worker.ask(EngineWorker::MakeCaptureTasks);
}

void AudioController::makeSpareCaptureTasks() {
    size_t missing = 0;
    {
        std::lock_guard tables(_tablesMutex);
        missing = kSpareCaptureTasks - std::min(kSpareCaptureTasks, _spareCaptureTasks.size());
    }
    CaptureTasks made(missing);
    std::lock_guard tables(_tablesMutex);
    for (BlockTask& task : made) {
        if (_spareCaptureTasks.size() < kSpareCaptureTasks) {
            _spareCaptureTasks.push_back(std::move(task));
        }
    }
}

void AudioController::releaseGoneSources() {
    if (!_ndiRx.releaseDue()) {
        return;
    }
    std::unique_lock events(_eventMutex, std::try_to_lock);
    if (!events.owns_lock() || !_finder.running()) {
        return;
    }
    std::unique_lock tables(_tablesMutex, std::try_to_lock);
    if (!tables.owns_lock()) {
        return;
    }
    bool released = false;
    for (NDIRecvData& slot : _ndiRecvDataList) {
        if (!_ndiRx.goneLongEnough(slot)) {
            continue;
        }
        const auto index = _sourceIndex.find(slot.sourceName);
        // A source on its way back keeps its slot; one whose pictures a sender
        // shows keeps it too, as its container may hold them.
        if ((index != _sourceIndex.end() && index->second.present) || isSourceUsedForVideo(slot.sourceName)) {
            continue;
        }
        const std::string name = slot.sourceName;
        if (!_ndiRx.releaseSlot(slot)) {
            continue;
        }
        _sourceFrames.erase(name);
        _sourceAudioReady.erase(name);
        if (index != _sourceIndex.end()) {
            _sourceIndex.erase(index);
        }
        const auto connections = _sourceConnectionCounts.find(name);
        if (connections != _sourceConnectionCounts.end() && connections->second == 0) {
            _sourceConnectionCounts.erase(connections);
        }
        released = true;
    }
    if (released) {
        _ndiTx.planRouting();
    }
}

bool AudioController::applySenderAdded(RoutingEvent& event, LoadPause pause) {
    if (event.senderCreation == nullptr) {
        return true;
    }
    SenderCreation& creation = *event.senderCreation;
    const auto existing = _senders.find(creation.name);
    if (existing != _senders.end() && !senderIdle(creation.name, existing->second)) {
        return false;
    }
    if (creation.name != kMonitor && creation.sender.sendInstance == nullptr) {
        creation.sender.sendInstance = NDIRuntime::active().createSender(creation.sender.createSettings);
    }
    auto mappings = _senderChannelMappings.find(creation.name);
    if (mappings != _senderChannelMappings.end()) {
        countMappings(mappings->second, -1);
        mappings->second = std::move(creation.mappings);
    } else {
        mappings = _senderChannelMappings.emplace(creation.name, std::move(creation.mappings)).first;
    }
    countMappings(mappings->second, +1);
    if (creation.videoSource.empty()) {
        _senderVideoSources.erase(creation.name);
    } else {
        _senderVideoSources[creation.name] = creation.videoSource;
    }
    if (existing != _senders.end()) {
        // No output outlives its record.
        closeOutput(existing->second, pause);
        existing->second = std::move(creation.sender);
    } else {
        _senders.emplace(creation.name, std::move(creation.sender));
    }
    markRoutingChanged();
    return true;
}

bool AudioController::applySenderRemoved(const std::string& name, LoadPause pause) {
    const auto sender = _senders.find(name);
    if (sender != _senders.end() && !senderIdle(name, sender->second)) {
        return false;
    }
    const auto mappings = _senderChannelMappings.find(name);
    if (mappings != _senderChannelMappings.end()) {
        countMappings(mappings->second, -1);
        _senderChannelMappings.erase(mappings);
    }
    _senderVideoSources.erase(name);
    if (sender != _senders.end()) {
        closeOutput(sender->second, pause);
        _senders.erase(sender);
    }
    markRoutingChanged();
    return true;
}

bool AudioController::applySendersCleared(LoadPause pause) {
    for (const auto& [name, sender] : _senders) {
        if (!senderIdle(name, sender)) {
            return false;
        }
    }
    if (!_loadOutputsClosed) {
        for (auto& entry : _senders) {
            closeOutput(entry.second, pause);
        }
        _loadOutputsClosed = true;
        const auto end = std::chrono::steady_clock::now() + _loadPause;
        if (pause == LoadPause::Hold && _loadPause.count() > 0) {
            _loadPauseEnd = end;
            return false;
        }
        if (pause == LoadPause::Sleep) {
            std::this_thread::sleep_until(end);
        }
    }
    _loadOutputsClosed = false;
    _senders.clear();
    _senderChannelMappings.clear();
    _senderVideoSources.clear();
    for (auto& entry : _sourceConnectionCounts) {
        entry.second = 0;
    }
    markRoutingChanged();
    return true;
}

void AudioController::closeOutput(Sender& sender, LoadPause pause) {
    if (sender.sendInstance == nullptr) {
        return;
    }
    if (pause == LoadPause::Hold && _worker.retire(sender.sendInstance)) {
        sender.sendInstance = nullptr;
        return;
    }
    sender.closeOutput();
}

void AudioController::reportRouting() {
    std::lock_guard tables(_tablesMutex);
    if (_listener != nullptr) {
        _listener->sendersChanged(_senderChannelMappings, _senderVideoSources);
    }
}

bool AudioController::applyVideoSource(const std::string& senderName, const std::string& sourceName) {
    const auto sender = _senders.find(senderName);
    if (sender == _senders.end()) {
        return true;
    }
    const auto current = _senderVideoSources.find(senderName);
    const bool unchanged = current == _senderVideoSources.end() ? sourceName.empty() : current->second == sourceName;
    if (unchanged) {
        return true;
    }
    if (!_videoPassthrough.notSendingTo(senderName)) {
        return false;
    }
    // Pictures of the old source go back to its frame-sync before the ring takes new ones.
    _videoPassthrough.releaseVideo(sender->second);
    if (sourceName.empty()) {
        _senderVideoSources.erase(current);
    } else {
        _senderVideoSources[senderName] = sourceName;
    }
    markRoutingChanged();
    return true;
}

bool AudioController::senderIdle(const std::string& name, const Sender& sender) {
    return !sender.delayChangeRunning() && _videoPassthrough.notSendingTo(name);
}

void AudioController::countMapping(const ChannelMapping& mapping, int delta) {
    if (!feedsFromSource(mapping)) {
        return;
    }
    int32_t& count = _sourceConnectionCounts[mapping.sourceName];
    count = std::max(0, count + delta);
}

void AudioController::countMappings(const std::vector<ChannelMapping>& mappings, int delta) {
    for (const ChannelMapping& mapping : mappings) {
        countMapping(mapping, delta);
    }
}

// ---- routing operations (GUI thread) ----

void AudioController::queue(RoutingEvent event) {
    std::lock_guard lock(_eventMutex);
    _eventQueue.push_back(std::move(event));
}

std::optional<RoutingEvent> AudioController::makeSenderAdded(const std::string& name, uint32_t numChannels) {
    if (name.empty() || name.size() > EngineLimits::kMaxNameBytes) {
        qWarning() << "Refused a sender whose name is empty or longer than" << EngineLimits::kMaxNameBytes << "bytes";
        return std::nullopt;
    }
    if (numChannels > EngineLimits::kMaxSenderChannels) {
        qWarning() << "Refused sender" << name.c_str() << "with" << numChannels << "channels: at most"
                   << EngineLimits::kMaxSenderChannels;
        return std::nullopt;
    }
    RoutingEvent event;
    event.kind = RoutingEvent::SENDER_ADDED;
    event.name = name;
    event.senderCreation = std::make_unique<SenderCreation>();
    SenderCreation& creation = *event.senderCreation;
    creation.name = name;
    creation.videoEnabled = &_videoEnabled;
    if (!creation.prepare(static_cast<int32_t>(numChannels), sampleRate, blockSize)) {
        qWarning() << "Cannot prepare sender" << name.c_str() << "before the audio device runs";
        return std::nullopt;
    }
    return event;
}

bool AudioController::addSender(const std::string& name, uint32_t numChannels) {
    auto event = makeSenderAdded(name, numChannels);
    if (!event) {
        return false;
    }
    std::lock_guard events(_eventMutex);
    // The senders there will be once the queue is applied, this one included.
    std::set<std::string> names;
    {
        std::lock_guard tables(_tablesMutex);
        for (const auto& entry : _senders) {
            names.insert(entry.first);
        }
    }
    for (const RoutingEvent& queued : _eventQueue) {
        if (queued.kind == RoutingEvent::SENDER_ADDED) {
            names.insert(queued.name);
        } else if (queued.kind == RoutingEvent::SENDER_REMOVED) {
            names.erase(queued.name);
        } else if (queued.kind == RoutingEvent::SENDERS_CLEARED) {
            names.clear();
        }
    }
    names.insert(name);
    if (names.size() > EngineLimits::kMaxSenders) {
        qWarning() << "Refused sender" << name.c_str() << ": at most" << EngineLimits::kMaxSenders << "senders";
        return false;
    }
    _eventQueue.push_back(std::move(*event));
    return true;
}

void AudioController::removeSender(const std::string& name) {
    RoutingEvent event;
    event.kind = RoutingEvent::SENDER_REMOVED;
    event.name = name;
    queue(std::move(event));
}

void AudioController::addConnection(const std::string& sourceName, uint32_t sourceChannel,
                                    const std::string& senderName, uint32_t senderChannel) {
    if (sourceName.size() > EngineLimits::kMaxNameBytes || senderName.size() > EngineLimits::kMaxNameBytes) {
        qWarning() << "Refused a connection with a name longer than" << EngineLimits::kMaxNameBytes << "bytes";
        return;
    }
    RoutingEvent event;
    event.kind = RoutingEvent::CONNECTION_SET;
    event.sourceName = sourceName;
    event.sourceChannel = sourceChannel;
    event.senderName = senderName;
    event.senderChannel = senderChannel;
    queue(std::move(event));
}

void AudioController::removeConnection(const std::string&, uint32_t, const std::string& senderName,
                                       uint32_t senderChannel) {
    RoutingEvent event;
    event.kind = RoutingEvent::CONNECTION_SET;
    event.sourceChannel = ChannelMapping::kUnconnected;
    event.senderName = senderName;
    event.senderChannel = senderChannel;
    queue(std::move(event));
}

void AudioController::setVideoSource(const std::string& videoSourceName, const std::string& senderName) {
    if (videoSourceName.size() > EngineLimits::kMaxNameBytes) {
        qWarning() << "Refused a video source whose name is longer than" << EngineLimits::kMaxNameBytes << "bytes";
        return;
    }
    RoutingEvent event;
    event.kind = RoutingEvent::VIDEO_SOURCE_SET;
    event.sourceName = videoSourceName;
    event.senderName = senderName;
    queue(std::move(event));
}

void AudioController::clearVideoSource(const std::string& senderName) {
    RoutingEvent event;
    event.kind = RoutingEvent::VIDEO_SOURCE_CLEARED;
    event.senderName = senderName;
    queue(std::move(event));
}

void AudioController::setAVDelay(const std::string& senderName, int delayMs) {
    if (delayMs < -EngineLimits::kMaxDelayMs || delayMs > EngineLimits::kMaxDelayMs) {
        qWarning() << "Refused A/V delay" << delayMs << "ms for" << senderName.c_str() << ": at most"
                   << EngineLimits::kMaxDelayMs << "ms either way";
        return;
    }
    std::lock_guard tables(_tablesMutex);
    const auto sender = _senders.find(senderName);
    if (sender != _senders.end()) {
        startDelayChange(sender->second, delayMs);
    }
}

void AudioController::startDelayChange(Sender& sender, int delayMs) {
    sender.delayMs = delayMs;
    markRoutingChanged();
    std::future<void> previous = std::move(sender.delayTask);
    try {
        sender.delayTask =
            std::async(std::launch::async, [target = &sender, previous = std::move(previous), delayMs]() mutable {
                if (previous.valid()) {
                    previous.wait();
                }
                VideoPassthrough::setDelay(*target, delayMs);
            });
    } catch (const std::system_error& error) {
        qCritical() << "Cannot start the delay change of" << sender.name.c_str() << ":" << error.what();
    }
}

std::optional<AudioController::DelayTable> AudioController::takePendingDelays(bool loadApplied) {
    if (loadApplied) {
        --_loadsQueued;
    }
    std::optional<DelayTable> task;
    if (_loadsQueued == 0 && _processingStarted) {
        task.swap(pendingDelayTask);
    }
    return task;
}

std::vector<std::pair<std::string, int>> AudioController::startRestoredDelays(const DelayTable& delays) {
    std::vector<std::pair<std::string, int>> started;
    for (const auto& [name, delayMs] : delays) {
        const auto sender = _senders.find(name);
        if (sender != _senders.end()) {
            startDelayChange(sender->second, delayMs);
            started.emplace_back(name, delayMs);
        }
    }
    return started;
}

void AudioController::reportDelays(const std::vector<std::pair<std::string, int>>& delays) {
    if (_listener != nullptr) {
        for (const auto& [name, delayMs] : delays) {
            _listener->senderDelayChanged(name, delayMs);
        }
    }
}

void AudioController::runPendingDelayTask() {
    std::vector<std::pair<std::string, int>> started;
    {
        // The tables are locked before the waiting delays are taken, so that
        // a save sees each delay either waiting or applied.
        std::lock_guard tables(_tablesMutex);
        std::optional<DelayTable> task;
        {
            std::lock_guard lock(_pendingDelayMutex);
            task = takePendingDelays(false);
        }
        if (task) {
            started = startRestoredDelays(*task);
        }
    }
    reportDelays(started);
}

bool AudioController::take(std::unique_lock<std::mutex>& lock, LoadPause pause) {
    if (pause == LoadPause::Hold) {
        return lock.try_lock();
    }
    lock.lock();
    return true;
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
        runPendingDelayTask();
    });
}

// ---- listeners of the NDI engines ----

bool AudioController::isVideoEnabled() {
    return _videoEnabled;
}

bool AudioController::isSourceUsedForVideo(std::string sourceName) {
    return std::any_of(_senderVideoSources.begin(), _senderVideoSources.end(),
                       [&sourceName](const auto& entry) { return entry.second == sourceName; });
}

void AudioController::channelCountChanged(const std::string& name, int32_t count) {
    bool listed = false;
    {
        std::lock_guard tables(_tablesMutex);
        const auto index = _sourceIndex.find(name);
        listed = index != _sourceIndex.end() && index->second.present;
    }
    // A gone source was reported gone; a late probe of it reports nothing more.
    if (listed && _listener != nullptr) {
        _listener->sourceChannelsChanged(name, count);
    }
    RoutingEvent event;
    event.kind = RoutingEvent::SOURCE_CHANNELS_CHANGED;
    event.name = name;
    event.count = static_cast<uint32_t>(count);
    queue(std::move(event));
}

const SenderChannelMappings& AudioController::channelMappings() {
    return _senderChannelMappings;
}

void AudioController::sourcesChanged(const std::set<std::string>& sources) {
    std::vector<RoutingEvent> events;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, int>> added;
    {
        std::lock_guard tables(_tablesMutex);
        events.reserve(_ndiRecvDataList.size() + sources.size());
        for (auto& [name, entry] : _sourceIndex) {
            // A source already gone was reported then.
            if (entry.present && !sources.contains(name)) {
                std::cerr << "SOURCE_REMOVED: " << name << std::endl;
                removed.push_back(name);
                RoutingEvent event;
                event.kind = RoutingEvent::SOURCE_REMOVED;
                event.name = name;
                events.push_back(std::move(event));
                entry.present = false;
            }
        }
        for (const std::string& name : sources) {
            const auto index = _sourceIndex.find(name);
            if (index != _sourceIndex.end() && index->second.present) {
                continue;
            }
            RoutingEvent event;
            event.kind = RoutingEvent::SOURCE_ADDED;
            event.name = name;
            event.recvCreation = std::make_unique<RecvCreation>();
            RecvCreation& creation = *event.recvCreation;
            creation.name = name;
            creation.videoEnabled = &_videoEnabled;
            int count = -1;
            if (index != _sourceIndex.end()) {
                qDebug() << "idx: " << index->second.index << "_ndiRecvDataList size: " << _ndiRecvDataList.size();
                index->second.present = true;
                creation.reuse = true;
                if (index->second.index >= 0 && static_cast<size_t>(index->second.index) < _ndiRecvDataList.size()) {
                    count = _ndiRecvDataList[static_cast<size_t>(index->second.index)].channelCount;
                }
            } else {
                creation.recvData = NDIRecvData(name);
                if (_videoEnabled) {
                    creation.frames = std::make_unique<AVFramesContainer>();
                } else {
                    creation.frames = std::make_unique<FramesContainer>();
                }
                creation.frames->audioFrame.no_channels = 0;
            }
            if (count != 0) {
                added.emplace_back(name, count);
            }
            events.push_back(std::move(event));
        }
    }
    if (_listener != nullptr) {
        for (const std::string& name : removed) {
            _listener->sourceRemoved(name);
        }
        for (const auto& [name, count] : added) {
            _listener->sourceAdded(name, count);
        }
    }
    {
        std::lock_guard lock(_eventMutex);
        for (RoutingEvent& event : events) {
            _eventQueue.push_back(std::move(event));
        }
    }
    _ndiRx.requestWaitForCaptures();
}

// ---- channel-mapping files ----

std::string AudioController::defaultChannelMappingsPath() {
    return ChannelMappingStorage::defaultChannelMappingsPath();
}

bool AudioController::channelMappingsFileExists() {
    return ChannelMappingStorage::channelMappingsFileExists();
}

std::string AudioController::currentMappingsPath() const {
    std::lock_guard lock(_pathMutex);
    return _currentMappingsPath;
}

void AudioController::setCurrentMappingsPath(const std::string& path) {
    std::lock_guard lock(_pathMutex);
    _currentMappingsPath = path;
}

bool AudioController::loadChannelMappings(const std::string& path, std::string* error) {
    const auto refuse = [&](const std::string& reason) {
        qWarning() << "Cannot load channel mappings from" << path.c_str() << ":" << reason.c_str();
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    const ChannelMappingStorage::ReadResult read = ChannelMappingStorage::read(path);
    switch (read.status) {
    case ChannelMappingStorage::ReadResult::Status::DirectoryFailed:
        // The storage has logged which folder failed.
        if (error != nullptr) {
            *error = "its folder cannot be used";
        }
        return false;
    case ChannelMappingStorage::ReadResult::Status::Missing:
        qWarning() << "Cannot load channel mappings: no file at" << path.c_str();
        if (error != nullptr) {
            *error = "there is no such file";
        }
        return false;
    case ChannelMappingStorage::ReadResult::Status::Unreadable:
        return refuse(read.error);
    case ChannelMappingStorage::ReadResult::Status::Read:
        break;
    }
    const ChannelMappingDocument::ParseResult parsed = ChannelMappingDocument::parse(read.text);
    if (!parsed.ok()) {
        return refuse(parsed.error);
    }
    if (!queueDocument(parsed.document)) {
        return refuse("a sender was refused");
    }
    qInfo() << "Loaded channel mappings from" << path.c_str();
    return true;
}

bool AudioController::queueDocument(const ChannelMappingDocument& document) {
    std::vector<RoutingEvent> batch;
    batch.reserve(document.senders.size() + 2);
    RoutingEvent clear;
    clear.kind = RoutingEvent::SENDERS_CLEARED;
    batch.push_back(std::move(clear));
    for (const ChannelMappingDocument::SenderEntry& entry : document.senders) {
        std::optional<RoutingEvent> added = makeSenderAdded(entry.name, static_cast<uint32_t>(entry.mappings.size()));
        if (!added) {
            return false;
        }
        added->senderCreation->mappings = entry.mappings;
        added->senderCreation->videoSource = entry.videoSource;
        batch.push_back(std::move(*added));
    }
    RoutingEvent applied;
    applied.kind = RoutingEvent::MAPPINGS_APPLIED;
    batch.push_back(std::move(applied));

    DelayTable delays;
    for (const ChannelMappingDocument::DelayEntry& delay : document.delays) {
        if (delay.delayMs != 0) {
            delays[delay.senderName] = delay.delayMs;
        }
    }
    {
        std::lock_guard lock(_pendingDelayMutex);
        if (!delays.empty()) {
            pendingDelayTask = std::move(delays);
        }
        ++_loadsQueued;
    }
    std::lock_guard lock(_eventMutex);
    for (RoutingEvent& event : batch) {
        _eventQueue.push_back(std::move(event));
    }
    return true;
}

std::vector<AudioController::SenderState> AudioController::routingSnapshot() const {
    std::vector<SenderState> states;
    std::lock_guard tables(_tablesMutex);
    DelayTable waiting;
    {
        std::lock_guard lock(_pendingDelayMutex);
        if (pendingDelayTask) {
            waiting = *pendingDelayTask;
        }
    }
    states.reserve(_senderChannelMappings.size());
    for (const auto& [name, mappings] : _senderChannelMappings) {
        SenderState state;
        state.name = name;
        state.mappings = mappings;
        const auto video = _senderVideoSources.find(name);
        if (video != _senderVideoSources.end()) {
            state.videoSource = video->second;
        }
        const auto sender = _senders.find(name);
        if (sender != _senders.end()) {
            state.delayMs = sender->second.delayMs;
            state.hasOutput = sender->second.sendInstance != nullptr;
        }
        // A delay restored from a file and still waiting for the start gate is
        // the sender's delay as far as a saved file is concerned.
        const auto pending = waiting.find(name);
        if (pending != waiting.end()) {
            state.delayMs = pending->second;
        }
        states.push_back(std::move(state));
    }
    return states;
}

bool AudioController::saveChannelMappings(const std::string& path, std::string* error) {
    ChannelMappingDocument document;
    for (SenderState& state : routingSnapshot()) {
        document.delays.push_back({state.name, state.delayMs});
        document.senders.push_back({std::move(state.name), std::move(state.mappings), std::move(state.videoSource)});
    }
    const std::string text = document.serialize();
    std::lock_guard lock(_saveMutex);
    std::string failure = ChannelMappingStorage::write(path, text);
    if (failure.empty()) {
        return true;
    }
    if (error != nullptr) {
        *error = std::move(failure);
    }
    return false;
}

void AudioController::autosave() {
    std::string path;
    {
        std::lock_guard pathLock(_pathMutex);
        path = _defaultMappingsPath;
    }
    std::string error;
    if (!path.empty() && !saveChannelMappings(path, &error)) {
        qWarning() << "Cannot write the default channel mappings:" << error.c_str();
    }
}
