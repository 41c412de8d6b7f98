// A frame-sync on top of a receiver: it takes every frame the receiver gets
// and serves audio in blocks of the caller's size and rate (see AudioSync)
// and the newest picture whenever asked.
//
// Audio crosses from the receiver thread to the capturing side as whole
// frames: the receiver thread copies a frame, and makes the ring storage for
// a new channel count, rate or frame size, on its own time, then queues it
// under a lock held only to move it; the capturing side takes the queue with
// try_lock and feeds its ring itself. So a capture never waits for the
// receiver thread: when the lock is busy, it plays what its ring holds and
// takes the frames at the next capture.
#pragma once

#include "AudioBufferPool.h"
#include "AudioSync.h"
#include "NDIlib.h"
#include "VideoPicture.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ndiruntime {

class Receiver;

class FrameSync {
public:
    // At most this many frames, and this much audio, wait for the capturing
    // side; later frames are dropped until it takes them.
    static constexpr size_t maxQueuedFrames = 32;
    static constexpr int maxQueuedMilliseconds = 2 * AudioSync::maxFrameMilliseconds;

    // Attaches to the receiver, which must outlive the frame-sync.
    explicit FrameSync(Receiver& receiver);
    // Logs the frames it dropped and the captures that found the queue busy.
    ~FrameSync();
    FrameSync(const FrameSync&) = delete;
    FrameSync& operator=(const FrameSync&) = delete;

    // The receiver thread. Frames longer than AudioSync::maxFrameMilliseconds
    // are dropped (the receiver refuses them before, with a log line).
    void pushAudio(const AudioDescriptor& audio, const uint8_t* planar);
    void pushVideo(std::shared_ptr<const VideoPicture> picture);

    // The capturing side (one thread at a time): exactly `samples` samples per
    // channel at sampleRate, in the source's channel count when channels is 0;
    // an empty frame before any audio arrived. Never waits for the receiver
    // thread, and allocates nothing once the block size and rate are steady.
    void captureAudio(NDIlib_audio_frame_v2_t& frame, int sampleRate, int channels, int samples);
    void freeAudio(const NDIlib_audio_frame_v2_t& frame);
    // The newest picture, lent until it is freed; timecode 0 and no data before the first.
    void captureVideo(NDIlib_video_frame_v2_t& frame);

private:
    friend struct FrameSyncTestAccess;

    // A received frame on its way to the capturing side and back: the
    // capturing side returns it once played, so that the receiver thread frees
    // its samples and the ring storage it replaced.
    struct Incoming {
        AudioDescriptor audio{};
        std::vector<float> samples; // planar, channel after channel
        // Made for this frame when its format or size needs a new ring.
        bool carriesStorage = false;
        AudioSync::Storage storage;
    };

    // Capturing side, with _captureMutex held: returns the frames played at
    // the previous capture and takes the queued ones into the ring.
    void takeIncoming();

    Receiver& _receiver;

    // Guards _queued, _queuedMicroseconds and _returned; both sides hold it
    // only to move frames between these vectors, whose room is reserved.
    std::mutex _handoffMutex;
    std::vector<Incoming> _queued; // oldest first
    int64_t _queuedMicroseconds = 0;
    std::vector<Incoming> _returned;

    // The receiver thread's alone.
    std::vector<Incoming> _collected; // swapped with _returned, then freed
    int _preparedChannels = 0;        // the format and ring capacity of the storage made last
    int _preparedRate = 0;
    size_t _preparedFrames = 0;
    bool _storageUnderway = false; // storage made has not come back yet: one at a time
    std::atomic<uint64_t> _dropped{0};

    // What captures ask for, so that the receiver thread sizes new rings for it.
    std::atomic<int> _captureSamples{0};
    std::atomic<int> _captureRate{0};

    // The capturing side's: held for one capture or one free. The receiver
    // thread never takes it.
    std::mutex _captureMutex;
    std::vector<Incoming> _taking;
    std::vector<Incoming> _played; // goes back at the next capture
    AudioSync _sync;
    AudioBufferPool _pool;
    bool _poolFullLogged = false;
    uint64_t _busyHandoffs = 0; // captures that found _handoffMutex taken

    std::mutex _videoMutex; // guards _newest
    std::shared_ptr<const VideoPicture> _newest;
};

} // namespace ndiruntime
