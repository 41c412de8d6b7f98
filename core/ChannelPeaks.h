#pragma once

#include <array>
#include <atomic>
#include <cstddef>

// The peak of each channel since the meters last read it, for the page's
// level meters. One thread folds the peaks of its blocks in (a capture task,
// the audio thread); another takes them, which starts the next stretch. No
// lock: each channel is one atomic.
class ChannelPeaks {
public:
    // NDI carries up to 64 audio channels; channels beyond are not metered.
    static constexpr std::size_t kChannels = 64;

    // The writing thread: raises the channel's peak to `peak` (an absolute
    // sample value). No allocation, no lock.
    void fold(std::size_t channel, float peak) noexcept;
    // The reading thread: the channel's peak since the last take, which
    // starts again from silence.
    float take(std::size_t channel) noexcept;

    // The largest absolute value of `samples` values at `data`.
    static float peakOf(const float* data, std::size_t samples) noexcept;

private:
    std::array<std::atomic<float>, kChannels> _peaks{};
};
