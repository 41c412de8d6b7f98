/*
 * Drives video passthrough from the audio thread. update() opens receivers for the sources that
 * senders show and, once the previous pass is done, launches sendVideoFrames on the single
 * BlockTask worker. A pass copies the sender names under the tables mutex. For each sender it then
 * takes a new picture from the source's frame-sync under the container's videoMutex, runs it
 * through the sender's delay ring and sends it outside that lock. `_currentSender` is set under
 * both mutexes and cleared on every exit, so other threads can tell whether the task is working on
 * a given sender.
 */
#include "ndi/VideoPassthrough.h"

#include "core/EngineLimits.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <vector>

VideoPassthrough::VideoPassthrough(SenderTable* senders, SenderVideoSources* videoSources, SourceFrames* sourceFrames,
                                   RecvDataList* recvDataList, NDIRx* rx, std::mutex* tablesMutex)
    : _senders(senders), _senderVideoSources(videoSources), _sourceFrames(sourceFrames), _ndiRecvDataList(recvDataList),
      _rx(rx), _tablesMutex(tablesMutex) {}

VideoPassthrough::~VideoPassthrough() {
    waitForVideoTask();
}

void VideoPassthrough::update() {
    // With a zero wait the audio thread never blocks. An empty task, as on the first block, falls
    // through to the launch.
    if (_videoTask.valid() && _videoTask.wait_for(kVideoTaskWait) != std::future_status::ready) {
        return; // still passing pictures: no second task, try again next block
    }
    openVideoReceivers();
    _videoTask.launch<&VideoPassthrough::sendVideoFrames>(*this);
}

bool VideoPassthrough::isVideoSource(const std::string& sourceName) const {
    return std::any_of(_senderVideoSources->begin(), _senderVideoSources->end(),
                       [&](const auto& entry) { return entry.second == sourceName; });
}

void VideoPassthrough::openVideoReceivers() {
    // The captures are waited for at most once per block, and only when some slot needs opening.
    bool capturesDone = false;
    for (NDIRecvData& slot : *_ndiRecvDataList) {
        if (!slot.active || !isVideoSource(slot.sourceName)) {
            continue;
        }
        const auto found = _sourceFrames->find(slot.sourceName);
        auto* container =
            found == _sourceFrames->end() ? nullptr : dynamic_cast<AVFramesContainer*>(found->second.get());
        if (slot.frameSync == nullptr) {
            if (!capturesDone) {
                // Slots are written only while no capture task runs.
                _rx->waitForCaptures();
                capturesDone = true;
            }
            if (!_rx->openSlot(slot)) {
                continue; // stays closed; a later block tries again
            }
        }
        // Re-attaches when the slot's frame-sync was newly opened or replaced, so the container's
        // pointer follows the slot.
        if (container != nullptr && container->frameSync != slot.frameSync) {
            container->attachFrameSync(slot.frameSync);
        }
    }
}

bool VideoPassthrough::isSendingTo(const std::string& senderName) {
    std::lock_guard lock(_mutex);
    return _currentSender == senderName;
}

bool VideoPassthrough::notSendingTo(const std::string& senderName) {
    // When the task holds `_mutex` the answer is false, since the task may be switching to this
    // very sender.
    std::unique_lock lock(_mutex, std::try_to_lock);
    return lock.owns_lock() && _currentSender != senderName;
}

void VideoPassthrough::waitForVideoTask() {
    _videoTask.wait();
}

void VideoPassthrough::setDelay(Sender& sender, int32_t delayMs) {
    sender.delayLine.setDelayMs(delayMs);
}

void VideoPassthrough::releaseVideo(Sender& sender) {
    sender.delayLine.releaseVideo();
}

bool VideoPassthrough::tryReleaseVideo(Sender& sender) {
    return sender.delayLine.tryReleaseVideo();
}

void VideoPassthrough::releaseAllVideo() {
    for (auto& [name, sender] : *_senders) {
        releaseVideo(sender);
    }
}

void VideoPassthrough::sendVideoFrames() {
    // Only the names are copied, so each sender is looked up again later; a sender removed in the
    // meantime is simply not found.
    std::vector<std::string> names;
    {
        std::lock_guard lock(*_tablesMutex);
        names.reserve(_senders->size());
        for (const auto& [name, sender] : *_senders) {
            names.push_back(name);
        }
    }
    for (const std::string& name : names) {
        sendVideoFrame(name);
    }
}

void VideoPassthrough::setCurrentSender(const std::string& senderName) {
    std::lock_guard lock(_mutex);
    _currentSender = senderName;
}

void VideoPassthrough::sendVideoFrame(const std::string& senderName) {
    // The task leaves the sender (under `_mutex` alone) before it looks up the
    // next one, so a thread that holds the tables mutex sees it leave.
    struct Leave {
        VideoPassthrough* self;
        ~Leave() { self->setCurrentSender({}); }
    } leave{this};

    Sender* sender = nullptr;
    AVFramesContainer* container = nullptr;
    NDIlib_send_instance_t sendInstance = nullptr;
    {
        std::lock_guard lock(*_tablesMutex);
        // The mark is set under the tables mutex, so a thread holding that mutex sees the task on
        // this sender before the task reads any of its fields.
        setCurrentSender(senderName);
        const auto found = _senders->find(senderName);
        if (found == _senders->end()) {
            // A removed sender's warning state is dropped, so a new sender of the same name starts
            // fresh.
            _implausibleRateReported.erase(senderName);
            return;
        }
        sender = &found->second;
        sendInstance = sender->sendInstance;
        const auto source = _senderVideoSources->find(senderName);
        if (source != _senderVideoSources->end()) {
            const auto frames = _sourceFrames->find(source->second);
            if (frames != _sourceFrames->end()) {
                container = dynamic_cast<AVFramesContainer*>(frames->second.get());
            }
        }
    }

    AVDelayLine& line = sender->delayLine;
    // This covers a sender with no video source, no frames container or no NDI output (as for
    // "Monitor"): its ring pictures go back to their frame-sync.
    if (container == nullptr || sendInstance == nullptr) {
        line.releaseVideo(); // pictures of a source the sender no longer shows go back
        return;
    }
    line.attachVideoSource(*container);

    NDIlib_video_frame_v2_t picture{};
    NDIlib_framesync_instance_t frameSync = nullptr;
    {
        std::lock_guard lock(container->videoMutex);
        frameSync = container->frameSync;
        if (frameSync == nullptr) {
            return; // the receiver is not open yet
        }
        // The previous capture, which was left unsent, goes back to the frame-sync before the next
        // capture overwrites the descriptor.
        if (container->videoFrame.p_data != nullptr) {
            _ndi.calls().framesync_free_video(frameSync, &container->videoFrame);
        }
        _ndi.calls().framesync_capture_video(frameSync, &container->videoFrame, NDIlib_frame_format_type_progressive);
        if (container->videoFrame.timecode == 0 || container->videoFrame.p_data == nullptr ||
            !acceptsRate(senderName, container->videoFrame)) {
            return; // nothing to send; what the frame-sync gave stays in the container
        }
        // The frame-sync hands out its newest picture again until a new one arrives; the timecode
        // and timestamp pair identifies a picture already handled.
        if (container->videoFrame.timecode == sender->lastPictureTimecode &&
            container->videoFrame.timestamp == sender->lastPictureTimestamp) {
            return; // sent already: the next new picture goes, into the ring first
        }
        sender->lastPictureTimecode = container->videoFrame.timecode;
        sender->lastPictureTimestamp = container->videoFrame.timestamp;
        line.delayVideo(*container);
        picture = container->videoFrame;
        // After delayVideo the descriptor holds the picture due now. Clearing it keeps the next
        // pass from freeing a picture that this call now owns.
        container->videoFrame.p_data = nullptr;
        container->videoFrame.timecode = 0;
        if (picture.p_data == nullptr) {
            return; // the ring is still filling: an empty slot is never sent
        }
        // Being sent: keeps the frame-sync alive while the lock is released.
        container->heldPictures.fetch_add(1, std::memory_order_relaxed);
    }
    // The send runs without videoMutex held, so a slow runtime does not block the container;
    // heldPictures keeps the frame-sync alive in the meantime.
    _ndi.calls().send_send_video_v2(sendInstance, &picture);
    std::lock_guard lock(container->videoMutex);
    _ndi.calls().framesync_free_video(frameSync, &picture);
    // Release ordering makes the send and the free happen before the work of any thread that
    // acquires this drop in the count.
    container->heldPictures.fetch_sub(1, std::memory_order_release);
}

bool VideoPassthrough::acceptsRate(const std::string& senderName, const NDIlib_video_frame_v2_t& picture) {
    if (plausiblePictureRate(picture.frame_rate_N, picture.frame_rate_D)) {
        _implausibleRateReported.erase(senderName);
        return true;
    }
    // insert().second is true only for the first bad picture since the sender's last good one, so
    // the warning is logged once per stretch.
    if (_implausibleRateReported.insert(senderName).second) {
        qWarning() << "Pictures at" << picture.frame_rate_N << "/" << picture.frame_rate_D << "a second are not sent on"
                   << QString::fromStdString(senderName) << "; rates of" << EngineLimits::kMinPictureRate << "to"
                   << EngineLimits::kMaxPictureRate << "are";
    }
    return false;
}

bool VideoPassthrough::plausiblePictureRate(int64_t rateN, int64_t rateD) {
    // Multiplying instead of dividing avoids rounding: 30000/1001 is checked as 1001 × min ≤ 30000
    // ≤ 1001 × max. A zero or negative part is refused first.
    return rateN > 0 && rateD > 0 && rateN >= rateD * EngineLimits::kMinPictureRate &&
           rateN <= rateD * EngineLimits::kMaxPictureRate;
}
