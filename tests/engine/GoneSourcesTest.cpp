#include "ControllerTestFixture.h"

#include "core/EngineLimits.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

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

// A crowded network: names beyond the engine's bound get neither a slot nor a
// report, and are offered at a later change of the list, once gone sources
// gave their slots up.
TEST_F(GoneSources, sourcesBeyondTheBoundWaitForFreeSlots) {
    start();
    Access::setGoneGrace(*controller, 20ms);
    controller->_processingStarted = true;
    const auto nameOf = [](size_t i) {
        std::string digits = std::to_string(i);
        return "HOSTX (S" + std::string(4 - digits.size(), '0') + digits + ")";
    };
    std::set<std::string> listed;
    for (size_t i = 0; i < EngineLimits::kMaxSources + 3; ++i) {
        listed.insert(nameOf(i));
    }
    const auto added = [&] {
        std::set<std::string> names;
        for (const std::string& report : listener.take()) {
            if (report.starts_with("sourceAdded ")) {
                names.insert(report.substr(12, report.rfind(' ') - 12));
            }
        }
        return names;
    };

    testing::internal::CaptureStderr();
    Access::sourcesChanged(*controller, listed);
    ASSERT_TRUE(blocksUntil([&] { return Access::queuedEvents(*controller) == 0; }, 20000ms));
    std::set<std::string> offered = added();
    EXPECT_EQ(offered.size(), EngineLimits::kMaxSources);
    EXPECT_FALSE(offered.contains(nameOf(EngineLimits::kMaxSources)));
    EXPECT_EQ(Access::slotCount(*controller), EngineLimits::kMaxSources);

    // Three go and give their slots up; the list changes again.
    for (size_t i = 0; i < 3; ++i) {
        listed.erase(nameOf(i));
    }
    Access::sourcesChanged(*controller, listed);
    ASSERT_TRUE(blocksUntil([&] {
        return Access::slot(*controller, nameOf(0)).second == -2 && Access::slot(*controller, nameOf(1)).second == -2 &&
               Access::slot(*controller, nameOf(2)).second == -2;
    }));
    listed.erase(nameOf(3));
    Access::sourcesChanged(*controller, listed);
    ASSERT_TRUE(blocksUntil([&] { return Access::queuedEvents(*controller) == 0; }));
    const std::string log = testing::internal::GetCapturedStderr();

    offered = added();
    EXPECT_EQ(offered, (std::set<std::string>{nameOf(EngineLimits::kMaxSources), nameOf(EngineLimits::kMaxSources + 1),
                                              nameOf(EngineLimits::kMaxSources + 2)}));
    EXPECT_EQ(Access::slotCount(*controller), EngineLimits::kMaxSources) << "the free slots were taken";
    EXPECT_NE(log.find("3 NDI sources are not offered: the engine follows at most 1024 sources"), std::string::npos);
    EXPECT_NE(log.find("Every NDI source is offered again"), std::string::npos);
}

// What the page's source badges show: a source heard at the engine's rate
// receives, one at another rate is resampled, one whose audio is not known
// yet waits, one no longer listed is gone.
TEST_F(GoneSources, healthFollowsWhatTheProbesHeardAndTheList) {
    using State = SourceTracker::Health::State;
    start();
    Access::sourcesChanged(*controller, {kA, kB, kC});
    block();
    Access::channelCountChanged(*controller, kA, 2);
    Access::channelCountChanged(*controller, kB, 16);
    Access::sampleRateSeen(*controller, kA, 48000);
    Access::sampleRateSeen(*controller, kB, 44100);
    Access::sampleRateSeen(*controller, "HOSTX (Never listed)", 48000);
    block();
    EXPECT_EQ(controller->sourceHealth(),
              (std::vector<SourceTracker::Health>{
                  {kA, State::Receiving, 48000, 2}, {kB, State::Resampling, 44100, 16}, {kC, State::Waiting, 0, -1}}));

    Access::sourcesChanged(*controller, {kB, kC});
    block();
    EXPECT_EQ(controller->sourceHealth().front(), (SourceTracker::Health{kA, State::Gone, 48000, -1}));
}
