/*
 * Under the tables lock, takes the channel peaks of each requested source and sender, and stamps
 * each found source's container with a deadline kReceivedFor ahead. Results keep the order of the
 * request, and entries the tables do not fully hold are dropped.
 */
#include "audio/LevelMeters.h"

#include <algorithm>

LevelMeters::Levels LevelMeters::take(const std::vector<std::string>& sources,
                                      const std::vector<std::string>& senders) {
    Levels levels;
    levels.sources.reserve(sources.size());
    levels.senders.reserve(senders.size());
    const auto until = std::chrono::steady_clock::now() + kReceivedFor;
    // Stored as steady_clock nanoseconds so that the deadline fits in the container's atomic
    // int64.
    const int64_t untilNs = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const auto read = [](ChannelPeaks& peaks, std::size_t channels) {
        // Capped at ChannelPeaks::kChannels, so a source with more channels reads only the tracked
        // ones.
        std::vector<float> values(std::min(channels, ChannelPeaks::kChannels));
        for (std::size_t c = 0; c < values.size(); ++c) {
            values[c] = peaks.take(c);
        }
        return values;
    };

    std::lock_guard tables(_tables.mutex);
    for (const std::string& name : sources) {
        const auto frames = _tables.sourceFrames.find(name);
        const auto index = _tables.sourceIndex.find(name);
        // The source needs a container, an index entry and an index inside ndiRecvDataList before
        // its channel count can be read.
        if (frames == _tables.sourceFrames.end() || frames->second == nullptr || index == _tables.sourceIndex.end() ||
            index->second.index < 0 ||
            static_cast<std::size_t>(index->second.index) >= _tables.ndiRecvDataList.size()) {
            continue;
        }
        FramesContainer& container = *frames->second;
        container.meteredUntil.store(untilNs, std::memory_order_relaxed);
        const int32_t channels = _tables.ndiRecvDataList[static_cast<std::size_t>(index->second.index)].channelCount;
        // A negative channel count reads as zero channels, giving an empty peaks list.
        levels.sources.push_back(Item{name, read(container.peaks, static_cast<std::size_t>(std::max(channels, 0)))});
    }
    for (const std::string& name : senders) {
        const auto sender = _tables.senders.find(name);
        const auto mappings = _tables.senderChannelMappings.find(name);
        if (sender == _tables.senders.end() || sender->second.peaks == nullptr ||
            mappings == _tables.senderChannelMappings.end()) {
            continue;
        }
        // A sender has one peak per channel mapping.
        levels.senders.push_back(Item{name, read(*sender->second.peaks, mappings->second.size())});
    }
    return levels;
}
