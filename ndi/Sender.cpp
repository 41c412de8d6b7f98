/*
 * Implements the sender record's move and teardown. A move hands over the NDI output handle, the
 * frame descriptor and the delay state, and leaves the source with a null handle and an empty
 * descriptor, so a given output is destroyed by one record only. Because `name` moves with the
 * record, every move re-points the create settings' name at the new record's string.
 */
#include "ndi/Sender.h"

#include "ndi/NDIRuntime.h"

#include <chrono>
#include <utility>

Sender::Sender(Sender&& other) noexcept
    : sendInstance(std::exchange(other.sendInstance, nullptr)), createSettings(other.createSettings),
      audioFrame(std::exchange(other.audioFrame, NDIlib_audio_frame_v2_t{})), buffer(std::move(other.buffer)),
      peaks(std::move(other.peaks)), videoEnabled(other.videoEnabled), delayLine(std::move(other.delayLine)),
      delayTask(std::move(other.delayTask)), name(std::move(other.name)), delayMs(other.delayMs),
      lastPictureTimecode(other.lastPictureTimecode), lastPictureTimestamp(other.lastPictureTimestamp) {
    // Runs after `name` has moved in, because the copied settings still point at the moved-from
    // string.
    pointSettingsAtName();
}

Sender& Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        // Waits for this record's running delay change and destroys its own output before any
        // field is overwritten.
        release();
        sendInstance = std::exchange(other.sendInstance, nullptr);
        createSettings = other.createSettings;
        audioFrame = std::exchange(other.audioFrame, NDIlib_audio_frame_v2_t{});
        buffer = std::move(other.buffer);
        peaks = std::move(other.peaks);
        videoEnabled = other.videoEnabled;
        delayLine = std::move(other.delayLine);
        delayTask = std::move(other.delayTask);
        name = std::move(other.name);
        delayMs = other.delayMs;
        lastPictureTimecode = other.lastPictureTimecode;
        lastPictureTimestamp = other.lastPictureTimestamp;
        pointSettingsAtName();
    }
    return *this;
}

Sender::~Sender() {
    release();
}

void Sender::pointSettingsAtName() {
    createSettings.p_ndi_name = name.c_str();
}

void Sender::closeOutput() {
    if (sendInstance != nullptr) {
        NDIRuntime::active().calls().send_destroy(sendInstance);
        sendInstance = nullptr;
    }
}

bool Sender::delayChangeRunning() const {
    // A zero wait only polls, so it never blocks. A task that is not yet ready counts as running,
    // and an empty future counts as not running.
    return delayTask.valid() && delayTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void Sender::release() {
    if (delayTask.valid()) {
        delayTask.wait();
    }
    closeOutput();
}
