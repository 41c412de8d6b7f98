/*
 * Checks BlockRouter, which copies captured source channels into senders' planar audio buffers by
 * per-sender channel mappings. RoutingFixture builds the four tables the router reads: senders
 * whose buffers hold stale values, mappings, captured frames and per-source ready flags. Its
 * route() calls plan() and then route(). Each test fills the tables and routes one block, then
 * compares a sender channel with a ramp from expected() or with silence. One test calls route()
 * again after changing only a ready flag.
 */
#include "ndi/BlockRouter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 512;

// Tables as the controller holds them, with sources whose captured frames the
// test writes directly.
struct RoutingFixture {
    SenderTable senders;
    SenderChannelMappings mappings;
    SourceFrames frames;
    SourceAudioReady ready;
    // Owns the sample arrays that each source frame's p_data points into. Moving a unique_ptr into
    // the vector leaves its array where it is, so those pointers stay valid for the fixture's
    // life.
    std::vector<std::unique_ptr<float[]>> sourceData;
    BlockRouter router;

    void addSender(const std::string& name, int channels) {
        Sender sender;
        sender.name = name;
        // Planar layout: channel k holds floats k*kBlock to (k+1)*kBlock-1. The byte stride set
        // below states this, and channel() reads the buffer back the same way.
        sender.buffer = std::make_unique<float[]>(static_cast<size_t>(channels) * kBlock);
        // Stale values that routing must overwrite.
        std::fill_n(sender.buffer.get(), channels * kBlock, 7.0f);
        sender.audioFrame.no_channels = channels;
        sender.audioFrame.no_samples = kBlock;
        sender.audioFrame.channel_stride_in_bytes = kBlock * static_cast<int>(sizeof(float));
        sender.audioFrame.p_data = sender.buffer.get();
        senders.emplace(name, std::move(sender));
        // One default mapping per channel, so every channel starts unconnected. The map entry must
        // exist for the router to write this sender, as the Unmapped test shows.
        mappings[name].resize(static_cast<size_t>(channels));
    }

    // Channel c of the source holds (c + 1) + sample / 10000 for each sample.
    void addSource(const std::string& name, int channels, int samples, bool active = true, bool isReady = true) {
        // Planar like the senders, but with a stride of samples rather than kBlock, so a short
        // frame packs its channels closer together.
        auto data = std::make_unique<float[]>(static_cast<size_t>(channels) * samples);
        for (int c = 0; c < channels; ++c) {
            for (int s = 0; s < samples; ++s) {
                data[static_cast<size_t>(c * samples + s)] =
                    static_cast<float>(c + 1) + static_cast<float>(s) / 10000.0f;
            }
        }
        auto container = std::make_unique<FramesContainer>();
        container->active = active;
        container->audioFrame.no_channels = channels;
        container->audioFrame.no_samples = samples;
        container->audioFrame.channel_stride_in_bytes = samples * static_cast<int>(sizeof(float));
        container->audioFrame.p_data = data.get();
        // Assigning by name replaces any earlier source of the same name.
        frames[name] = std::move(container);
        // Whether the source was captured this block. The router outputs silence for false rather
        // than holding the last frame.
        ready[name] = isReady;
        sourceData.push_back(std::move(data));
    }

    void connect(const std::string& sender, size_t senderChannel, const std::string& source, uint32_t sourceChannel) {
        mappings[sender][senderChannel] = ChannelMapping{sourceChannel, source};
    }

    void route() {
        // The tests that change only a ready flag call route() alone and still see the change, so
        // the flags are read per block and not fixed by plan().
        router.plan(senders, mappings, frames, ready);
        router.route();
    }

    std::vector<float> channel(const std::string& sender, int k) {
        const NDIlib_audio_frame_v2_t& frame = senders.at(sender).audioFrame;
        return std::vector<float>(frame.p_data + static_cast<size_t>(k) * kBlock,
                                  frame.p_data + static_cast<size_t>(k + 1) * kBlock);
    }

    // Worked example: expected(1, 100) gives 2.0, 2.0001, ... 2.0099 for samples 0 to 99 and zeros
    // for the remaining 412. That is the ramp addSource wrote into channel 1, cut at a 100-sample
    // frame.
    static std::vector<float> expected(int sourceChannel, int samples) {
        std::vector<float> out(kBlock, 0.0f);
        for (int s = 0; s < samples && s < kBlock; ++s) {
            out[static_cast<size_t>(s)] = static_cast<float>(sourceChannel + 1) + static_cast<float>(s) / 10000.0f;
        }
        return out;
    }
};

const std::vector<float> kSilence(kBlock, 0.0f);

struct RoutingCase {
    const char* name;
    std::function<void(RoutingFixture&)> setUp; // builds source "S" and connects "A" channel 0
    std::vector<float> expected;                // sender "A" channel 0 after one block
};

} // namespace

TEST(BlockRouting, eachSenderChannelCarriesExactlyItsSourceChannelOrSilence) {
    const std::vector<RoutingCase> cases = {
        {"second channel of a 2-channel source",
         [](RoutingFixture& f) {
             f.addSource("S", 2, kBlock);
             f.connect("A", 0, "S", 1);
         },
         RoutingFixture::expected(1, kBlock)},
        {"channel past the source's count is silent",
         [](RoutingFixture& f) {
             f.addSource("S", 2, kBlock);
             // Channel 3 does not exist on a 2-channel source.
             f.connect("A", 0, "S", 3);
         },
         kSilence},
        {"unconnected channel is silent", [](RoutingFixture& f) { f.addSource("S", 2, kBlock); }, kSilence},
        {"missing source is silent", [](RoutingFixture& f) { f.connect("A", 0, "S", 0); }, kSilence},
        {"inactive source is silent",
         [](RoutingFixture& f) {
             f.addSource("S", 2, kBlock, false);
             f.connect("A", 0, "S", 0);
         },
         kSilence},
        {"source not captured this block is silent, not held",
         [](RoutingFixture& f) {
             f.addSource("S", 2, kBlock, true, false);
             f.connect("A", 0, "S", 0);
         },
         kSilence},
        {"source with an empty frame is silent",
         [](RoutingFixture& f) {
             f.addSource("S", 2, 0);
             f.connect("A", 0, "S", 0);
         },
         kSilence},
        {"short frame is copied as far as it goes, the rest is silent",
         [](RoutingFixture& f) {
             f.addSource("S", 2, 100);
             f.connect("A", 0, "S", 1);
         },
         RoutingFixture::expected(1, 100)},
    };
    // Each case gets a fresh fixture with a 2-channel sender A. Channel 1 is never connected, so
    // finding it silent also shows that the stale 7.0 fill was overwritten.
    for (const RoutingCase& routingCase : cases) {
        SCOPED_TRACE(routingCase.name);
        RoutingFixture fixture;
        fixture.addSender("A", 2);
        routingCase.setUp(fixture);
        fixture.route();
        EXPECT_EQ(fixture.channel("A", 0), routingCase.expected);
        EXPECT_EQ(fixture.channel("A", 1), kSilence);
    }
}

TEST(BlockRouting, fanOutGivesIdenticalCopies) {
    RoutingFixture fixture;
    fixture.addSender("A", 2);
    fixture.addSender("B", 1);
    fixture.addSource("S", 4, kBlock);
    fixture.connect("A", 0, "S", 2);
    fixture.connect("A", 1, "S", 2);
    fixture.connect("B", 0, "S", 2);
    fixture.route();
    const auto expected = RoutingFixture::expected(2, kBlock);
    EXPECT_EQ(fixture.channel("A", 0), expected);
    EXPECT_EQ(fixture.channel("A", 1), expected);
    EXPECT_EQ(fixture.channel("B", 0), expected);
}

TEST(BlockRouting, sourceThatStopsBeingReadyFallsSilentNextBlockAndReturns) {
    RoutingFixture fixture;
    fixture.addSender("A", 1);
    fixture.addSource("S", 1, kBlock);
    fixture.connect("A", 0, "S", 0);
    fixture.route();
    EXPECT_EQ(fixture.channel("A", 0), RoutingFixture::expected(0, kBlock));
    // Only the flag changes; the plan made by the first route() is reused.
    fixture.ready["S"] = false;
    fixture.router.route();
    EXPECT_EQ(fixture.channel("A", 0), kSilence);
    fixture.ready["S"] = true;
    fixture.router.route();
    EXPECT_EQ(fixture.channel("A", 0), RoutingFixture::expected(0, kBlock));
}

TEST(BlockRouting, senderWithoutMappingsIsNotWrittenAndMonitorIsFound) {
    RoutingFixture fixture;
    fixture.addSender("Monitor", 2);
    fixture.addSender("Unmapped", 1);
    // With no mapping entry the router leaves this sender's buffer alone, so its stale 7.0 fill
    // survives.
    fixture.mappings.erase("Unmapped");
    fixture.route();
    // monitor() points at the table's own "Monitor" entry, not a copy.
    EXPECT_EQ(fixture.router.monitor(), &fixture.senders.at("Monitor"));
    EXPECT_EQ(fixture.channel("Monitor", 0), kSilence);
    EXPECT_EQ(fixture.channel("Unmapped", 0), std::vector<float>(kBlock, 7.0f));
}
