#include "ControllerTestFixture.h"

#include <algorithm>
#include <cmath>

namespace {
const std::string kA = "HOSTX (A)";
const std::string kB = "HOSTX (B)";
const std::string kC = "HOSTX (C)";
const std::string kS1 = "Zelka Sender 1";

using Access = AudioControllerTestAccess;
using namespace std::chrono_literals;
} // namespace

using GoneSources = ControllerTest;

// The bridge and the log hear of a source going once, however often the list
// changes afterwards, and a probe that started before it went does not bring
// it back to the page.
TEST_F(GoneSources, aGoneSourceIsReportedOnce) {
    start();
    Access::sourcesChanged(*controller, {kA, kB});
    Access::channelCountChanged(*controller, kA, 2);
    block();
    listener.take();

    testing::internal::CaptureStderr();
    for (const std::set<std::string>& listed : {std::set<std::string>{kB}, {kB, kC}, {kC}}) {
        Access::sourcesChanged(*controller, listed);
        block();
    }
    Access::channelCountChanged(*controller, kA, -1);
    block();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(listener.take(),
              (std::vector<std::string>{"sourceRemoved " + kA, "sourceAdded " + kC + " -1", "sourceRemoved " + kB}));
    size_t lines = 0;
    for (size_t at = log.find("SOURCE_REMOVED: " + kA); at != std::string::npos;
         at = log.find("SOURCE_REMOVED: " + kA, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
}

// A source gone for the grace time gives its slot up: its receiver and
// frame-sync are destroyed by a discovery task, and the next new source takes
// the slot. When the source comes back it gets a slot and receiver of its own,
// and its connection, kept by name, carries its audio again.
TEST_F(GoneSources, slotOfASourceGoneForTheGraceTimeIsReleasedAndReused) {
    start();
    Access::setGoneGrace(*controller, 200ms);
    auto source = std::make_unique<ConstantSource>("Back Again", 2);
    const std::string name = source->name();
    Access::sourcesChanged(*controller, {name});
    controller->addConnection(name, 1, kS1, 0);
    controller->_processingStarted = true;
    const auto heard = [&] {
        const std::vector<float> channel = Access::senderChannel(*controller, kS1, 0);
        return !channel.empty() && std::abs(channel.back() - ConstantSource::level(1)) < 1e-3f;
    };
    ASSERT_TRUE(blocksUntil(heard));

    source.reset();
    Access::sourcesChanged(*controller, {});
    block();
    EXPECT_EQ(Access::slot(*controller, name), std::make_pair(false, -1)) << "kept through the grace time";
    NdiCalls::clearOrder();
    ASSERT_TRUE(blocksUntil([&] { return Access::slot(*controller, name).second == -2; }));
    EXPECT_EQ(count(name), 1) << "the connection stays";
    EXPECT_TRUE(blocksUntil([&] {
        const auto order = NdiCalls::order();
        return std::count(order.begin(), order.end(), "framesync_destroy") == 1;
    }));

    ConstantSource newcomer("Newcomer", 1);
    Access::sourcesChanged(*controller, {newcomer.name()});
    block();
    EXPECT_EQ(Access::slotCount(*controller), 1u);
    EXPECT_EQ(Access::slot(*controller, newcomer.name()), std::make_pair(true, -1));

    source = std::make_unique<ConstantSource>("Back Again", 2);
    Access::sourcesChanged(*controller, {name, newcomer.name()});
    EXPECT_TRUE(blocksUntil(heard));
    EXPECT_EQ(Access::slotCount(*controller), 2u);
}

// A sender may still hold pictures of its video source: that source keeps its
// slot when it goes, while others give theirs up.
TEST_F(GoneSources, aGoneVideoSourceKeepsItsSlot) {
    start();
    Access::setGoneGrace(*controller, 20ms);
    Access::sourcesChanged(*controller, {kA, kB});
    controller->setVideoSource(kA, kS1);
    controller->_processingStarted = true;
    block();
    Access::sourcesChanged(*controller, {});
    ASSERT_TRUE(blocksUntil([&] { return Access::slot(*controller, kB).second == -2; }));
    EXPECT_EQ(Access::slot(*controller, kA), std::make_pair(false, -1));
}
