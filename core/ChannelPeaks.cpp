#include "core/ChannelPeaks.h"

#include <algorithm>
#include <cmath>

void ChannelPeaks::fold(std::size_t channel, float peak) noexcept {
    if (channel >= kChannels) {
        return;
    }
    std::atomic<float>& held = _peaks[channel];
    float current = held.load(std::memory_order_relaxed);
    // Only a higher peak writes: most blocks only read.
    while (peak > current && !held.compare_exchange_weak(current, peak, std::memory_order_relaxed)) {
    }
}

float ChannelPeaks::take(std::size_t channel) noexcept {
    return channel < kChannels ? _peaks[channel].exchange(0.0f, std::memory_order_relaxed) : 0.0f;
}

float ChannelPeaks::peakOf(const float* data, std::size_t samples) noexcept {
    // A NaN sample compares false and leaves the peak as it is.
    float peak = 0.0f;
    for (std::size_t i = 0; i < samples; ++i) {
        peak = std::max(peak, std::fabs(data[i]));
    }
    return peak;
}
