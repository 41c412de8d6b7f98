#pragma once

#include <cstddef>
#include <cstdint>

// Bounds on what the page, the bridge, a channel-mapping file and the network
// may ask of the engine. Requests beyond them are refused with a log line.
namespace EngineLimits {
// The most senders the engine holds, "Monitor" included; a channel-mapping
// file with more sender entries is refused whole.
inline constexpr std::size_t kMaxSenders = 64;
// The most channels one sender may have (NDI carries up to 64 audio channels).
inline constexpr uint32_t kMaxSenderChannels = 64;
// The most channels of one source that the page is offered: a source with more
// is reported with this many (logged).
inline constexpr int32_t kMaxSourceChannels = 64;
// The largest A/V delay either way, in milliseconds.
inline constexpr int kMaxDelayMs = 10000;
// The most sources the engine follows at once, gone ones still holding a slot
// counted: more names on the network are neither offered nor received until
// slots free up (the tables hold room for this many, so no block grows them).
inline constexpr std::size_t kMaxSources = 1024;
// The longest source or sender name kept, in bytes; longer network names are ignored.
inline constexpr std::size_t kMaxNameBytes = 1024;
// The pictures one sender's negative A/V delay may hold, in bytes; a longer
// delay is held to this many pictures, with a log line.
inline constexpr std::size_t kMaxVideoRingBytes = std::size_t{512} << 20;
// Pictures a second that a passed-through stream may have; pictures at any
// other rate are not sent.
inline constexpr int64_t kMinPictureRate = 1;
inline constexpr int64_t kMaxPictureRate = 240;
} // namespace EngineLimits
