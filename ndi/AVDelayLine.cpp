/*
 * Delays either a sender's audio or its video by a signed delay: a positive delay rotates each
 * audio block through a ring of preallocated slots, a negative one holds received pictures in a
 * ring so the pictures lag. Every field is guarded by _mutex; rebuildFor sizes both rings from the
 * delay, the audio format and the picture rate and size, allocating outside the lock and retrying
 * when that shape moved meanwhile. Pictures held in the video ring belong to the source's
 * frame-sync and are counted in the source's heldPictures; trimming and returnPictures hand them
 * back through framesync_free_video. delayAudio and delayVideo run per block, and format changes
 * seen there trigger rebuilds.
 */
#include "ndi/AVDelayLine.h"

#include "core/EngineLimits.h"
#include "ndi/AVFramesContainer.h"
#include "ndi/NDIRuntime.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace {

// Picture rates above this are taken as unknown: a source's rate comes from the
// network and sizes the video ring.
constexpr double kMaxPictureRate = 240.0;
// Sample rates above this are taken as unknown when sizing the audio ring.
constexpr int32_t kMaxSampleRate = 768000;

// Slots for a positive delay, truncated: 0.5 s at 48000 Hz in blocks of 512 gives 46.875, so 46
// slots. Zero when the delay is not positive or the format is unknown.
uint64_t audioRingLength(double delay, int32_t sampleRate, int32_t samplesPerBlock) {
    if (delay <= 0.0 || sampleRate <= 0 || sampleRate > kMaxSampleRate || samplesPerBlock <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(sampleRate * delay / samplesPerBlock);
}

// The pictures a negative delay asks for, before the byte budget.
uint64_t videoRingLengthAsked(double delay, int32_t rateN, int32_t rateD) {
    // Example: 30000/1001 at -0.5 s gives 14.985, so 14 pictures; a rate above the cap or a
    // non-positive rate gives 0.
    if (delay >= 0.0 || rateN <= 0 || rateD <= 0 || static_cast<double>(rateN) / rateD > kMaxPictureRate) {
        return 0;
    }
    return static_cast<uint64_t>(std::abs(rateN * delay / rateD));
}

// Held pictures are the frame-sync's memory: the ring keeps at most the byte
// budget of pictures of the latest size.
uint64_t videoRingLength(double delay, int32_t rateN, int32_t rateD, size_t pictureBytes) {
    const uint64_t asked = videoRingLengthAsked(delay, rateN, rateD);
    // A picture size of 0 means no picture has been seen yet, so the asked length is kept
    // uncapped.
    return pictureBytes == 0 ? asked : std::min<uint64_t>(asked, EngineLimits::kMaxVideoRingBytes / pictureBytes);
}

// What a received picture holds, counted generously for uncompressed layouts
// with a second plane; compressed pictures give their payload size.
size_t pictureBytes(const NDIlib_video_frame_v2_t& picture) {
    // Stride and height are held to at least 1 so a picture never counts as 0 bytes, which would
    // lift the cap in videoRingLength.
    const auto stride = static_cast<size_t>(std::max(picture.line_stride_in_bytes, 1));
    switch (picture.FourCC) {
    case NDIlib_FourCC_video_type_UYVY:
    case NDIlib_FourCC_video_type_UYVA:
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_BGRX:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_RGBX:
        // Example: 1920-wide UYVY has a stride of 3840, times 1080 lines times 2 gives 8294400
        // bytes, so the 512 MiB budget keeps 64 pictures.
        return stride * static_cast<size_t>(std::max(picture.yres, 1)) * 2;
    default:
        return stride;
    }
}

// The buffer from make_unique<float[]> is value-initialised to zeros, so a new slot plays silence
// until real blocks have passed through it.
NDIlib_audio_frame_v2_t silentSlot(int32_t sampleRate, int32_t samples, int32_t channels, float* data) {
    NDIlib_audio_frame_v2_t slot{};
    slot.sample_rate = sampleRate;
    slot.no_channels = channels;
    slot.no_samples = samples;
    slot.timecode = NDIlib_send_timecode_synthesize;
    slot.p_data = data;
    slot.channel_stride_in_bytes = samples * static_cast<int>(sizeof(float));
    slot.p_metadata = nullptr;
    slot.timestamp = 0;
    return slot;
}

// delayAudio swaps only slots of the frame's shape, so a frame never receives a buffer of another
// size.
bool sameShape(const NDIlib_audio_frame_v2_t& a, const NDIlib_audio_frame_v2_t& b) {
    return a.no_channels == b.no_channels && a.no_samples == b.no_samples;
}

} // namespace

AVDelayLine::~AVDelayLine() {
    releaseVideo();
}

AVDelayLine::AVDelayLine(AVDelayLine&& other) noexcept {
    // Only other is locked: this object is still being constructed and nothing else can reach it.
    std::lock_guard lock(other._mutex);
    takeFrom(other);
}

AVDelayLine& AVDelayLine::operator=(AVDelayLine&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // releaseVideo locks _mutex itself, so it runs before the scoped_lock; it returns the pictures
    // this line holds before its ring is overwritten.
    releaseVideo();
    std::scoped_lock lock(_mutex, other._mutex);
    takeFrom(other);
    return *this;
}

// other is left with empty rings and a null frame-sync and video source, so its destructor frees
// no pictures; the mutex itself stays with each object.
void AVDelayLine::takeFrom(AVDelayLine& other) {
    _audioRing = std::move(other._audioRing);
    _videoRing = std::move(other._videoRing);
    _delay = std::exchange(other._delay, 0.0);
    _sampleRate = std::exchange(other._sampleRate, 0);
    _samplesPerBlock = std::exchange(other._samplesPerBlock, 0);
    _channelCount = std::exchange(other._channelCount, 0);
    _frameRateN = std::exchange(other._frameRateN, 0);
    _frameRateD = std::exchange(other._frameRateD, 0);
    _pictureBytes = std::exchange(other._pictureBytes, 0);
    _ringLength = std::exchange(other._ringLength, 0);
    _audioIndex = std::exchange(other._audioIndex, 0);
    _videoIndex = std::exchange(other._videoIndex, 0);
    _ready = std::exchange(other._ready, false);
    _frameSync = std::exchange(other._frameSync, nullptr);
    _videoSource = std::exchange(other._videoSource, nullptr);
    _audioBuffers = std::move(other._audioBuffers);
    _slotChannels = std::exchange(other._slotChannels, 0);
    _slotSamples = std::exchange(other._slotSamples, 0);
    _trimPictures = std::exchange(other._trimPictures, false);
}

bool AVDelayLine::setDelayMs(int32_t delayMs) {
    // The widening keeps std::abs from overflowing on the lowest int32_t; accepted delays run from
    // -10000 to 10000 ms.
    if (std::abs(static_cast<int64_t>(delayMs)) > EngineLimits::kMaxDelayMs) {
        qWarning() << "A/V delay of" << delayMs << "ms refused: the limit is" << EngineLimits::kMaxDelayMs << "ms";
        return false;
    }
    // Example: -250 ms becomes -0.25 s, a video delay.
    rebuildFor(delayMs / 1000.0);
    reportClamp();
    return true;
}

void AVDelayLine::setAudioFormat(int32_t sampleRate, int32_t samplesPerBlock, int32_t channelCount) {
    bool delayed = false;
    {
        std::lock_guard lock(_mutex);
        _sampleRate = sampleRate;
        _samplesPerBlock = samplesPerBlock;
        _channelCount = channelCount;
        // Only a positive delay uses the audio format; _ready stays false so delayAudio passes
        // frames through until the rebuild has installed slots of the new shape.
        delayed = _delay > 0.0;
        if (delayed) {
            _ready = false;
        }
    }
    if (delayed) {
        rebuild();
    }
}

void AVDelayLine::followAudioFormat(const NDIlib_audio_frame_v2_t& frame) {
    bool delayed = false;
    {
        std::lock_guard lock(_mutex);
        // Only a sample-rate change is followed: a frame at the same rate with another block or
        // channel count returns here.
        if (frame.sample_rate == _sampleRate) {
            return;
        }
        _sampleRate = frame.sample_rate;
        _samplesPerBlock = frame.no_samples;
        _channelCount = frame.no_channels;
        delayed = _delay > 0.0;
        if (delayed) {
            _ready = false;
        }
    }
    // A device that changes its sample rate is rare; the new slots are then
    // allocated here, on the audio thread.
    if (delayed) {
        rebuild();
    }
}

bool AVDelayLine::delayAudio(NDIlib_audio_frame_v2_t& frame) {
    std::lock_guard lock(_mutex);
    // Returning false tells the caller to send the frame undelayed.
    if (!(_delay > 0.0) || !_ready || _ringLength == 0) {
        return false;
    }
    NDIlib_audio_frame_v2_t& slot = _audioRing[_audioIndex];
    // The index advances even when the shape check below fails, so a mismatched slot still takes
    // its turn.
    _audioIndex = (_audioIndex + 1) % _ringLength;
    if (!sameShape(slot, frame)) {
        return false;
    }
    // The frame leaves with the slot's buffer, filled ringLength blocks ago, and the slot keeps
    // the incoming buffer; with 46 slots at 512/48000 s the audio lags by about 490.7 ms.
    std::swap(frame, slot);
    return true;
}

void AVDelayLine::rebuild() {
    rebuildFor(std::nullopt);
}

void AVDelayLine::rebuildFor(std::optional<double> newDelay) {
    // Each pass snapshots the shape under the lock, allocates without it, then installs only if
    // the shape is unchanged.
    for (;;) {
        Shape shape{};
        {
            std::lock_guard lock(_mutex);
            shape = shapeLocked();
        }
        // rebuild() passes no delay, which keeps the current one while the format changes.
        const double delay = newDelay.value_or(shape.delay);
        const uint64_t audioLength = audioRingLength(delay, shape.sampleRate, shape.samplesPerBlock);
        const uint64_t videoLength = videoRingLength(delay, shape.rateN, shape.rateD, shape.pictureBytes);
        const int32_t channels = std::max(shape.channelCount, 0);
        const int32_t samples = std::max(shape.samplesPerBlock, 0);
        // True when the existing slots already have the current channel and sample counts, so they
        // can be kept.
        const bool slotsFit = shape.slotChannels == channels && shape.slotSamples == samples;

        // Slots are prepared here, outside the lock: the grown ring, the new
        // buffers, and an ownership list with room for old and new buffers.
        std::vector<NDIlib_audio_frame_v2_t> audioRing;
        std::vector<std::unique_ptr<float[]>> owned;
        size_t firstNew = 0;
        // The audio ring only grows. Example: 10 fitting slots and a new length of 20 keep slots 0
        // to 9 and add 10 to 19; a channel change instead refills all 20 from index 0.
        if (audioLength > shape.audioSlots || (audioLength > 0 && !slotsFit)) {
            audioRing.resize(std::max<size_t>(audioLength, shape.audioSlots));
            firstNew = slotsFit ? shape.audioSlots : 0;
            // Room for old and new buffers is reserved now, and the null entries are filled by
            // moves under the lock, so installing allocates nothing.
            owned.reserve(shape.audioBuffers + audioRing.size() - firstNew);
            owned.resize(shape.audioBuffers);
            for (size_t i = firstNew; i < audioRing.size(); ++i) {
                owned.push_back(std::make_unique<float[]>(static_cast<size_t>(channels) * samples));
                audioRing[i] = silentSlot(shape.sampleRate, samples, channels, owned.back().get());
            }
        }
        std::vector<NDIlib_video_frame_v2_t> videoRing;
        // The video ring only grows too; slots beyond a shorter length are emptied later by the
        // trim in delayVideo.
        if (videoLength > shape.videoSlots) {
            videoRing.assign(videoLength, AVFramesContainer::emptyVideoFrame());
        }

        std::vector<NDIlib_audio_frame_v2_t> oldAudioRing;
        std::vector<NDIlib_video_frame_v2_t> oldVideoRing;
        std::vector<std::unique_ptr<float[]>> oldOwned;
        {
            std::lock_guard lock(_mutex);
            // The prepared vectors are dropped and the loop prepares them again for the new shape.
            if (!(shapeLocked() == shape)) {
                continue; // the format or the delay moved meanwhile: prepare again
            }
            if (!audioRing.empty()) {
                // Kept slots may hold any buffer that circulates through this
                // line, the sender's included; ownership does not move with them.
                std::copy(_audioRing.begin(), _audioRing.begin() + static_cast<std::ptrdiff_t>(firstNew),
                          audioRing.begin());
                // The old buffers stay owned even when no slot is kept, since a frame swapped out
                // by delayAudio may still point at one.
                for (size_t i = 0; i < _audioBuffers.size(); ++i) {
                    owned[i] = std::move(_audioBuffers[i]);
                }
                oldAudioRing.swap(_audioRing);
                _audioRing.swap(audioRing);
                oldOwned.swap(_audioBuffers);
                _audioBuffers.swap(owned);
                _slotChannels = channels;
                _slotSamples = samples;
            }
            if (!videoRing.empty()) {
                std::copy(_videoRing.begin(), _videoRing.end(), videoRing.begin());
                oldVideoRing.swap(_videoRing);
                _videoRing.swap(videoRing);
            }
            _delay = delay;
            // A positive delay uses the audio length, otherwise the video length, which is 0 for a
            // delay of 0.
            _ringLength = delay > 0.0 ? audioLength : videoLength;
            _audioIndex = 0;
            _videoIndex = 0;
            _ready = _ringLength != 0;
            // Tells the next delayVideo to free pictures held in slots beyond the new length.
            _trimPictures = true;
        }
        return; // the replaced vectors are freed here, outside the lock
    }
}

AVDelayLine::Shape AVDelayLine::shapeLocked() const {
    return {_delay,        _sampleRate,  _samplesPerBlock, _channelCount,     _frameRateN,       _frameRateD,
            _slotChannels, _slotSamples, _pictureBytes,    _audioRing.size(), _videoRing.size(), _audioBuffers.size()};
}

void AVDelayLine::attachVideoSource(AVFramesContainer& source) {
    {
        std::lock_guard lock(_mutex);
        if (_videoSource == &source) {
            return;
        }
    }
    // Pictures held for an earlier source belong to that source's frame-sync and are returned
    // before switching; releaseVideo takes the locks itself, hence the two locked sections.
    releaseVideo();
    std::lock_guard lock(_mutex);
    _videoSource = &source;
}

void AVDelayLine::delayVideo(AVFramesContainer& source) {
    const int32_t rateN = source.videoFrame.frame_rate_N;
    const int32_t rateD = source.videoFrame.frame_rate_D;
    const size_t bytes = pictureBytes(source.videoFrame);
    bool shapeChanged = false;
    {
        std::lock_guard lock(_mutex);
        // Recorded on every call so that freed pictures go back to the frame-sync currently in
        // use.
        _frameSync = source.frameSync;
        if (rateN != _frameRateN || rateD != _frameRateD || bytes != _pictureBytes) {
            _frameRateN = rateN;
            _frameRateD = rateD;
            _pictureBytes = bytes;
            // Picture rate and size only matter for a negative delay, so only then is the ring
            // rebuilt.
            shapeChanged = _delay < 0.0;
            if (shapeChanged) {
                _ready = false;
            }
        }
    }
    if (shapeChanged) {
        rebuild();
        reportClamp();
    }
    std::lock_guard lock(_mutex);
    if (_trimPictures) {
        // Slots past the ring length (after a shorter delay, or none) would hold
        // their pictures for good: they go back now.
        int returned = 0;
        // Example: a ring of 14 cut to 5 frees slots 5 to 13; with a delay of 0 or more, every
        // slot is freed.
        const size_t used = _delay < 0.0 ? _ringLength : 0;
        for (size_t i = used; i < _videoRing.size(); ++i) {
            if (_videoRing[i].p_data != nullptr) {
                NDIRuntime::active().calls().framesync_free_video(_frameSync, &_videoRing[i]);
                ++returned;
            }
            _videoRing[i] = AVFramesContainer::emptyVideoFrame();
        }
        source.heldPictures.fetch_sub(returned, std::memory_order_release);
        _trimPictures = false;
    }
    if (!(_delay < 0.0) || !_ready || _ringLength == 0) {
        return;
    }
    // Unlike delayAudio, the index advances before the swap; the source's frame receives the
    // picture held ringLength pictures ago.
    _videoIndex = (_videoIndex + 1) % _ringLength;
    NDIlib_video_frame_v2_t& slot = _videoRing[_videoIndex];
    std::swap(source.videoFrame, slot);
    // Net pictures now held: the first pass through empty slots counts +1 each, and in steady
    // state a picture in and one out count 0.
    const int change = (slot.p_data != nullptr ? 1 : 0) - (source.videoFrame.p_data != nullptr ? 1 : 0);
    source.heldPictures.fetch_add(change, std::memory_order_release);
}

void AVDelayLine::reportClamp() {
    double delay = 0.0;
    uint64_t asked = 0;
    uint64_t kept = 0;
    size_t bytes = 0;
    {
        std::lock_guard lock(_mutex);
        delay = _delay;
        asked = videoRingLengthAsked(_delay, _frameRateN, _frameRateD);
        kept = _ringLength;
        bytes = _pictureBytes;
    }
    // Warns only when the byte budget cut the ring below the asked length.
    if (asked > kept && _ready) {
        qWarning() << "A/V delay of" << std::lround(delay * 1000.0) << "ms held to" << kept << "pictures of" << bytes
                   << "bytes: at most" << (EngineLimits::kMaxVideoRingBytes >> 20) << "MiB of pictures per sender";
    }
}

void AVDelayLine::releaseVideo() {
    AVFramesContainer* source = nullptr;
    {
        std::lock_guard lock(_mutex);
        source = _videoSource;
    }
    if (source == nullptr) {
        return;
    }
    // scoped_lock takes both mutexes without deadlocking against another thread that locks them in
    // the other order.
    std::scoped_lock lock(source->videoMutex, _mutex);
    returnPictures(*source);
}

bool AVDelayLine::tryReleaseVideo() {
    AVFramesContainer* source = nullptr;
    {
        // Never blocks: false means a lock was busy and the caller may try again; true means
        // nothing was held or everything was returned.
        std::unique_lock lock(_mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            return false;
        }
        source = _videoSource;
    }
    if (source == nullptr) {
        return true;
    }
    // std::try_lock returns -1 only when both locks were taken; otherwise it has already released
    // any it got.
    if (std::try_lock(source->videoMutex, _mutex) != -1) {
        return false;
    }
    std::lock_guard video(source->videoMutex, std::adopt_lock);
    std::lock_guard own(_mutex, std::adopt_lock);
    returnPictures(*source);
    return true;
}

void AVDelayLine::returnPictures(AVFramesContainer& source) {
    int returned = 0;
    for (NDIlib_video_frame_v2_t& slot : _videoRing) {
        if (slot.p_data != nullptr) {
            NDIRuntime::active().calls().framesync_free_video(_frameSync, &slot);
            ++returned;
        }
        slot = AVFramesContainer::emptyVideoFrame();
    }
    source.heldPictures.fetch_sub(returned, std::memory_order_release);
    // The line is detached until the next attachVideoSource.
    _videoSource = nullptr;
    _frameSync = nullptr;
    _videoIndex = 0;
}

double AVDelayLine::delay() {
    std::lock_guard lock(_mutex);
    return _delay;
}

uint64_t AVDelayLine::ringLength() {
    std::lock_guard lock(_mutex);
    return _ringLength;
}

bool AVDelayLine::ready() {
    std::lock_guard lock(_mutex);
    return _ready;
}

size_t AVDelayLine::audioRingSize() {
    std::lock_guard lock(_mutex);
    return _audioRing.size();
}

size_t AVDelayLine::videoRingSize() {
    std::lock_guard lock(_mutex);
    return _videoRing.size();
}

size_t AVDelayLine::heldPictures() {
    std::lock_guard lock(_mutex);
    // Counted from the ring itself, independent of the source's heldPictures counter.
    size_t held = 0;
    for (const NDIlib_video_frame_v2_t& slot : _videoRing) {
        held += slot.p_data != nullptr ? 1 : 0;
    }
    return held;
}
