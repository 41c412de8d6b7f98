/*
 * Each routing change is turned into a flat list of feeds, one per sender channel, grouped into
 * per-sender routes; each block then copies one block per sender channel from those feeds. plan()
 * resolves source names into pointers to containers and ready flags, so route() can use them
 * without lookups. fill() writes the copy or silence and returns the source channel's captured
 * peak for the sender's meter.
 */
#include "ndi/BlockRouter.h"

#include "core/EngineLimits.h"

#include <algorithm>
#include <cstring>

// With room reserved for the largest routing the limits allow, the push_backs in plan() never
// reallocate, so planning on the audio thread allocates nothing.
BlockRouter::BlockRouter() {
    _routes.reserve(EngineLimits::kMaxSenders);
    _feeds.reserve(EngineLimits::kMaxSenders * EngineLimits::kMaxSenderChannels);
}

void BlockRouter::plan(SenderTable& senders, const SenderChannelMappings& mappings, const SourceFrames& sourceFrames,
                       const SourceAudioReady& audioReady) {
    _feeds.clear();
    _routes.clear();
    _monitor = nullptr;
    for (auto& [name, sender] : senders) {
        // The monitor is found by name before the mapping check, so a Monitor sender with no
        // mappings is still returned by monitor().
        if (name == "Monitor") {
            _monitor = &sender;
        }
        const auto senderMappings = mappings.find(name);
        if (senderMappings == mappings.end()) {
            continue;
        }
        // A sender's feeds are contiguous. firstFeed is the feed count before its mappings are
        // appended, e.g. a second sender with 4 mappings after one with 2 gets firstFeed 2 and
        // feedCount 4.
        _routes.push_back(SenderRoute{&sender, _feeds.size(), senderMappings->second.size()});
        for (const ChannelMapping& mapping : senderMappings->second) {
            Feed feed;
            feed.sourceChannel = mapping.sourceChannel;
            if (mapping.sourceChannel != ChannelMapping::kUnconnected) {
                const auto frames = sourceFrames.find(mapping.sourceName);
                const auto ready = audioReady.find(mapping.sourceName);
                // frames and ready are set together or not at all, so fill() may dereference ready
                // whenever frames is non-null. An unconnected or unknown source leaves both null,
                // which means silence.
                if (frames != sourceFrames.end() && frames->second != nullptr && ready != audioReady.end()) {
                    feed.frames = frames->second.get();
                    feed.ready = &ready->second;
                }
            }
            _feeds.push_back(feed);
        }
    }
}

void BlockRouter::route() const {
    for (const SenderRoute& route : _routes) {
        NDIlib_audio_frame_v2_t& frame = route.sender->audioFrame;
        // A sender with no buffer or no samples this block is skipped, and its meters are not
        // touched.
        if (frame.p_data == nullptr || frame.no_samples <= 0) {
            continue;
        }
        // The buffer the sender holds now (its own or a delay ring's) bounds what is written.
        const std::size_t channels =
            std::min(route.feedCount, static_cast<std::size_t>(std::max(frame.no_channels, 0)));
        // The stride between channel planes, in floats, e.g. 4096 bytes gives 1024.
        const std::size_t stride = static_cast<std::size_t>(frame.channel_stride_in_bytes) / sizeof(float);
        ChannelPeaks* peaks = route.sender->peaks.get();
        for (std::size_t k = 0; k < channels; ++k) {
            const float peak = fill(frame.p_data + k * stride, frame.no_samples, _feeds[route.firstFeed + k]);
            if (peaks != nullptr) {
                peaks->fold(k, peak);
            }
        }
    }
}

float BlockRouter::fill(float* destination, int samples, const Feed& feed) {
    const std::size_t length = static_cast<std::size_t>(samples);
    const FramesContainer* container = feed.frames;
    // Silence is written unless the source is active and was captured this block, and the mapped
    // channel exists in its frame.
    if (container != nullptr && container->active && *feed.ready) {
        const NDIlib_audio_frame_v2_t& source = container->audioFrame;
        if (source.p_data != nullptr && source.no_samples > 0 && source.no_channels > 0 &&
            feed.sourceChannel < static_cast<uint32_t>(source.no_channels)) {
            // A stride of zero or less is taken as packed planes of no_samples floats each.
            const std::size_t sourceStride =
                source.channel_stride_in_bytes > 0
                    ? static_cast<std::size_t>(source.channel_stride_in_bytes) / sizeof(float)
                    : static_cast<std::size_t>(source.no_samples);
            // A short frame is copied as far as it goes; the rest of the block is silent.
            const std::size_t copied = std::min(length, static_cast<std::size_t>(source.no_samples));
            std::memcpy(destination, source.p_data + feed.sourceChannel * sourceStride, copied * sizeof(float));
            std::memset(destination + copied, 0, (length - copied) * sizeof(float));
            // Only source channels below kChannels have captured peaks, so a higher channel is
            // copied but meters as 0.
            return feed.sourceChannel < ChannelPeaks::kChannels ? container->blockPeaks[feed.sourceChannel] : 0.0f;
        }
    }
    std::memset(destination, 0, length * sizeof(float));
    return 0.0f;
}
