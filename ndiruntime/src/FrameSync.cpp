/*
 * Bridges the receiver thread and the capturing side for one receiver. pushAudio copies each audio
 * frame and, when the format or ring size changes, builds the ring storage. It queues the result
 * under _handoffMutex, which both sides hold only to move frames. captureAudio takes the queue
 * with try_lock, adopts any storage, feeds the AudioSync ring and pulls a block into a pooled
 * buffer. Played frames travel back through _returned, so their memory is freed on the receiver
 * thread. Video keeps only the newest picture, behind its own mutex.
 */
#include "FrameSync.h"

#include "Log.h"
#include "PictureLedger.h"
#include "Receiver.h"

#include <algorithm>
#include <utility>

namespace ndiruntime {

FrameSync::FrameSync(Receiver& receiver) : _receiver(receiver) {
    // Frames only move between these vectors: their room is made here. The
    // played ones come back at most one capture and one push late, so twice
    // the queue is enough for them.
    _queued.reserve(maxQueuedFrames);
    _taking.reserve(maxQueuedFrames);
    _played.reserve(2 * maxQueuedFrames);
    _returned.reserve(2 * maxQueuedFrames);
    _collected.reserve(2 * maxQueuedFrames);
    _receiver.attach(this);
}

FrameSync::~FrameSync() {
    // Detaching first means no push can arrive while the members are being destroyed.
    _receiver.detach(this);
    if (_dropped > 0 || _busyHandoffs > 0)
        logLine("frame-sync for %s: %llu audio frames dropped, %llu captures found the queue busy",
                _receiver.sourceName().c_str(), static_cast<unsigned long long>(_dropped.load()),
                static_cast<unsigned long long>(_busyHandoffs));
}

void FrameSync::pushAudio(const AudioDescriptor& audio, const uint8_t* planar) {
    // What the capturing side played is freed here, off its thread.
    {
        std::lock_guard lock(_handoffMutex);
        // _collected was cleared at the end of the previous call, so after the swap _returned is
        // empty again and keeps its reserved room.
        _collected.swap(_returned);
    }
    for (const Incoming& played : _collected)
        _storageUnderway = _storageUnderway && !played.carriesStorage;
    _collected.clear();

    if (audio.channels < 1 || audio.channels > WireFormat::maxChannels || audio.samples < 1 ||
        AudioSync::tooLong(audio)) {
        ++_dropped;
        return;
    }
    // For example, 480 samples at 48000 Hz gives 10000 microseconds. The queue cap is 200 ms, so
    // twenty such frames fill it.
    const int64_t microseconds = static_cast<int64_t>(audio.samples) * 1000000 / audio.sampleRate;
    {
        // Only the capturing side changes the queue meanwhile, and it only empties it.
        std::lock_guard lock(_handoffMutex);
        if (_queued.size() >= maxQueuedFrames ||
            _queuedMicroseconds + microseconds > int64_t{maxQueuedMilliseconds} * 1000) {
            ++_dropped;
            return;
        }
    }

    Incoming frame;
    frame.audio = audio;
    const size_t blockSize = static_cast<size_t>(_captureSamples.load(std::memory_order_relaxed));
    const int outputRate = _captureRate.load(std::memory_order_relaxed);
    // A larger ring is needed when the capture block or rate grew, not only when the channels or
    // rate changed.
    if (audio.channels != _preparedChannels || audio.sampleRate != _preparedRate ||
        AudioSync::ringFrames(audio, blockSize, outputRate) > _preparedFrames) {
        // A source that changes its format faster than the capturing side takes
        // the new rings loses the frames in between, not memory.
        if (_storageUnderway) {
            ++_dropped;
            return;
        }
        // The allocation happens here on the receiver thread, so the capturing side only swaps the
        // storage in.
        frame.storage = AudioSync::makeStorage(audio, blockSize, outputRate);
        frame.carriesStorage = true;
        _storageUnderway = true;
        _preparedChannels = audio.channels;
        _preparedRate = audio.sampleRate;
        _preparedFrames = frame.storage.fifo.capacity();
    }
    const auto* samples = reinterpret_cast<const float*>(planar);
    // The payload is taken as 32-bit float planar data, channels × samples values in all.
    frame.samples.assign(samples, samples + static_cast<size_t>(audio.channels) * static_cast<size_t>(audio.samples));

    std::lock_guard lock(_handoffMutex);
    _queued.push_back(std::move(frame));
    _queuedMicroseconds += microseconds;
}

void FrameSync::takeIncoming() {
    {
        // try_to_lock keeps a capture from ever blocking on the receiver thread. When the lock is
        // busy, the queued frames wait for the next capture and _played is kept until then.
        std::unique_lock lock(_handoffMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            ++_busyHandoffs;
            return;
        }
        for (Incoming& played : _played)
            _returned.push_back(std::move(played));
        // _taking is empty here, so after the swap the queue is empty and still keeps its reserved
        // room. Its duration drops to zero.
        _taking.swap(_queued);
        _queuedMicroseconds = 0;
    }
    _played.clear();
    for (Incoming& frame : _taking) {
        if (frame.carriesStorage)
            _sync.adopt(frame.storage);
        _sync.push(frame.audio, reinterpret_cast<const uint8_t*>(frame.samples.data()));
        _played.push_back(std::move(frame));
    }
    _taking.clear();
}

void FrameSync::pushVideo(std::shared_ptr<const VideoPicture> picture) {
    // It is declared before the lock_guard, so it is destroyed after the unlock. The old picture
    // is then released outside the lock.
    std::shared_ptr<const VideoPicture> previous; // released outside the lock
    std::lock_guard lock(_videoMutex);
    previous = std::exchange(_newest, std::move(picture));
}

void FrameSync::captureAudio(NDIlib_audio_frame_v2_t& frame, int sampleRate, int channels, int samples) {
    frame = NDIlib_audio_frame_v2_t{};
    frame.sample_rate = sampleRate;
    const bool rateGiven = sampleRate > 0 && sampleRate <= WireFormat::maxSampleRate;
    const bool sizeValid = samples > 0 && samples <= WireFormat::maxSamples;
    std::lock_guard lock(_captureMutex);
    if (sizeValid) {
        // Only valid block sizes are published for sizing rings. A rate of 0 means the source's
        // own rate.
        _captureSamples.store(samples, std::memory_order_relaxed);
        _captureRate.store(rateGiven ? sampleRate : 0, std::memory_order_relaxed);
    }
    // Taking the queue before the hasAudio check lets the very first frames play in this same
    // capture.
    takeIncoming();
    if (!_sync.hasAudio() || !sizeValid)
        return;
    if (!rateGiven)
        sampleRate = frame.sample_rate = _sync.sourceRate();
    // A count of zero or less means the source's channel count. Larger requests are capped at
    // WireFormat::maxChannels, and the channels past the source's come out silent.
    channels = channels > 0 ? std::min(channels, WireFormat::maxChannels) : _sync.sourceChannels();
    float* data = _pool.acquire(static_cast<size_t>(channels) * static_cast<size_t>(samples));
    // A null buffer means every pool buffer is still out. This is logged once, and the frame stays
    // empty.
    if (!data) {
        if (!_poolFullLogged)
            logLine("frame-sync for %s: captured audio is never freed; returning none", _receiver.sourceName().c_str());
        _poolFullLogged = true;
        return;
    }
    _sync.pull(data, channels, samples, sampleRate);
    frame.no_channels = channels;
    frame.no_samples = samples;
    frame.timecode = _sync.timecode();
    frame.p_data = data;
    // The stride is one channel's bytes, for example 512 samples × 4 = 2048, which matches the
    // planar layout that pull writes.
    frame.channel_stride_in_bytes = samples * static_cast<int>(sizeof(float));
    frame.timestamp = _sync.timestamp();
}

void FrameSync::freeAudio(const NDIlib_audio_frame_v2_t& frame) {
    if (!frame.p_data)
        return;
    // The pool is shared with captureAudio, so it is released under the same mutex.
    std::lock_guard lock(_captureMutex);
    _pool.release(frame.p_data);
}

void FrameSync::captureVideo(NDIlib_video_frame_v2_t& frame) {
    std::shared_ptr<const VideoPicture> newest;
    {
        std::lock_guard lock(_videoMutex);
        // Only the shared_ptr is copied under the lock; lending happens outside it.
        newest = _newest;
    }
    if (!newest) {
        frame = NDIlib_video_frame_v2_t{};
        return;
    }
    PictureLedger::instance().lend(std::move(newest), frame);
}

} // namespace ndiruntime
