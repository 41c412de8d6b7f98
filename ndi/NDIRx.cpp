/*
 * Manages receiver slots for the engine. update() closes slots nobody uses and periodically starts
 * a discovery task. startCaptureTasks() splits the slots into fixed-size groups for workers; these
 * open receivers on demand and capture one audio block per used source into its container. Closed
 * handles are queued in a retired list and destroyed later, by the discovery task, closeAllSlots()
 * or the destructor. The discovery task refreshes the finder and probes each source with a
 * short-lived receiver, reporting its channel count, sample rate or video-only state to the
 * listener.
 */
#include "ndi/NDIRx.h"

#include "core/EngineLimits.h"
#include "ndi/FramesContainer.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <set>

namespace {

QString printable(const std::string& name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

} // namespace

NDIRx::NDIRx(RecvDataList* recvDataList, SourceFrames* sourceFrames, SourceConnectionCounts* connectionCounts,
             SourceAudioReady* audioReady, CaptureTasks* captureTasks, NDISourceFinder* finder, Listener* listener,
             std::mutex* tablesMutex)
    : _ndiRecvDataList(recvDataList), _sourceFrames(sourceFrames), _sourceConnectionCounts(connectionCounts),
      _sourceAudioReady(audioReady), _captureTasks(captureTasks), _finder(finder), _listener(listener),
      _tablesMutex(tablesMutex) {
    // This is read once, so a later change of the listener's video setting does not change
    // probing.
    _probeVideo = _listener != nullptr && _listener->isVideoEnabled();
    // Closing a slot then finds room: the lists only grow when more slots
    // close between two discovery tasks.
    _retired.reserve(kRetiredReserve);
    _probeRetired.reserve(kRetiredReserve);
}

// Setting _stop lets a running probe return at its next check. It is awaited before the handles
// still in _retired are destroyed.
NDIRx::~NDIRx() {
    _stop = true;
    waitForProbeTask();
    destroyRetired(_retired);
}

// These values are only stored here, and capture tasks pass them to framesync_capture_audio.
void NDIRx::setFormat(int32_t newSampleRate, int32_t newBlockSize) {
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
}

void NDIRx::waitForProbeTask() {
    _probeTask.wait();
}

void NDIRx::waitForCaptures() {
    for (BlockTask& task : *_captureTasks) {
        task.wait();
    }
}

// A slot counts as used when any connection count for it is positive, when its meters were asked
// for past nowNs, or when the listener shows it for video. An unused slot with an open frame-sync
// is closed by update().
bool NDIRx::isUsed(const NDIRecvData& slot, const FramesContainer* container, int64_t nowNs) const {
    const auto count = _sourceConnectionCounts->find(slot.sourceName);
    if (count != _sourceConnectionCounts->end() && count->second > 0) {
        return true;
    }
    if (container != nullptr && container->meteredUntil.load(std::memory_order_relaxed) > nowNs) {
        return true;
    }
    return _listener != nullptr && _listener->isSourceUsedForVideo(slot.sourceName);
}

int64_t NDIRx::steadyNs(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Each channel's peak is computed once per captured block and also folded into the running peaks.
// Channels at or beyond kChannels are not metered.
void NDIRx::takeBlockPeaks(FramesContainer& container) {
    const NDIlib_audio_frame_v2_t& frame = container.audioFrame;
    if (frame.p_data == nullptr || frame.no_samples <= 0 || frame.no_channels <= 0) {
        return;
    }
    const std::size_t channels = std::min(static_cast<std::size_t>(frame.no_channels), ChannelPeaks::kChannels);
    const std::size_t samples = static_cast<std::size_t>(frame.no_samples);
    const std::size_t stride = frame.channel_stride_in_bytes > 0
                                   ? static_cast<std::size_t>(frame.channel_stride_in_bytes) / sizeof(float)
                                   : samples;
    for (std::size_t c = 0; c < channels; ++c) {
        const float peak = ChannelPeaks::peakOf(frame.p_data + c * stride, samples);
        container.blockPeaks[c] = peak;
        container.peaks.fold(c, peak);
    }
}

FramesContainer* NDIRx::containerOf(const NDIRecvData& slot) const {
    const auto found = _sourceFrames->find(slot.sourceName);
    return found == _sourceFrames->end() ? nullptr : found->second.get();
}

void NDIRx::update() {
    const auto now = std::chrono::steady_clock::now();
    // The first call starts the probe clock, so the first discovery task starts one interval
    // later.
    if (!_probeClockStarted) {
        _lastProbe = now;
        _probeClockStarted = true;
    }
    _probeDue = now - _lastProbe >= kProbeInterval;
    _lastUpdate = now;
    const int64_t nowNs = steadyNs(now);
    _releaseDue = false;
    // A probe starts only when it is due and the previous task has finished; a zero wait_for polls
    // without blocking.
    const bool startProbe = _probeDue && _probeTask.wait_for(std::chrono::microseconds(0)) == std::future_status::ready;

    // Receivers are destroyed only once no capture task of the previous block
    // can still be using them.
    bool waited = false;
    // When _waitForCaptures is set, all capture tasks are joined before any slot is examined.
    if (_waitForCaptures) {
        waitForCaptures();
        waited = true;
    }

    // The probe list is built only when a discovery task starts (every 2 s),
    // into the previous list's entries: the same sources cost no allocation.
    size_t probed = 0;
    for (NDIRecvData& slot : *_ndiRecvDataList) {
        if (slot.vacant) {
            continue;
        }
        // goneSince holds the first update that saw the slot inactive. Later updates raise
        // _releaseDue once the slot has been gone for the grace period.
        if (slot.active) {
            slot.goneSince = {};
        } else if (slot.goneSince == std::chrono::steady_clock::time_point{}) {
            slot.goneSince = now;
        } else {
            _releaseDue = _releaseDue || goneLongEnough(slot);
        }
        // Captures are joined at most once per update before a close, so no worker still reads the
        // frame-sync being retired.
        if (slot.frameSync != nullptr && (slot.resetPending || !isUsed(slot, containerOf(slot), nowNs))) {
            if (!waited) {
                waitForCaptures();
                waited = true;
            }
            // A close that fails because container frames are still held keeps the slot open and
            // resetPending unchanged, so it is retried next update. A closed slot is left out of
            // this probe round.
            if (closeSlot(slot)) {
                slot.resetPending = false;
                continue;
            }
        }
        if (startProbe) {
            // Entries from an earlier list are overwritten with assign, keeping their string
            // capacity; the surplus is trimmed after the loop.
            if (probed < _probeList.size()) {
                _probeList[probed].first.assign(slot.sourceName);
                _probeList[probed].second = slot.channelCount;
            } else {
                _probeList.emplace_back(slot.sourceName, slot.channelCount);
            }
            ++probed;
        }
    }

    // The clock restarts even when a still-running task blocked the start, so the next attempt
    // comes a full interval later.
    if (_probeDue) {
        _lastProbe = now;
    }
    if (startProbe) {
        _probeList.resize(probed);
        // Both lists keep their capacity: the task empties the one it takes.
        _probeRetired.swap(_retired);
        _probeTask.launch<&NDIRx::runProbe>(*this);
    }
}

// Runs on the probe task. update() only touches _probeRetired and _probeList when launching, which
// waits for this task to finish.
void NDIRx::runProbe() {
    destroyRetired(_probeRetired);
    probeSources(_probeList);
}

// Task k gets slots from k*kSlotsPerTask up to the next group, clamped to the slot count. With 4
// per task and 10 slots, task 2 gets 8..10 and task 3 gets 10..10, which is empty and skipped.
size_t NDIRx::startCaptureTasks() {
    const size_t slotCount = _ndiRecvDataList->size();
    size_t started = 0;
    for (size_t k = 0; k < _captureTasks->size(); ++k) {
        const size_t from = std::min(k * kSlotsPerTask, slotCount);
        const size_t to = std::min(from + kSlotsPerTask, slotCount);
        // A group of gone or vacant slots, or of none, has nothing to capture:
        // its worker stays asleep.
        const auto first = _ndiRecvDataList->begin() + static_cast<std::ptrdiff_t>(from);
        const auto last = _ndiRecvDataList->begin() + static_cast<std::ptrdiff_t>(to);
        if (std::none_of(first, last, [](const NDIRecvData& slot) { return slot.active; })) {
            continue;
        }
        (*_captureTasks)[k].launch(
            [](void* rx, std::size_t begin, std::size_t end) { static_cast<NDIRx*>(rx)->captureRange(begin, end); },
            this, from, to);
        ++started;
    }
    return started;
}

void NDIRx::captureRange(size_t from, size_t to) {
    to = std::min(to, _ndiRecvDataList->size());
    const int64_t nowNs = steadyNs(std::chrono::steady_clock::now());
    for (size_t i = from; i < to; ++i) {
        NDIRecvData& slot = (*_ndiRecvDataList)[i];
        FramesContainer* container = slot.vacant ? nullptr : containerOf(slot);
        if (container == nullptr) {
            continue;
        }
        // The previous block goes back to its frame-sync first, even when nothing new is captured,
        // so an inactive or unused source holds no block.
        container->releaseAudio();
        if (!slot.active || !isUsed(slot, container, nowNs)) {
            continue;
        }
        // Opening happens on the worker, not in update(). Since openFailed starts false, only a
        // change is logged: the first failure, and a success after failures.
        if (slot.frameSync == nullptr) {
            const bool opened = openSlot(slot);
            if (opened != !slot.openFailed) {
                if (opened) {
                    qInfo() << "Receiver opened for" << printable(slot.sourceName);
                } else {
                    qWarning() << "Receiver could not be opened for" << printable(slot.sourceName)
                               << "; retrying at later blocks";
                }
            }
            slot.openFailed = !opened;
            continue; // audio arrives from the next block on
        }
        // The old block was released above, so the new capture replaces the descriptor directly.
        NDIlib_audio_frame_v2_t frame = FramesContainer::emptyAudioFrame();
        _ndi.calls().framesync_capture_audio(slot.frameSync, &frame, sampleRate, 0, blockSize);
        container->audioFrame = frame;
        takeBlockPeaks(*container);
        // The container adopts the frame-sync when it first receives a block from it, or after the
        // slot was reopened with a new one.
        if (container->frameSync != slot.frameSync) {
            container->attachFrameSync(slot.frameSync);
        }
        // The ready flag is what lets BlockRouter::fill copy this source instead of writing
        // silence.
        const auto ready = _sourceAudioReady->find(slot.sourceName);
        if (ready != _sourceAudioReady->end()) {
            ready->second = true;
        }
    }
}

bool NDIRx::openSlot(NDIRecvData& slot) {
    slot.pointSettingsAtName();
    NDIlib_recv_instance_t receiver = _ndi.createReceiver(slot.createSettings);
    if (receiver == nullptr) {
        return false;
    }
    NDIlib_framesync_instance_t frameSync = _ndi.calls().framesync_create(receiver);
    // If the frame-sync fails, the receiver is destroyed here, so a failed open leaves the slot
    // with no handles.
    if (frameSync == nullptr) {
        _ndi.calls().recv_destroy(receiver);
        return false;
    }
    slot.receiver = receiver;
    slot.frameSync = frameSync;
    return true;
}

bool NDIRx::closeSlot(NDIRecvData& slot) {
    FramesContainer* container = containerOf(slot);
    // The container must let go first: when detach() refuses, nothing is closed and false is
    // returned.
    if (container != nullptr && container->frameSync != nullptr && !container->detach()) {
        return false;
    }
    if (slot.frameSync != nullptr || slot.receiver != nullptr) {
        // Handles are queued rather than destroyed here; the probe task, closeAllSlots() or the
        // destructor destroys them.
        _retired.push_back({slot.frameSync, slot.receiver});
        slot.frameSync = nullptr;
        slot.receiver = nullptr;
    }
    return true;
}

void NDIRx::destroyRetired(std::vector<Retired>& retired) const {
    for (const Retired& handles : retired) {
        if (handles.frameSync != nullptr) {
            _ndi.calls().framesync_destroy(handles.frameSync);
        }
        if (handles.receiver != nullptr) {
            _ndi.calls().recv_destroy(handles.receiver);
        }
    }
    retired.clear();
}

bool NDIRx::goneLongEnough(const NDIRecvData& slot) const {
    // This needs a recorded goneSince, and the time is measured from the last update(), not from
    // now.
    return !slot.active && !slot.vacant && slot.goneSince != std::chrono::steady_clock::time_point{} &&
           _lastUpdate - slot.goneSince >= _goneGrace;
}

bool NDIRx::releaseSlot(NDIRecvData& slot) {
    if (!closeSlot(slot)) {
        return false;
    }
    // Copied from an empty slot, so that the name keeps its storage for the
    // next source instead of freeing it here.
    const NDIRecvData empty;
    slot = empty;
    // Marked inactive and vacant, the slot is skipped by update() and by the capture workers.
    slot.active = false;
    slot.vacant = true;
    return true;
}

void NDIRx::resetSlot(NDIRecvData& slot) {
    if (slot.frameSync == nullptr && slot.receiver == nullptr) {
        return;
    }
    // When the close fails, resetPending stays set, so update() closes the slot once its container
    // lets go; a later capture then reopens it.
    slot.resetPending = !closeSlot(slot);
}

void NDIRx::closeAllSlots() {
    for (NDIRecvData& slot : *_ndiRecvDataList) {
        // At shutdown, a slot whose container still holds frames stays open and is logged. Every
        // other handle is destroyed on the calling thread.
        if (!closeSlot(slot)) {
            qCritical() << "Receiver of" << printable(slot.sourceName)
                        << "kept open at shutdown: its pictures are still held";
        }
    }
    destroyRetired(_retired);
}

template <typename Capture>
NDIlib_frame_type_e NDIRx::captureSkippingStatusChanges(Capture capture, std::chrono::milliseconds timeout) {
    // All captures share one deadline. The first capture runs even with no time left, and later
    // ones stop once the deadline has passed. With a 500 ms timeout and a status change after 200
    // ms, the next capture gets about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    NDIlib_frame_type_e type = NDIlib_frame_type_none;
    for (int changes = 0; changes <= kMaxStatusChanges; ++changes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && changes > 0) {
            return NDIlib_frame_type_none;
        }
        type = capture(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)));
        if (type != NDIlib_frame_type_status_change || _stop) {
            return type;
        }
    }
    return NDIlib_frame_type_none;
}

void NDIRx::probeSources(const std::vector<std::pair<std::string, int32_t>>& probeList) {
    _finder->refresh();
    _finder->writeSources();
    auto refreshed = std::chrono::steady_clock::now();
    const std::set<std::string>& listed = _finder->sources();
    for (const auto& [name, knownCount] : probeList) {
        if (_stop) {
            return;
        }
        // A run over many sources outlasts the interval, and sources that go
        // meanwhile would each cost a probe's full wait: the list is looked
        // at again as often as between runs.
        if (std::chrono::steady_clock::now() - refreshed >= kProbeInterval) {
            _finder->refresh();
            refreshed = std::chrono::steady_clock::now();
        }
        // A source that went is reported gone once.
        if (listed.count(name) == 0) {
            // Only a change is reported, so a source already known as gone (-1) is not reported
            // again.
            if (knownCount != -1) {
                _listener->channelCountChanged(name, -1);
            }
            continue;
        }
        probeSource(name, knownCount);
    }
}

void NDIRx::probeSource(const std::string& name, int32_t knownCount) {
    NDIlib_recv_create_v3_t settings{};
    settings.source_to_connect_to.p_ndi_name = name.c_str();
    settings.source_to_connect_to.p_url_address = nullptr;
    // The probe uses its own throwaway receiver with its own settings, destroyed at the end of the
    // probe.
    settings.color_format = NDIlib_recv_color_format_UYVY_BGRA;
    settings.bandwidth = NDIlib_recv_bandwidth_highest;
    settings.allow_video_fields = true;
    settings.p_ndi_recv_name = nullptr;
    NDIlib_recv_instance_t receiver = _ndi.createReceiver(settings);
    if (receiver == nullptr) {
        qWarning() << "Channel probe skipped: no receiver for" << printable(name);
        return;
    }

    NDIlib_audio_frame_v3_t audio{};
    // How long to wait for audio depends on whether the source is already known to have channels.
    const auto audioTimeout = knownCount > 0 ? kKnownAudioTimeout : kUnknownAudioTimeout;
    const NDIlib_frame_type_e audioType = captureSkippingStatusChanges(
        [&](uint32_t ms) { return _ndi.calls().recv_capture_v3(receiver, nullptr, &audio, nullptr, ms); },
        audioTimeout);
    int32_t detected = knownCount;
    if (audioType == NDIlib_frame_type_audio) {
        int32_t channels = audio.no_channels;
        if (channels > EngineLimits::kMaxSourceChannels) {
            // The warning is skipped when the clamped count is already the known one, so it
            // appears once until the count changes.
            if (knownCount != EngineLimits::kMaxSourceChannels) {
                qWarning() << "Source" << printable(name) << "has" << channels << "audio channels; the first"
                           << EngineLimits::kMaxSourceChannels << "are offered";
            }
            channels = EngineLimits::kMaxSourceChannels;
        }
        // A zero-channel frame reports no count, but detected becomes 0, so the video probe below
        // decides between video-only and gone.
        if (channels != knownCount && channels != 0) {
            _listener->channelCountChanged(name, channels);
        }
        _listener->sampleRateSeen(name, audio.sample_rate);
        detected = channels;
        _ndi.calls().recv_free_audio_v3(receiver, &audio);
    } else if (knownCount > 0) {
        _listener->channelCountChanged(name, -1);
        detected = -1;
    }

    // Video is probed only when enabled and no audio channels were found. A video frame marks the
    // source video-only (0), and no frame marks it gone (-1), each reported only on change.
    if (_probeVideo && detected < 1) {
        NDIlib_video_frame_v2_t video{};
        // A stop counts as no video.
        const NDIlib_frame_type_e videoType =
            _stop
                ? NDIlib_frame_type_none
                : captureSkippingStatusChanges(
                      [&](uint32_t ms) { return _ndi.calls().recv_capture_v2(receiver, &video, nullptr, nullptr, ms); },
                      kVideoTimeout);
        if (videoType == NDIlib_frame_type_video) {
            if (knownCount != 0) {
                _listener->channelCountChanged(name, 0);
            }
            _ndi.calls().recv_free_video_v2(receiver, &video);
        } else if (knownCount != -1) {
            _listener->channelCountChanged(name, -1);
        }
    }
    _ndi.calls().recv_destroy(receiver);
}
