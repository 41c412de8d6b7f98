/*
 * Couples source frames arriving through push() to output blocks taken by pull(), keeping the
 * fifo's fill level steady. pull() stays silent while priming until the level reaches primeLevel,
 * then either passes samples straight through (equal rates) or resamples at `_ratio`. regulate()
 * runs once per full block and steers `_ratio` with a proportional-integral loop; it moves an
 * equal-rate stream into resampling when the level drifts and back out once the loop stays calm.
 * An overrun or an underrun returns the stream to priming. makeStorage() can build storage ahead,
 * and adopt() installs it without allocating.
 */
#include "AudioSync.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace ndiruntime {

namespace {

// Samples of already played audio run through the converter when it takes
// over, so that it starts with a history instead of a click.
constexpr size_t historyFrames = 64;
// Extra source samples the converter needs beyond a block (its look-ahead).
constexpr size_t converterMargin = 64;
constexpr double loopRate = 1.0 / 150.0; // per capture: the loop settles in about 150 captures
// Each capture, the error follows the measured level by a sixteenth of the gap, which smooths
// scheduling jitter.
constexpr double errorSmoothing = 1.0 / 16.0;
// The correction is clamped to ±1% of the base ratio.
constexpr double maxCorrection = 0.01;
// At equal rates the converter is dropped after 400 captures in a row with a correction under this
// value and an error within the calm band.
constexpr double calmCorrection = 5e-5;
constexpr size_t calmCapturesBeforePassThrough = 400;
// A scheduling hiccup moves the level for a moment; drift moves it for good.
constexpr size_t windowsOutsideBeforeResampling = 3;

double blockInSource(size_t blockSize, size_t frameSize, double baseRatio) {
    size_t block = blockSize ? blockSize : frameSize;
    return static_cast<double>(block) / baseRatio;
}

// One block and one source frame, so that a late frame is survived, plus the
// converter's look-ahead, so that it can take over after the level slipped by
// a frame.
size_t primeLevel(size_t blockSize, size_t frameSize, double baseRatio) {
    return static_cast<size_t>(std::ceil(blockInSource(blockSize, frameSize, baseRatio))) + frameSize + converterMargin;
}

// Above this level push() drops the content back to primeLevel, which leaves four blocks or frames
// of slack, whichever is larger.
size_t highWater(size_t blockSize, size_t frameSize, double baseRatio) {
    size_t block = static_cast<size_t>(std::ceil(blockInSource(blockSize, frameSize, baseRatio)));
    return primeLevel(blockSize, frameSize, baseRatio) + 4 * std::max(block, frameSize);
}

// For example, with block 512, frame 1024 and equal rates, primeLevel is 1600, highWater is 5696
// and the ring is 5696 + 1024 + 128 + 64 = 6912 frames.
size_t ringFramesFor(size_t blockSize, size_t frameSize, double baseRatio) {
    return highWater(blockSize, frameSize, baseRatio) + frameSize + 2 * historyFrames + converterMargin;
}

size_t interleavedInFrames(size_t blockSize, size_t frameSize, double baseRatio) {
    // Leaves room for the source that a block needs at the largest correction, plus the look-ahead
    // and the replayed history.
    return static_cast<size_t>(std::ceil(blockInSource(blockSize, frameSize, baseRatio) * (1.0 + maxCorrection))) +
           converterMargin + historyFrames;
}

size_t interleavedOutFrames(size_t blockSize) {
    // Holds at least historyFrames, because engage() replays that many into it.
    return std::max(blockSize, historyFrames);
}

double baseRatioOf(int outputRate, int sourceRate) {
    // An output rate of 0 (nothing pulled yet) is treated as equal rates.
    return outputRate ? static_cast<double>(outputRate) / sourceRate : 1.0;
}

} // namespace

bool AudioSync::tooLong(const AudioDescriptor& audio) {
    // Compares samples × 1000 against rate × limit, so no division is needed.
    return static_cast<int64_t>(audio.samples) * 1000 > static_cast<int64_t>(audio.sampleRate) * maxFrameMilliseconds;
}

size_t AudioSync::ringFrames(const AudioDescriptor& audio, size_t blockSize, int outputRate) {
    return ringFramesFor(blockSize, static_cast<size_t>(audio.samples), baseRatioOf(outputRate, audio.sampleRate));
}

AudioSync::Storage AudioSync::makeStorage(const AudioDescriptor& audio, size_t blockSize, int outputRate) {
    const size_t frameSize = static_cast<size_t>(audio.samples);
    const double ratio = baseRatioOf(outputRate, audio.sampleRate);
    const size_t needed = ringFramesFor(blockSize, frameSize, ratio);
    const size_t channels = static_cast<size_t>(audio.channels);
    Storage storage;
    // Sized half as much again as needed, as ensureCapacity() does, so small changes of block or
    // frame size do not reallocate.
    storage.fifo.configure(audio.channels, needed + needed / 2);
    storage.sourceRate = audio.sampleRate;
    storage.converter = std::make_unique<SampleRateConverter>();
    storage.converter->configure(audio.channels);
    storage.interleavedIn.resize(interleavedInFrames(blockSize, frameSize, ratio) * channels);
    storage.interleavedOut.resize(interleavedOutFrames(blockSize) * channels);
    return storage;
}

void AudioSync::adopt(Storage& storage) {
    if (storage.fifo.channels() == 0)
        return;
    // A different channel count or source rate makes the old content useless: the new storage
    // replaces it and the stream primes again.
    if (storage.fifo.channels() != _storage.fifo.channels() || storage.sourceRate != _storage.sourceRate) {
        std::swap(_storage, storage);
        restart();
        return;
    }
    if (storage.fifo.capacity() > _storage.fifo.capacity())
        _storage.fifo.growInto(storage.fifo);
    if (storage.interleavedIn.size() > _storage.interleavedIn.size())
        _storage.interleavedIn.swap(storage.interleavedIn);
    if (storage.interleavedOut.size() > _storage.interleavedOut.size())
        _storage.interleavedOut.swap(storage.interleavedOut);
}

double AudioSync::blockInSource() const {
    return ndiruntime::blockInSource(_blockSize, _frameSize, _baseRatio);
}

size_t AudioSync::primeLevel() const {
    return ndiruntime::primeLevel(_blockSize, _frameSize, _baseRatio);
}

size_t AudioSync::highWater() const {
    return ndiruntime::highWater(_blockSize, _frameSize, _baseRatio);
}

void AudioSync::ensureCapacity() {
    size_t needed = ringFramesFor(_blockSize, _frameSize, _baseRatio);
    if (_storage.fifo.capacity() < needed)
        _storage.fifo.grow(needed + needed / 2);
    size_t channels = static_cast<size_t>(_storage.fifo.channels());
    size_t inFrames = interleavedInFrames(_blockSize, _frameSize, _baseRatio);
    if (_storage.interleavedIn.size() < inFrames * channels)
        _storage.interleavedIn.resize(inFrames * channels);
    size_t outFrames = interleavedOutFrames(_blockSize);
    if (_storage.interleavedOut.size() < outFrames * channels)
        _storage.interleavedOut.resize(outFrames * channels);
}

void AudioSync::restart() {
    _baseRatio = baseRatioOf(_outputRate, _storage.sourceRate);
    _mode = Mode::priming;
}

void AudioSync::push(const AudioDescriptor& audio, const uint8_t* planar) {
    // A new channel count or rate allocates fresh storage here, and adopt() swaps it in and
    // restarts priming.
    if (audio.channels != _storage.fifo.channels() || audio.sampleRate != _storage.sourceRate) {
        Storage fresh = makeStorage(audio, _blockSize, _outputRate);
        adopt(fresh);
    }
    _frameSize = static_cast<size_t>(audio.samples);
    _timecode = audio.timecode;
    _timestamp = audio.timestamp;
    ensureCapacity();
    _storage.fifo.write(planar, _frameSize * sizeof(float), _frameSize);
    // On an overrun the oldest frames are dropped down to primeLevel; for example, a level of 5700
    // over a highWater of 5696 falls to 1600.
    if (_storage.fifo.size() > highWater()) {
        _storage.fifo.discard(_storage.fifo.size() - primeLevel());
        ++_overruns;
        _mode = Mode::priming;
    }
}

void AudioSync::pull(float* out, int channels, int samples, int sampleRate) {
    const size_t count = static_cast<size_t>(samples);
    // The output is zeroed first, so every early return leaves silence.
    std::fill(out, out + static_cast<size_t>(channels) * count, 0.0f);
    if (_storage.sourceRate == 0 || samples <= 0)
        return;
    if (sampleRate <= 0)
        sampleRate = _storage.sourceRate;
    // A new block size or output rate re-derives the ratio and the sizes and starts priming again.
    if (count != _blockSize || sampleRate != _outputRate) {
        _blockSize = count;
        _outputRate = sampleRate;
        _baseRatio = baseRatioOf(_outputRate, _storage.sourceRate);
        _mode = Mode::priming;
        ensureCapacity();
    }
    if (_mode == Mode::priming) {
        if (_storage.fifo.size() < primeLevel())
            return;
        start();
    }
    size_t produced = _mode == Mode::passThrough ? passThrough(out, channels, count) : resample(out, channels, count);
    // A short block: the rest of each channel is silence, it is counted as an underrun, and the
    // next pull primes again.
    if (produced < count) {
        for (int channel = 0; channel < channels; ++channel)
            std::fill(out + static_cast<size_t>(channel) * count + produced,
                      out + static_cast<size_t>(channel + 1) * count, 0.0f);
        ++_underruns;
        _mode = Mode::priming;
        return;
    }
    regulate();
}

void AudioSync::start() {
    _windowCount = 0;
    _windowsOutside = 0;
    _reference = -1.0;
    if (_baseRatio == 1.0) {
        _mode = Mode::passThrough;
        return;
    }
    engage();
}

void AudioSync::engage() {
    _mode = Mode::resampling;
    _error = 0.0;
    _integral = 0.0;
    _calmCaptures = 0;
    _ratio = _baseRatio;
    _storage.converter->reset(_ratio);
    _converterConsumed = 0.0;
    _converterPosition = 0.0;
    // At an unchanged rate the converter first replays recent output, which is
    // thrown away, so that its filter is full of real history.
    if (_baseRatio != 1.0 || !_storage.fifo.unread(historyFrames))
        return;
    size_t channels = static_cast<size_t>(_storage.fifo.channels());
    size_t done = 0;
    while (done < historyFrames) {
        // Feeds the remaining history plus the look-ahead at ratio 1 into interleavedOut, which
        // the next resample overwrites.
        size_t in = std::min(_storage.fifo.size(), historyFrames - done + converterMargin);
        _storage.fifo.peekInterleaved(_storage.interleavedIn.data(), in);
        long used = 0;
        long generated = 0;
        _storage.converter->process(_storage.interleavedIn.data(), static_cast<long>(in),
                                    _storage.interleavedOut.data() + done * channels,
                                    static_cast<long>(historyFrames - done), 1.0, used, generated);
        _storage.fifo.discard(static_cast<size_t>(used));
        _converterConsumed += static_cast<double>(used);
        _converterPosition += static_cast<double>(generated);
        done += static_cast<size_t>(generated);
        if (used == 0 && generated == 0)
            break;
    }
}

void AudioSync::disengage() {
    // These are source frames taken from the fifo but not yet turned into output; they go back, so
    // pass-through resumes where the output stopped.
    double held = _converterConsumed - _converterPosition;
    _storage.fifo.unread(static_cast<size_t>(std::max(0.0, std::round(held))));
    _mode = Mode::passThrough;
    _ratio = 1.0;
    _windowCount = 0;
    _windowsOutside = 0;
}

size_t AudioSync::passThrough(float* out, int channels, size_t samples) {
    size_t available = std::min(samples, _storage.fifo.size());
    _storage.fifo.readPlanar(out, samples, channels, available);
    return available;
}

size_t AudioSync::resample(float* out, int channels, size_t samples) {
    const size_t sourceChannels = static_cast<size_t>(_storage.fifo.channels());
    const size_t inCapacity = _storage.interleavedIn.size() / sourceChannels;
    size_t produced = 0;
    while (produced < samples) {
        size_t want = samples - produced;
        // Asks for about want / ratio source frames plus two, bounded by what the fifo holds and
        // by the staging buffer's room.
        size_t in = std::min(
            {_storage.fifo.size(), static_cast<size_t>(std::ceil(static_cast<double>(want) / _ratio)) + 2, inCapacity});
        _storage.fifo.peekInterleaved(_storage.interleavedIn.data(), in);
        long used = 0;
        long generated = 0;
        _storage.converter->process(_storage.interleavedIn.data(), static_cast<long>(in),
                                    _storage.interleavedOut.data() + produced * sourceChannels, static_cast<long>(want),
                                    _ratio, used, generated);
        _storage.fifo.discard(static_cast<size_t>(used));
        _converterConsumed += static_cast<double>(used);
        // The position is counted in source frames, so consumed minus position is what the
        // converter still holds.
        _converterPosition += static_cast<double>(generated) / _ratio;
        produced += static_cast<size_t>(generated);
        if (used == 0 && generated == 0)
            break;
    }
    // Only channels present on both sides are copied; extra output channels stay as pull() zeroed
    // them.
    for (size_t channel = 0; channel < std::min(sourceChannels, static_cast<size_t>(channels)); ++channel) {
        float* to = out + channel * samples;
        for (size_t index = 0; index < produced; ++index)
            to[index] = _storage.interleavedOut[index * sourceChannels + channel];
    }
    return produced;
}

void AudioSync::regulate() {
    // The level includes the frames held inside the converter, so entering or leaving it does not
    // move the level.
    double held = _mode == Mode::resampling ? _converterConsumed - _converterPosition : 0.0;
    double level = static_cast<double>(_storage.fifo.size()) + held;
    double calmBand = std::max(blockInSource(), static_cast<double>(_frameSize)) / 8.0;

    _window[_windowCount++ % _window.size()] = level;
    // Every 16 pulls, the median of the window is judged.
    if (_windowCount % _window.size() == 0) {
        std::array<double, 16> sorted = _window;
        std::sort(sorted.begin(), sorted.end());
        double median = sorted[sorted.size() / 2];
        // When frames arrive just around capture time, the level flips between
        // two values a frame apart; the reference is the lower one, and only a
        // level below it, or beyond the upper one, means drift.
        double frame = std::max(blockInSource(), static_cast<double>(_frameSize));
        // For example, with reference 1600 and frame 1024, a median below 1088 or above 3136
        // counts as outside.
        bool outside = _reference >= 0.0 && (median < _reference - frame / 2.0 || median > _reference + 1.5 * frame);
        _windowsOutside = outside ? _windowsOutside + 1 : 0;
        // The first full window sets the reference at its lower quartile.
        if (_reference < 0.0)
            _reference = sorted[sorted.size() / 4];
        else if (_mode == Mode::passThrough && _windowsOutside >= windowsOutsideBeforeResampling) {
            engage();
            // The loop starts from the measured offset instead of from zero.
            _error = median - _reference;
        }
    }
    if (_mode != Mode::resampling || _reference < 0.0)
        return;

    // A proportional-integral loop on the fill level, critically damped.
    double perCapture = blockInSource();
    double gainP = 2.0 * loopRate / perCapture;
    double gainI = loopRate * loopRate / perCapture;
    _error += (level - _reference - _error) * errorSmoothing;
    _integral += _error;
    // A level above the reference gives a negative correction. The smaller ratio then consumes
    // more source per output frame and drains the fifo.
    double correction = -(gainP * _error + gainI * _integral);
    if (std::abs(correction) > maxCorrection) {
        // When the correction is clamped, this capture's error is taken back out of the integral
        // so that it does not wind up.
        _integral -= _error;
        correction = std::clamp(correction, -maxCorrection, maxCorrection);
    }
    _ratio = _baseRatio * (1.0 + correction);

    // Only an equal-rate stream can leave the converter.
    if (_baseRatio != 1.0)
        return;
    bool calm = std::abs(correction) < calmCorrection && std::abs(_error) < calmBand;
    _calmCaptures = calm ? _calmCaptures + 1 : 0;
    if (_calmCaptures >= calmCapturesBeforePassThrough)
        disengage();
}

} // namespace ndiruntime
