#include "ControllerTestFixture.h"

#include <algorithm>

// The page's level meters read what the captures and the blocks saw: a source
// channel's peak, the same peak in the sender channel it feeds, silence in a
// sender channel nothing feeds. A source the page shows is received even
// while nothing routes it, and only for as long as the page keeps asking.
namespace {
using Access = AudioControllerTestAccess;
using namespace std::chrono_literals;
const std::string kS1 = "Zelka Sender 1";

using LevelMetersTest = ControllerTest;

TEST_F(LevelMetersTest, sourceAndSenderChannelsReadThePeaksSinceTheLastReading) {
    start();
    ConstantSource source("Meters", 3);
    Access::sourcesChanged(*controller, {source.name()});
    Access::channelCountChanged(*controller, source.name(), 3);
    controller->_processingStarted = true;
    block();

    // Shown, not routed: the source is received for the meters alone.
    const auto sourceLevels = [&] {
        const LevelMeters::Levels levels = controller->takeLevels({source.name(), "HOSTX (Unknown)"}, {});
        return levels.sources.empty() ? std::vector<float>{} : levels.sources.front().peaks;
    };
    std::vector<float> peaks;
    ASSERT_TRUE(blocksUntil([&] {
        peaks = sourceLevels();
        return !peaks.empty() && peaks[2] > 0.0f;
    }));
    EXPECT_EQ(peaks,
              (std::vector<float>{ConstantSource::level(0), ConstantSource::level(1), ConstantSource::level(2)}));
    EXPECT_EQ(controller->takeLevels({"HOSTX (Unknown)"}, {"No Such Sender"}).sources.size(), 0u);

    controller->addConnection(source.name(), 1, kS1, 0);
    std::vector<float> sender;
    ASSERT_TRUE(blocksUntil([&] {
        const LevelMeters::Levels levels = controller->takeLevels({}, {kS1});
        sender = levels.senders.empty() ? std::vector<float>{} : levels.senders.front().peaks;
        return !sender.empty() && sender[0] > 0.0f;
    }));
    EXPECT_EQ(sender, (std::vector<float>{ConstantSource::level(1), 0.0f, 0.0f, 0.0f}));
    // A reading starts the next stretch: without a block in between there is nothing new.
    EXPECT_EQ(controller->takeLevels({}, {kS1}).senders.front().peaks, (std::vector<float>(4, 0.0f)));
}

TEST_F(LevelMetersTest, aSourceShownOnlyInTheMetersIsNoLongerReceivedOnceThePageStopsAsking) {
    start();
    ConstantSource source("Shown", 1);
    Access::sourcesChanged(*controller, {source.name()});
    Access::channelCountChanged(*controller, source.name(), 1);
    controller->_processingStarted = true;
    ASSERT_TRUE(blocksUntil([&] {
        const LevelMeters::Levels levels = controller->takeLevels({source.name()}, {});
        return !levels.sources.empty() && levels.sources.front().peaks == std::vector<float>{ConstantSource::level(0)};
    }));
    NdiCalls::clearOrder();
    EXPECT_TRUE(blocksUntil(
        [&] {
            const auto order = NdiCalls::order();
            return std::count(order.begin(), order.end(), "framesync_destroy") == 1;
        },
        LevelMeters::kReceivedFor + 3000ms));
}
} // namespace
