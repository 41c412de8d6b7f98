/*
 * Each test drives the audio controller set up by the test fixture: public calls such as
 * addSender, addConnection and loadChannelMappings, and test-access hooks such as sourcesChanged,
 * only queue events, and a block run through block() or Access::runBlock applies them. The checks
 * then read the routing through senders(), the listener's reports, and the counters and call order
 * that NdiCalls records for the NDI runtime. NdiCalls and the listener persist across the steps of
 * a test, so several tests take a starting count, clear the call order or drain the reports before
 * the part they measure. Many tests also rely on start() leaving three default senders, two of
 * which are kS1 and kS2.
 */
#include "ControllerTestFixture.h"

#include "core/EngineLimits.h"

#include <algorithm>
#include <cmath>

#include <functional>
#include <sched.h>
#include <set>
#include <thread>

namespace {
const std::string kA = "HOSTX (A)";
const std::string kB = "HOSTX (B)";
// Neither sender is added by these tests; they count among the three outputs that start() leaves,
// and the checks below show kS1 with four channels and kS2 with two.
const std::string kS1 = "Zelka Sender 1";
const std::string kS2 = "Zelka Sender 2";

using Access = AudioControllerTestAccess;
} // namespace

using RoutingEvents = ControllerTest;

// Each step queues one kind of event; nothing changes before the next block,
// and the block applies it.
TEST_F(RoutingEvents, everyKindIsAppliedByTheNextBlock) {
    start();
    // kind only labels the failure trace; queue runs before the block and check after it.
    struct Step {
        const char* kind;
        std::function<void()> queue;
        std::function<void()> check;
    };
    // The steps run in order, and each one checks state left by the earlier ones, so reordering or
    // removing a step changes what later checks expect.
    const std::vector<Step> steps = {
        {"SOURCE_ADDED",
         [&] {
             Access::sourcesChanged(*controller, {kA, kB});
         },
         [&] {
             // The pair reads as present-and-channel-count: -1 until the source reports its
             // channels, (true, 4) after the next step, and (false, -1) once the source is gone.
             EXPECT_EQ(Access::slot(*controller, kA), std::make_pair(true, -1));
             EXPECT_EQ(Access::captureTaskCount(*controller), 1u);
             // No connection uses A yet; count(kA) rises by one for each sender channel that A
             // feeds.
             EXPECT_EQ(count(kA), 0);
         }},
        {"SOURCE_CHANNELS_CHANGED", [&] { Access::channelCountChanged(*controller, kA, 4); },
         [&] {
             EXPECT_EQ(Access::slot(*controller, kA), std::make_pair(true, 4));
             EXPECT_EQ(listener.take(), std::vector<std::string>{"sourceChannelsChanged " + kA + " 4"});
         }},
        {"CONNECTION_SET",
         [&] {
             controller->addConnection(kA, 1, kS1, 0);
             controller->addConnection(kA, 1, kS1, 1);
             controller->addConnection(kA, 3, kS2, 0);
             // kS2 has two channels, so channel 9 is dropped and adds nothing to count(kA), which
             // goes from 0 to 3.
             controller->addConnection(kA, 0, kS2, 9); // past the sender's channels: ignored
         },
         [&] {
             auto s = senders();
             EXPECT_EQ(s[kS1].mappings[0], (ChannelMapping{1, kA}));
             EXPECT_EQ(s[kS1].mappings[1], (ChannelMapping{1, kA}));
             EXPECT_EQ(s[kS2].mappings, (std::vector<ChannelMapping>{{3, kA}, {}}));
             EXPECT_EQ(count(kA), 3);
         }},
        {"CONNECTION_SET (removal)", [&] { controller->removeConnection(kA, 3, kS2, 0); },
         [&] {
             // The removal puts kS2's channel 0 back to unconnected and lowers count(kA) from 3 to
             // 2.
             EXPECT_EQ(senders()[kS2].mappings, unconnected(2));
             EXPECT_EQ(count(kA), 2);
         }},
        {"VIDEO_SOURCE_SET",
         [&] {
             // An empty source name clears the video source, and a sender that does not exist is
             // not created by this call.
             controller->setVideoSource(kB, kS1);
             controller->setVideoSource("", kS2);
             controller->setVideoSource(kB, "No Such Sender");
         },
         [&] {
             auto s = senders();
             EXPECT_EQ(s[kS1].videoSource, kB);
             EXPECT_EQ(s[kS2].videoSource, "");
             EXPECT_FALSE(s.contains("No Such Sender"));
         }},
        {"VIDEO_SOURCE_CLEARED", [&] { controller->clearVideoSource(kS1); },
         [&] {
             EXPECT_EQ(senders()[kS1].videoSource, "");
         }},
        {"SOURCE_REMOVED", [&] { Access::sourcesChanged(*controller, {kB}); },
         [&] {
             EXPECT_EQ(Access::slot(*controller, kA), std::make_pair(false, -1));
             EXPECT_FALSE(Access::sourceActive(*controller, kA));
             // Keeping the mapping lets the routing work again as soon as the source returns, as
             // the next step shows.
             EXPECT_EQ(senders()[kS1].mappings[0], (ChannelMapping{1, kA})); // the connection stays
         }},
        {"SOURCE_ADDED (returning)",
         [&] {
             Access::sourcesChanged(*controller, {kA, kB});
         },
         [&] {
             EXPECT_EQ(Access::slot(*controller, kA).first, true);
             EXPECT_TRUE(Access::sourceActive(*controller, kA));
         }},
        {"SENDER_REMOVED", [&] { controller->removeSender(kS1); },
         [&] {
             EXPECT_FALSE(senders().contains(kS1));
             // kS1 had channels 0 and 1 fed from A, so count(kA) falls from 2 to 0 and one of the
             // three outputs closes.
             EXPECT_EQ(count(kA), 0); // two channels fed from A: counted down once each
             EXPECT_EQ(NdiCalls::liveSenders.load(), 2);
         }},
        {"SENDER_ADDED", [&] { controller->addSender("New", 3); },
         [&] {
             EXPECT_EQ(senders()["New"].mappings, unconnected(3));
             EXPECT_EQ(NdiCalls::liveSenders.load(), 3);
         }},
        {"SENDERS_CLEARED, SENDER_ADDED, MAPPINGS_APPLIED",
         [&] {
             const auto file = environment.root() / "one.zelkac";
             // The file lists one sender; its sourceChannel 3 appears as channel 2 in the mapping,
             // and the entry with an empty source name stays unconnected.
             EngineEnvironment::writeFile(file, R"json({"senderChannelMappings": [{"senderName": "F",
                 "senderChannelMappings": [{"sourceChannel": 3, "sourceName": "HOSTX (A)"},
                                           {"sourceChannel": 0, "sourceName": ""}]}]})json");
             ASSERT_TRUE(controller->loadChannelMappings(file.string()));
         },
         [&] {
             auto s = senders();
             ASSERT_EQ(s.size(), 1u);
             EXPECT_EQ(s["F"].mappings, (std::vector<ChannelMapping>{{2, kA}, {}}));
             EXPECT_EQ(count(kA), 1);
             // Loading clears the three existing senders first, so only F's output remains, and
             // the three events of the batch produce one sendersChanged report.
             EXPECT_EQ(NdiCalls::liveSenders.load(), 1);
             EXPECT_EQ(listener.sendersChangedCount, 1);
             EXPECT_EQ(listener.lastMappings.size(), 1u);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.kind);
        // The snapshot shows that queueing alone changed nothing; the counter is reset so the last
        // step sees only its own report.
        const auto before = senders();
        listener.sendersChangedCount = 0;
        step.queue();
        EXPECT_EQ(senders(), before) << "applied before the block";
        block();
        // Every event queued by the step must be applied by that one block.
        EXPECT_EQ(Access::queuedEvents(*controller), 0u);
        step.check();
        // Draining the reports keeps one step's reports out of the next step's check.
        listener.take();
    }
}

// The listener, called while the load's batch is applied, queues a new sender from another thread;
// that event must not slip into the running batch.
TEST_F(RoutingEvents, eventsQueuedWhileABatchIsAppliedWaitForTheNextBlock) {
    start();
    std::thread producer;
    listener.onSendersChanged = [&] {
        producer = std::thread([&] { controller->addSender("Late", 1); });
    };
    const auto file = environment.root() / "empty.zelkac";
    // An empty file loads as no senders at all, which the check after the first block relies on.
    EngineEnvironment::writeFile(file, "");
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    block();
    producer.join();
    listener.onSendersChanged = nullptr;
    EXPECT_TRUE(senders().empty());
    // Only "Late" is left queued, and the following block applies it.
    EXPECT_EQ(Access::queuedEvents(*controller), 1u);
    block();
    EXPECT_TRUE(senders().contains("Late"));
}

// What a block must not do itself goes to the engine's worker: the routing
// report (a slow listener does not hold the block up), the delay changes a
// load restores, and the closing of the outputs the block takes off the network.
TEST_F(RoutingEvents, aBlockHandsReportsDelaysAndClosingOutputsToTheWorker) {
    using namespace std::chrono_literals;
    start();
    controller->openStartGateAfter(0ms);
    // Waiting for the gate to open makes the measured block a started one, which hands work to the
    // worker.
    while (!controller->_processingStarted) {
        std::this_thread::sleep_for(1ms);
    }
    const auto file = environment.root() / "one.zelkac";
    EngineEnvironment::writeFile(file, R"json({
        "senderChannelMappings": [{"senderName": "Loaded", "senderChannelMappings": [{"sourceChannel": 0, "sourceName": ""}]}],
        "senderDelayMappings": [{"senderName": "Loaded", "delay": 40}]
    })json");
    std::thread::id reporter;
    // The listener sleeps for 200 ms, so a block that reported on its own thread would exceed the
    // 100 ms limit checked below.
    listener.onSendersChanged = [&] {
        reporter = std::this_thread::get_id();
        std::this_thread::sleep_for(200ms);
    };
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    NdiCalls::clearOrder();
    std::thread::id audio;
    auto took = std::chrono::steady_clock::duration::zero();
    // The block runs on a thread of its own so its id can be compared with the threads that
    // reported and closed outputs.
    std::thread blocks([&] {
        audio = std::this_thread::get_id();
        const auto t0 = std::chrono::steady_clock::now();
        Access::runBlock(*controller);
        took = std::chrono::steady_clock::now() - t0;
    });
    blocks.join();
    EXPECT_LT(took, 100ms) << "the block waited for the listener";
    // Reports and output closing happen on the worker, so the checks below read them only once it
    // has finished.
    Access::waitForWorker(*controller);
    listener.onSendersChanged = nullptr;

    EXPECT_NE(reporter, std::thread::id{});
    EXPECT_NE(reporter, audio);
    const auto reports = listener.take();
    EXPECT_NE(std::find(reports.begin(), reports.end(), "senderDelayChanged Loaded 40"), reports.end());
    const auto destroyers = NdiCalls::senderDestroyThreads();
    // The load replaces the three default senders, and all three outputs are closed off the
    // block's thread.
    EXPECT_EQ(destroyers.size(), 3u) << "the three default senders' outputs";
    EXPECT_EQ(std::count(destroyers.begin(), destroyers.end(), audio), 0);
    EXPECT_EQ(senders().at("Loaded").delayMs, 40);
}

// New sources take capture tasks that the worker made beforehand, so the
// block that applies them starts no thread; the worker then makes new spares.
TEST_F(RoutingEvents, newSourcesTakeSpareCaptureTasks) {
    start();
    const size_t spares = Access::spareCaptureTaskCount(*controller);
    ASSERT_GE(spares, 3u);
    // With the worker stopped, the spare count read after the block shows exactly what the block
    // took.
    Access::stopWorker(*controller); // keeps the spares as the block leaves them
    std::set<std::string> burst;
    for (int i = 0; i < 16; ++i) {
        burst.insert("HOSTX (Burst " + std::to_string(i) + ")");
    }
    Access::sourcesChanged(*controller, burst);
    Access::runBlock(*controller);
    ASSERT_EQ(Access::queuedEvents(*controller), 0u);
    // The sixteen new sources leave three capture tasks, all taken from the spares, so the spare
    // count drops by exactly three.
    EXPECT_EQ(Access::captureTaskCount(*controller), 3u);
    EXPECT_EQ(Access::spareCaptureTaskCount(*controller), spares - 3);
    Access::makeSpareCaptureTasks(*controller);
    EXPECT_EQ(Access::spareCaptureTaskCount(*controller), spares);
}

// The block waits for the captures it started: under load, their workers must
// not queue behind the machine's normal threads.
TEST_F(RoutingEvents, captureTasksRunAtRealTimePriority) {
    // A probe task is checked first, so the test is skipped where the process may not use
    // real-time scheduling.
    BlockTask probe(BlockTask::Priority::RealTime);
    if (!probe.realTime()) {
        GTEST_SKIP() << "real-time scheduling is not allowed here";
    }
    int policy = -1;
    // sched_getscheduler(0) reads the policy of the thread that runs the function, so the result
    // is the task thread's policy.
    probe.launch([](void* result, std::size_t, std::size_t) { *static_cast<int*>(result) = sched_getscheduler(0); },
                 &policy, 0, 0);
    probe.wait();
    EXPECT_EQ(policy, SCHED_FIFO);

    start();
    std::set<std::string> burst;
    for (int i = 0; i < 16; ++i) {
        burst.insert("HOSTX (Burst " + std::to_string(i) + ")");
    }
    Access::sourcesChanged(*controller, burst);
    block();
    EXPECT_EQ(Access::captureTaskCount(*controller), 3u);
    EXPECT_TRUE(Access::captureTasksRealTime(*controller));
}

// A sender the video task is on holds up its own events only.
TEST_F(RoutingEvents, aBusySenderHoldsUpOnlyItsOwnEvents) {
    start();
    Access::sourcesChanged(*controller, {kA});
    block();
    // Marking kS1 busy holds back the two events that touch it (its removal and re-adding); the
    // other three queued events are applied.
    Access::holdVideoTaskOn(*controller, kS1);
    controller->removeSender(kS1);
    controller->addConnection(kA, 0, kS2, 0);
    controller->addSender(kS1, 3);
    Access::sourcesChanged(*controller, {kA, kB});
    controller->addSender("Other", 2);
    block();
    EXPECT_EQ(senders()[kS1].mappings.size(), 4u) << "the busy sender is untouched";
    EXPECT_EQ(senders()[kS2].mappings[0], (ChannelMapping{0, kA}));
    EXPECT_TRUE(senders().contains("Other"));
    EXPECT_TRUE(Access::sourceActive(*controller, kB));
    // The two held events are kS1's removal and its re-adding.
    EXPECT_EQ(Access::queuedEvents(*controller), 2u);

    // A load changes every sender: it waits behind the busy sender's events,
    // and so does everything queued after it.
    const auto file = environment.root() / "empty.zelkac";
    EngineEnvironment::writeFile(file, "");
    // The load touches every sender, so it waits behind kS1's events, and so does the sender added
    // after it, while "Other" stays.
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    controller->addSender("After the load", 1);
    block();
    EXPECT_TRUE(senders().contains("Other"));
    EXPECT_FALSE(senders().contains("After the load"));

    // An empty name releases the busy sender; the next block applies the removal, the re-adding,
    // the load that clears everything and then "After the load".
    Access::holdVideoTaskOn(*controller, {});
    block();
    EXPECT_EQ(Access::queuedEvents(*controller), 0u);
    EXPECT_EQ(senders().size(), 1u);
    EXPECT_TRUE(senders().contains("After the load"));
}

// At shutdown every event that can be applied is, before the file is written,
// however many source events wait.
TEST_F(RoutingEvents, shutdownAppliesEveryEventThatIsNotHeldUp) {
    start();
    std::set<std::string> sources;
    for (int i = 0; i < 100; ++i) {
        sources.insert("HOSTX (Burst " + std::to_string(i) + ")");
    }
    Access::sourcesChanged(*controller, sources);
    // With kS1 held, the connection into kS1 waits, while the connection into kS2 and "Last" must
    // still be applied when the controller is destroyed.
    Access::holdVideoTaskOn(*controller, kS1);
    controller->addConnection(kA, 0, kS1, 1);
    controller->addConnection(kA, 1, kS2, 1);
    controller->addSender("Last", 1);
    // Destroying the controller applies the queued events and writes the default file that the
    // checks read.
    controller.reset();
    const std::string saved = EngineEnvironment::readFile(environment.defaultFile());
    EXPECT_NE(saved.find("\"Last\""), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"json("sourceChannel": 1)json"), std::string::npos) << saved;
}

TEST_F(RoutingEvents, nothingIsAppliedOnceTheFinderStopped) {
    start();
    controller->addSender("Never", 2);
    // With the finder stopped, a block leaves the queue alone; the queued sender is applied only
    // by the next block after the finder runs again.
    Access::setFinderRunning(*controller, false);
    block();
    Access::setFinderRunning(*controller, true);
    EXPECT_FALSE(senders().contains("Never"));
    block();
    EXPECT_TRUE(senders().contains("Never"));
}

TEST_F(RoutingEvents, closedGateSendsNothingButAppliesEvents) {
    start();
    const int sendsBefore = NdiCalls::audioSends;
    controller->addSender("Added", 2);
    // The gate is closed, so these blocks send no audio yet still apply the queued sender.
    for (int i = 0; i < 5; ++i) {
        block();
    }
    EXPECT_EQ(NdiCalls::audioSends - sendsBefore, 0);
    EXPECT_TRUE(senders().contains("Added"));

    controller->_processingStarted = true;
    block();
    // One audio send per sender in the first block after the gate opens: three defaults plus
    // "Added".
    EXPECT_EQ(NdiCalls::audioSends - sendsBefore, 4); // three default senders and "Added"
}

TEST_F(RoutingEvents, removingAndReaddingASenderBeforeTheNextBlockReplacesIt) {
    start();
    Access::sourcesChanged(*controller, {kA});
    controller->addConnection(kA, 0, kS1, 0);
    controller->addConnection(kA, 0, kS1, 3);
    block();
    ASSERT_EQ(count(kA), 2);
    ASSERT_EQ(NdiCalls::liveSenders.load(), 3);

    controller->removeSender(kS1);
    // addSender makes the new output before any block, so for a while both the old and the new
    // outputs are live.
    controller->addSender(kS1, 3);
    EXPECT_EQ(NdiCalls::liveSenders.load(), 4); // the new output exists at once
    block();
    EXPECT_EQ(NdiCalls::liveSenders.load(), 3); // the old one is gone
    // The replacement starts unconnected, so the two connections into the old kS1 no longer count
    // for A.
    EXPECT_EQ(senders()[kS1].mappings, unconnected(3));
    EXPECT_EQ(count(kA), 0);
}

TEST_F(RoutingEvents, addingANameTwiceLeavesOneOutput) {
    start();
    // kS2 already exists, so this replaces it with five channels and the number of live outputs
    // stays three.
    controller->addSender(kS2, 5);
    block();
    EXPECT_EQ(NdiCalls::liveSenders.load(), 3);
    EXPECT_EQ(senders()[kS2].mappings.size(), 5u);
}

// The block never makes an NDI output (that starts the runtime's threads): a
// sender the runtime refused routes without one, and the next add makes it.
TEST_F(RoutingEvents, aSenderTheRuntimeRefusedRoutesWithoutAnOutput) {
    start();
    // Only the output creation inside addSender is refused; the sender itself is still queued and
    // routed.
    NdiCalls::refuseSenders = true;
    const int createsBefore = NdiCalls::senderCreates;
    controller->addSender("Refused", 2);
    NdiCalls::refuseSenders = false;
    controller->addConnection("H (A)", 1, "Refused", 0);
    block();
    // One creation was attempted, inside addSender; the block does not retry it.
    EXPECT_EQ(NdiCalls::senderCreates - createsBefore, 1);
    EXPECT_FALSE(senders()["Refused"].hasOutput);
    EXPECT_EQ(senders()["Refused"].mappings[0], (ChannelMapping{1, "H (A)"}));

    // Adding the name again, with the runtime accepting outputs, gives the sender its output.
    controller->addSender("Refused", 2);
    block();
    EXPECT_TRUE(senders()["Refused"].hasOutput);
}

TEST_F(RoutingEvents, senderAboveTheChannelLimitIsRefused) {
    start();
    controller->addSender("Wide", EngineLimits::kMaxSenderChannels + 1);
    // Both this call and the one above are refused before queueing, so nothing waits; a width
    // exactly at the limit is accepted.
    controller->addSender("", 2);
    EXPECT_EQ(Access::queuedEvents(*controller), 0u);
    controller->addSender("Widest", EngineLimits::kMaxSenderChannels);
    block();
    EXPECT_EQ(senders()["Widest"].mappings.size(), EngineLimits::kMaxSenderChannels);
}

// Senders already there and those still queued count alike; a removal makes room.
TEST_F(RoutingEvents, atMostTheSenderLimitExists) {
    start();
    const size_t defaults = senders().size();
    for (size_t i = defaults; i < EngineLimits::kMaxSenders; ++i) {
        controller->addSender("Extra " + std::to_string(i), 1);
        // The block midway applies some of the additions so that the limit is reached with senders
        // both applied and still queued.
        if (i == defaults + 10) {
            block();
        }
    }
    controller->addSender("One too many", 1);
    // A name already present replaces its sender, so it is applied even at the limit, with the new
    // width of two channels.
    controller->addSender(kS1, 2); // replacing an existing sender adds none
    block();
    EXPECT_EQ(senders().size(), EngineLimits::kMaxSenders);
    EXPECT_FALSE(senders().contains("One too many"));
    EXPECT_EQ(senders()[kS1].mappings.size(), 2u);
    // The removal and the new sender are applied in the same block, and the removal leaves room
    // for the addition.
    controller->removeSender(kS2);
    controller->addSender("Now there is room", 1);
    block();
    EXPECT_TRUE(senders().contains("Now there is room"));
    EXPECT_EQ(senders().size(), EngineLimits::kMaxSenders);
}

TEST_F(RoutingEvents, setAVDelayNeverCreatesASender) {
    start();
    // The delay applies without a block: an unknown sender stays unknown, a delay above
    // kMaxDelayMs leaves 0, and 40 is applied.
    controller->setAVDelay("Unknown", 40);
    controller->setAVDelay(kS1, EngineLimits::kMaxDelayMs + 1);
    controller->setAVDelay(kS2, 40);
    auto s = senders();
    EXPECT_FALSE(s.contains("Unknown"));
    EXPECT_EQ(s[kS1].delayMs, 0);
    EXPECT_EQ(s[kS2].delayMs, 40);
}

// "Monitor" plays on the outputs it fills; every other output is written with
// silence, whatever the device left in it.
TEST_F(RoutingEvents, outputsMonitorDoesNotFillAreSilent) {
    start();
    Access::setHasAudioDevice(*controller, true);
    // Filling the buffers with 9.0 shows any sample the block leaves unwritten.
    std::vector<float> left(512, 9.0f), right(512, 9.0f);
    float* outputs[] = {left.data(), right.data()};

    Access::runBlock(*controller, outputs, 2, 512);
    EXPECT_EQ(left, std::vector<float>(512, 0.0f)) << "no Monitor";
    EXPECT_EQ(right, std::vector<float>(512, 0.0f));

    const auto file = environment.root() / "monitor.zelkac";
    // The file is a bare array of senders rather than an object, and the load accepts it; Monitor
    // has one unconnected channel, so both outputs stay silent.
    EngineEnvironment::writeFile(file, R"([{"senderName": "Monitor",
        "senderChannelMappings": [{"sourceChannel": 0, "sourceName": ""}]}])");
    ASSERT_TRUE(controller->loadChannelMappings(file.string()));
    block();
    std::fill(left.begin(), left.end(), 9.0f);
    std::fill(right.begin(), right.end(), 9.0f);
    Access::runBlock(*controller, outputs, 2, 512);
    EXPECT_EQ(left, std::vector<float>(512, 0.0f));
    EXPECT_EQ(right, std::vector<float>(512, 0.0f)) << "1-channel Monitor";
}

// A real NDI source: its channel reaches a sender and the Monitor output,
// falls silent while the source is gone and comes back with it.
TEST_F(RoutingEvents, connectedSourceChannelIsHeardUntilTheSourceGoesAndAgainWhenItReturns) {
    start();
    ConstantSource source("Tone", 2);
    Access::setHasAudioDevice(*controller, true);
    controller->addSender("Monitor", 2);
    Access::sourcesChanged(*controller, {source.name()});
    controller->addConnection(source.name(), 1, "Monitor", 0);
    controller->addConnection(source.name(), 0, kS1, 2);
    controller->_processingStarted = true;

    std::vector<float> left(512), right(512);
    float* outputs[] = {left.data(), right.data()};
    // A channel carries a level when its first and last samples are within 1e-3 of it.
    const auto carries = [](const std::vector<float>& channel, float level) {
        return !channel.empty() && std::abs(channel.front() - level) < 1e-3f &&
               std::abs(channel.back() - level) < 1e-3f;
    };
    const auto heard = [&] {
        Access::runBlock(*controller, outputs, 2, 512);
        // The source's channel 1 feeds Monitor channel 0, so the left output carries level(1);
        // kS1's channel 2 carries the source's channel 0.
        return carries(left, ConstantSource::level(1)) &&
               carries(Access::senderChannel(*controller, kS1, 2), ConstantSource::level(0));
    };
    ASSERT_TRUE(blocksUntil(heard));
    // Monitor's second channel is unconnected, and kS1's channel 0 is fed by nothing, so both stay
    // silent.
    EXPECT_EQ(right, std::vector<float>(512, 0.0f));
    EXPECT_EQ(Access::senderChannel(*controller, kS1, 0), std::vector<float>(512, 0.0f));

    Access::sourcesChanged(*controller, {});
    block();
    block();
    EXPECT_EQ(Access::senderChannel(*controller, kS1, 2), std::vector<float>(512, 0.0f));

    Access::sourcesChanged(*controller, {source.name()});
    EXPECT_TRUE(blocksUntil(heard));
}

// Shutdown: the default file holds the routing, every NDI output is closed and
// NDI itself is closed last.
TEST_F(RoutingEvents, destructionClosesEveryOutputThenNdi) {
    start();
    ConstantSource source("Shut", 1);
    Access::sourcesChanged(*controller, {source.name()});
    controller->addConnection(source.name(), 0, kS2, 1);
    controller->_processingStarted = true;
    // Waiting until kS2's channel 1 carries sound makes sure the source was received before
    // shutdown.
    ASSERT_TRUE(blocksUntil([&] { return Access::senderChannel(*controller, kS2, 1).front() != 0.0f; }));
    // Clearing the order keeps only shutdown's calls, so the counts below cover the three sender
    // outputs and the single source's receiver.
    NdiCalls::clearOrder();
    const int endsBefore = NdiCalls::runtimeEnds;
    controller.reset();

    const auto order = NdiCalls::order();
    ASSERT_FALSE(order.empty());
    // NDI itself must be closed after every output and receiver.
    EXPECT_EQ(order.back(), "destroy");
    EXPECT_EQ(std::count(order.begin(), order.end(), "send_destroy"), 3);
    EXPECT_EQ(std::count(order.begin(), order.end(), "framesync_destroy"), 1);
    EXPECT_EQ(NdiCalls::runtimeEnds - endsBefore, 1);
    EXPECT_EQ(NdiCalls::liveSenders.load(), 0);
    const std::string saved = EngineEnvironment::readFile(environment.defaultFile());
    EXPECT_NE(saved.find(R"json("sourceName": "QTESTHOST (Shut)")json"), std::string::npos) << saved;
}
