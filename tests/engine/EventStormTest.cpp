/*
 * Stress-tests the controller: a block thread runs raw blocks nonstop while page, discovery, file
 * and reader threads drive it at the same time. After every producer joins and the block thread
 * stops, blocksUntil drains what is still queued, and only then are the controller's per-source
 * connection counts compared with the connected mappings in the routing snapshot.
 */
#include "ControllerTestFixture.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

// Every thread that changes the routing at once, while blocks run back to
// back: the page's requests, discovery's source lists and channel counts,
// loads, saves, delays, lookups and the meters' readings. Under
// ThreadSanitizer no access may race; in every build the tables must come out
// consistent, each connection counted once.
namespace {
using Access = AudioControllerTestAccess;

// Folds any i into six names, Storm 0 to Storm 5, so every thread keeps hitting the same sources;
// source(7) is "HOSTX (Storm 1)".
std::string source(int i) {
    return "HOSTX (Storm " + std::to_string(i % 6) + ")";
}

using EventStorm = ControllerTest;

TEST_F(EventStorm, everyProducerAtOnceLeavesConsistentTables) {
    start();
    controller->_processingStarted = true;
    const auto file = environment.root() / "storm.zelkac";
    // Loaded B maps HOSTX (Storm 9), a name discovery never lists, so the final checks also cover
    // a connection to an unlisted source.
    EngineEnvironment::writeFile(file, R"json({
        "senderChannelMappings": [
            {"senderName": "Loaded A", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": "HOSTX (Storm 0)"}]},
            {"senderName": "Loaded B", "senderChannelMappings": [{"sourceChannel": 2, "sourceName": "HOSTX (Storm 1)"},
                                                                 {"sourceChannel": 1, "sourceName": "HOSTX (Storm 9)"}],
             "videoSource": "HOSTX (Storm 1)"}
        ],
        "senderDelayMappings": [{"senderName": "Loaded B", "delay": 40}]
    })json");

    std::atomic<bool> producing{true};
    // Calls runBlock directly, without waiting for the worker or retrying deferred events, so
    // blocks overlap freely with every producer.
    std::thread blocks([&] {
        while (producing) {
            Access::runBlock(*controller);
        }
    });
    std::thread page([&] {
        for (int i = 0; i < 300; ++i) {
            const std::string sender = "Storm " + std::to_string(i % 4);
            // Four sender names cycle with sizes 2 to 4, so the same sender is re-added with a
            // different channel count.
            controller->addSender(sender, static_cast<uint32_t>(2 + i % 3));
            controller->addConnection(source(i), static_cast<uint32_t>(1 + i % 2), sender, 0);
            controller->addConnection(source(i + 1), 1, "Zelka Sender 1", static_cast<uint32_t>(i % 4));
            controller->setVideoSource(source(i), sender);
            // Delays run from -20 up to 39 as i grows.
            controller->setAVDelay(sender, i % 60 - 20);
            // Every third round undoes its connection and video source; every fifth removes the
            // sender the next round will use.
            if (i % 3 == 0) {
                controller->removeConnection(source(i), 1, sender, 0);
                controller->clearVideoSource(sender);
            }
            if (i % 5 == 0) {
                controller->removeSender("Storm " + std::to_string((i + 1) % 4));
            }
        }
    });
    std::thread discovery([&] {
        for (int i = 0; i < 300; ++i) {
            std::set<std::string> listed;
            for (int k = 0; k < 6; ++k) {
                // Each round leaves out the names with (i + k) % 4 == 0, e.g. i = 0 drops Storm 0
                // and Storm 4, so sources keep leaving and coming back.
                if ((i + k) % 4 != 0) {
                    listed.insert(source(k));
                }
            }
            Access::sourcesChanged(*controller, listed);
            Access::channelCountChanged(*controller, source(i), 1 + i % 4);
        }
    });
    std::thread files([&] {
        const auto copy = environment.root() / "storm-copy.zelkac";
        for (int i = 0; i < 20; ++i) {
            // Each of the 20 loads and saves must succeed while the page thread edits the same
            // routing.
            EXPECT_TRUE(controller->loadChannelMappings(file.string()));
            EXPECT_TRUE(controller->saveChannelMappings(copy.string()));
            EXPECT_FALSE(controller->routingSnapshot().empty());
        }
    });
    // The page's meters and badges read while all that goes on.
    std::thread readers([&] {
        for (int i = 0; i < 300; ++i) {
            controller->takeLevels({source(i), source(i + 1)}, {"Storm 0", "Zelka Sender 1"});
            EXPECT_LE(controller->sourceHealth().size(), 6u);
        }
    });
    page.join();
    discovery.join();
    files.join();
    readers.join();
    producing = false;
    blocks.join();

    // block() also retries deferred events, so the queue reaches zero only once every event has
    // been applied.
    ASSERT_TRUE(blocksUntil([&] { return Access::queuedEvents(*controller) == 0; }));
    std::map<std::string, int32_t> mapped;
    for (const auto& [name, state] : senders()) {
        for (const ChannelMapping& mapping : state.mappings) {
            // Unconnected channels are skipped, so mapped counts only real connections per source.
            if (mapping.sourceChannel != ChannelMapping::kUnconnected) {
                ++mapped[mapping.sourceName];
            }
        }
    }
    for (int k = 0; k < 6; ++k) {
        // mapped[] yields 0 for a source no mapping uses, so the controller must then report 0 for
        // it too.
        EXPECT_EQ(count(source(k)), mapped[source(k)]) << source(k);
    }
    EXPECT_EQ(count("HOSTX (Storm 9)"), mapped["HOSTX (Storm 9)"]);

    // The engine still follows the page.
    controller->addSender("After", 2);
    // Source channel 2 goes to output channel 1 of "After", so the mapping at index 1 must read
    // {2, source(0)}.
    controller->addConnection(source(0), 2, "After", 1);
    block();
    EXPECT_EQ(senders()["After"].mappings[1], (ChannelMapping{2, source(0)}));
}
} // namespace
