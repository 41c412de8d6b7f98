/*
 * A planar ring buffer. Each channel owns a `_capacity`-long stretch of `_samples`, and all
 * channels share one read index and size, so frame i of channel k sits at k × capacity + (read +
 * i) mod capacity. Writes append at read + size and are clipped to the free space; reads and
 * discard() advance read. `_history` counts the frames just behind read that no write has yet
 * overwritten, and those are what unread() may restore.
 */
#include "AudioFifo.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ndiruntime {

void AudioFifo::configure(int channels, size_t capacity) {
    _channels = channels;
    _capacity = capacity;
    _samples.assign(static_cast<size_t>(channels) * capacity, 0.0f);
    _read = 0;
    _size = 0;
    _history = 0;
}

void AudioFifo::grow(size_t capacity) {
    if (capacity <= _capacity)
        return;
    AudioFifo larger;
    larger.configure(_channels, capacity);
    growInto(larger);
}

void AudioFifo::growInto(AudioFifo& larger) {
    for (int channel = 0; channel < _channels; ++channel) {
        const float* from = _samples.data() + static_cast<size_t>(channel) * _capacity;
        float* to = larger._samples.data() + static_cast<size_t>(channel) * larger._capacity;
        // Unwraps the content: frames are copied oldest first, starting at index 0 of each larger
        // channel stretch.
        for (size_t index = 0; index < _size; ++index)
            to[index] = from[(_read + index) % _capacity];
    }
    larger._size = _size;
    larger._read = 0;
    larger._history = 0;
    // std::swap moves the members, so the vectors trade storage and no samples are copied again.
    std::swap(*this, larger);
}

void AudioFifo::write(const uint8_t* planar, size_t channelStrideBytes, size_t frames) {
    frames = std::min(frames, space());
    size_t start = (_read + _size) % _capacity;
    // Splits the write at the end of the ring. With capacity 8, start 6 and 5 frames, 2 frames go
    // to slots 6..7 and 3 go to slots 0..2.
    size_t first = std::min(frames, _capacity - start);
    for (int channel = 0; channel < _channels; ++channel) {
        const uint8_t* from = planar + static_cast<size_t>(channel) * channelStrideBytes;
        float* ring = _samples.data() + static_cast<size_t>(channel) * _capacity;
        std::memcpy(ring + start, from, first * sizeof(float));
        std::memcpy(ring, from + first * sizeof(float), (frames - first) * sizeof(float));
    }
    _size += frames;
    // New frames may land in the history behind read. With capacity 8 and size 6, at most 2 frames
    // of history remain.
    _history = std::min(_history, _capacity - _size);
}

void AudioFifo::readPlanar(float* out, size_t outStride, int channels, size_t frames) {
    frames = std::min(frames, _size);
    size_t first = std::min(frames, _capacity - _read);
    for (int channel = 0; channel < std::min(channels, _channels); ++channel) {
        const float* ring = _samples.data() + static_cast<size_t>(channel) * _capacity;
        float* to = out + static_cast<size_t>(channel) * outStride;
        std::memcpy(to, ring + _read, first * sizeof(float));
        std::memcpy(to + first, ring, (frames - first) * sizeof(float));
    }
    discard(frames);
}

void AudioFifo::peekInterleaved(float* out, size_t frames) const {
    frames = std::min(frames, _size);
    for (int channel = 0; channel < _channels; ++channel) {
        const float* ring = _samples.data() + static_cast<size_t>(channel) * _capacity;
        size_t position = _read;
        for (size_t index = 0; index < frames; ++index) {
            out[index * static_cast<size_t>(_channels) + static_cast<size_t>(channel)] = ring[position];
            if (++position == _capacity)
                position = 0;
        }
    }
}

void AudioFifo::discard(size_t frames) {
    frames = std::min(frames, _size);
    _read = (_read + frames) % _capacity;
    _size -= frames;
    // Taken frames become history, bounded by the free space, because only free slots still hold
    // them.
    _history = std::min(_history + frames, _capacity - _size);
}

bool AudioFifo::unread(size_t frames) {
    if (frames > _history)
        return false;
    // Adding the capacity before the modulo keeps the size_t from wrapping below zero.
    _read = (_read + _capacity - frames) % _capacity;
    _size += frames;
    _history -= frames;
    return true;
}

} // namespace ndiruntime
