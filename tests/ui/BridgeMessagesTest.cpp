// What the bridge tells the page: each engine report becomes its JSON message,
// uiReady replays the sources it was told of and the engine's own routing, and
// a sender the engine cannot take is refused with a message for the page.
#include "BridgeTestSupport.h"

#include "core/EngineLimits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <thread>

using bridgetest::ManualBridge;
using bridgetest::MessageLog;
using Messages = std::vector<std::pair<QString, QString>>;

namespace {

// Members are built anew for every test, so each test starts from a fresh engine and bridge with
// nothing in the log.
class BridgeMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt needs argc and argv to stay valid for as long as the application lives, hence the
        // statics; the application itself is created once and kept for every test in the binary.
        static int argc = 1;
        static char name[] = "bridge-tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    // The engine's first block applies its start-up routing (the default file
    // as written and read back), which it reports.
    void SetUp() override {
        engine.clock->tick();
        // Drops the start-up report so that each test's log starts empty.
        log.take();
    }

    Messages uiReadyMessages() {
        // Drops whatever earlier calls queued, so the result holds only what this uiReady sent.
        log.take();
        bridge.uiReady();
        return log.take();
    }

    // uiReady's messages but the delays, which it sends only once the start
    // gate is open (two seconds after the first uiReady).
    Messages replay() {
        Messages messages = uiReadyMessages();
        // With the delays removed, tests that never open the start gate do not depend on timing.
        std::erase_if(messages, [](const auto& message) { return message.first == "setAVDelaySignal"; });
        return messages;
    }

    bool startGateOpens() {
        const QDeadlineTimer deadline(10000);
        // The gate opens from the event loop, so events are pumped in 50 ms slices for up to ten
        // seconds; the final read decides the result even when the deadline expired just as it
        // opened.
        while (!bridge.audioEngine()._processingStarted && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return bridge.audioEngine()._processingStarted;
    }

// One unconnected channel; the macro is glued to the neighbouring raw literals by string-literal
// concatenation, so "Monitor" gets 2 channels and the three default senders 4, 2 and 6.
#define NONE R"j({"sourceChannel": 0, "sourceName": ""})j"
    // Loads "Monitor" and the default senders. Without a sound card "Monitor"
    // only comes from a file: the page may not add it.
    bool loadMonitor() {
        // Written inside the private environment so that tests never share a file.
        const QString file = environment.path(QStringLiteral("monitor.zelkac"));
        QFile text(file);
        if (!text.open(QIODevice::WriteOnly))
            return false;
        text.write(R"j({"senderChannelMappings": [
            {"senderName": "Monitor", "senderChannelMappings": [)j" NONE "," NONE R"j(]},
            {"senderName": "Zelka Sender 1", "senderChannelMappings": [)j" NONE "," NONE "," NONE "," NONE R"j(]},
            {"senderName": "Zelka Sender 2", "senderChannelMappings": [)j" NONE "," NONE R"j(]},
            {"senderName": "Zelka Sender 3", "senderChannelMappings": [)j" NONE "," NONE "," NONE "," NONE "," NONE
                   "," NONE R"j(]}]})j");
        text.close();
        // The bridge hands out its engine for inspection only; a load is what a file dialog would start.
        if (!const_cast<AudioController&>(bridge.audioEngine()).loadChannelMappings(file.toStdString()))
            return false;
        // A load holds its senders back for its pause while the blocks go on.
        const QDeadlineTimer deadline(5000);
        // The clock is ticked with real sleeps between ticks, because the load's pause runs in
        // wall time; five seconds bounds the wait.
        while (!engineHasSender("Monitor") && !deadline.hasExpired()) {
            engine.clock->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return engineHasSender("Monitor");
    }
#undef NONE

    bool engineHasSender(const std::string& name) const {
        // Reads the engine's own routing, not the bridge's messages, so it shows what the engine
        // actually took.
        const auto routing = bridge.audioEngine().routingSnapshot();
        return std::any_of(routing.begin(), routing.end(), [&](const auto& sender) { return sender.name == name; });
    }

    bridgetest::PrivateEnvironment environment;
    ManualBridge engine;
    QMLWrapper& bridge = *engine.bridge;
    MessageLog log{bridge};
};

// These helpers pair a signal name with its JSON text, matching what MessageLog records.
std::pair<QString, QString> sources(const char* json) {
    return {QStringLiteral("sourcesUpdated"), QString::fromUtf8(json)};
}
std::pair<QString, QString> senders(const char* json) {
    return {QStringLiteral("sendersUpdated"), QString::fromUtf8(json)};
}
std::pair<QString, QString> connections(const char* json) {
    return {QStringLiteral("connectionsUpdated"), QString::fromUtf8(json)};
}
std::pair<QString, QString> delay(const char* json) {
    return {QStringLiteral("setAVDelaySignal"), QString::fromUtf8(json)};
}
std::pair<QString, QString> refused(const QString& message) {
    return {QStringLiteral("senderRefused"), message};
}

// The senders a fresh engine without a sound device starts with.
#define DEFAULT_SENDERS R"j("Zelka Sender 1":4,"Zelka Sender 2":2,"Zelka Sender 3":6)j"

TEST_F(BridgeMessages, uiReadySendsSourcesThenTheEnginesSendersAndConnections) {
    // Order is sources, senders, connections; with nothing reported the sources are "{}" and there
    // are no links, so connections are "[]".
    EXPECT_EQ(replay(), (Messages{sources("{}"), senders("{" DEFAULT_SENDERS "}"), connections("[]")}));
}

// Each message is the whole sorted list; the reports of one burst (before the
// GUI thread runs) make one message.
TEST_F(BridgeMessages, sourceReportsSendTheWholeSortedSourceListOnceABurst) {
    // Each burst runs on the test thread, with no event processing in between, and is then checked
    // as a single message.
    const struct {
        std::function<void()> reports;
        Messages expected;
    } bursts[] = {
        {[&] { bridge.sourceAdded("HOST (Zeta)", -1); }, {sources(R"j({"HOST (Zeta)":-1})j")}},
        {[&] {
             // Two reports in one burst give one message with both entries, keys sorted so that
             // "Alpha" comes before "Zeta".
             bridge.sourceAdded("HOST (Alpha)", 2);
             bridge.sourceChannelsChanged("HOST (Zeta)", 0);
         },
         {sources(R"j({"HOST (Alpha)":2,"HOST (Zeta)":0})j")}},
        {[&] {
             bridge.sourceRemoved("HOST (Alpha)");
             // Removing a name never reported changes nothing and does not stop the message for
             // the real removal.
             bridge.sourceRemoved("never reported");
         },
         {sources(R"j({"HOST (Zeta)":0})j")}},
        {[&] {
             // Two hundred adds and removes cancel out; the only visible change is Zeta going from
             // 0 to 16.
             for (int i = 0; i < 200; ++i)
                 bridge.sourceAdded("HOST (Burst " + std::to_string(i) + ")", 2);
             for (int i = 0; i < 200; ++i)
                 bridge.sourceRemoved("HOST (Burst " + std::to_string(i) + ")");
             bridge.sourceChannelsChanged("HOST (Zeta)", 16);
         },
         {sources(R"j({"HOST (Zeta)":16})j")}},
    };
    for (const auto& burst : bursts) {
        burst.reports();
        EXPECT_EQ(log.take(), burst.expected);
    }
}

TEST_F(BridgeMessages, sourcesReportedFromTwoThreadsAtOnceBothReachTheNextMessage) {
    std::thread first([this] { bridge.sourceAdded("A (one)", 2); });
    std::thread second([this] { bridge.sourceAdded("B (two)", 4); });
    first.join();
    second.join();
    // The two reports may make one or two messages, so only the last one is checked, and it must
    // hold both sources.
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.take().back(), sources(R"j({"A (one)":2,"B (two)":4})j"));
}

TEST_F(BridgeMessages, delayReportCarriesSignedMilliseconds) {
    // Unlike source reports, each delay report is its own message, and negative values are kept as
    // they are.
    bridge.senderDelayChanged("Zelka Sender 1", 250);
    bridge.senderDelayChanged("Zelka Sender 2", -2000);
    EXPECT_EQ(
        log.take(),
        (Messages{{QStringLiteral("setAVDelaySignal"), R"j({"senderDelay":250,"senderName":"Zelka Sender 1"})j"},
                  {QStringLiteral("setAVDelaySignal"), R"j({"senderDelay":-2000,"senderName":"Zelka Sender 2"})j"}}));
}

// A senders report (the engine's, after a load) sends the engine's routing as
// it is when the GUI thread gets to it: connected channels and video, never
// video for "Monitor", and one pair of messages for reports in a row.
TEST_F(BridgeMessages, sendersReportsSendTheEnginesRoutingOnceForReportsInARow) {
    const QString cam = QStringLiteral("HOST (Cam)");
    ASSERT_TRUE(loadMonitor());
    // The tick makes "Out" exist in the engine before links are made to it.
    bridge.senderAdded(QStringLiteral("Out"), 3);
    engine.clock->tick();
    bridge.connectionAdded(cam, 1, QStringLiteral("Monitor"), 0);
    bridge.connectionAdded(cam, 5, QStringLiteral("Out"), 1);
    bridge.connectionAdded(QStringLiteral("HOST (Mic)"), 0, QStringLiteral("Out"), 2);
    bridge.videoConnectionAdded(cam, QStringLiteral("Out"));
    // Video to "Monitor" is accepted as a call but never appears in the routing that is sent.
    bridge.videoConnectionAdded(cam, QStringLiteral("Monitor"));
    engine.clock->tick();
    log.take();

    // The reports' contents are ignored: the messages are built from the engine's routing, so
    // empty arguments still give the full routing.
    SenderChannelMappings ignored;
    SenderVideoSources ignoredVideo;
    // Fifty reports sent from another thread before the GUI thread runs collapse into one senders
    // and connections pair.
    std::thread audio([&] {
        for (int i = 0; i < 50; ++i)
            bridge.sendersChanged(ignored, ignoredVideo);
    });
    audio.join();
    EXPECT_EQ(
        log.take(),
        (Messages{
            senders(R"j({"Monitor":2,"Out":3,)j" DEFAULT_SENDERS "}"),
            connections(
                R"j([{"senderChannel":0,"senderName":"Monitor","sourceChannel":1,"sourceName":"HOST (Cam)"},)j"
                R"j({"senderChannel":1,"senderName":"Out","sourceChannel":5,"sourceName":"HOST (Cam)"},)j"
                R"j({"senderChannel":2,"senderName":"Out","sourceChannel":0,"sourceName":"HOST (Mic)"},)j"
                R"j({"senderChannel":"Video","senderName":"Out","sourceChannel":"Video","sourceName":"HOST (Cam)"}])j")}));
    // The pending flag resets once the GUI thread has sent, so a new report gives a new pair.
    bridge.sendersChanged(ignored, ignoredVideo);
    EXPECT_EQ(log.take().size(), 2u) << "a later report is sent again";
}

TEST_F(BridgeMessages, replayIsTheEnginesRoutingWithoutRefusedLinksOrTheLinksOfARemovedSender) {
    const QString cam = QStringLiteral("HOST (Cam)");
    bridge.sourceAdded(cam.toStdString(), 2);
    bridge.senderAdded(QStringLiteral("Out"), 2);
    bridge.senderAdded(QStringLiteral("Gone"), 1);
    engine.clock->tick();
    bridge.connectionAdded(cam, 1, QStringLiteral("Out"), 0);
    bridge.connectionAdded(cam, 0, QStringLiteral("Out"), 1);
    bridge.videoConnectionAdded(cam, QStringLiteral("Out"));
    bridge.connectionAdded(cam, 1, QStringLiteral("Gone"), 0);
    bridge.videoConnectionAdded(cam, QStringLiteral("Gone"));
    // The engine refuses these: a channel the sender lacks, a sender it lacks.
    bridge.connectionAdded(cam, 0, QStringLiteral("Out"), 2);
    bridge.connectionAdded(cam, 0, QStringLiteral("Nobody"), 0);
    bridge.videoConnectionAdded(cam, QStringLiteral("Nobody"));
    bridge.senderRemoved(QStringLiteral("Gone"));
    // The one message is the sources update from the sourceAdded call above.
    EXPECT_EQ(log.take().size(), 1u) << "slots send nothing themselves";
    // A sender busy with a video pass waits for a later block to go.
    for (int block = 0; block < 100 && engineHasSender("Gone"); ++block)
        engine.clock->tick();

    EXPECT_EQ(
        replay(),
        (Messages{
            sources(R"j({"HOST (Cam)":2})j"), senders(R"j({"Out":2,)j" DEFAULT_SENDERS "}"),
            connections(
                R"j([{"senderChannel":0,"senderName":"Out","sourceChannel":1,"sourceName":"HOST (Cam)"},)j"
                R"j({"senderChannel":1,"senderName":"Out","sourceChannel":0,"sourceName":"HOST (Cam)"},)j"
                R"j({"senderChannel":"Video","senderName":"Out","sourceChannel":"Video","sourceName":"HOST (Cam)"}])j")}));
}

TEST_F(BridgeMessages, replayCarriesTheEnginesDelaysOnceTheStartGateIsOpenButNoneForMonitor) {
    // The first uiReady starts the two-second gate.
    bridge.uiReady();
    ASSERT_TRUE(startGateOpens());
    ASSERT_TRUE(loadMonitor());
    engine.clock->tick();
    bridge.setAVDelay(QStringLiteral("Zelka Sender 1"), 40);
    bridge.setAVDelay(QStringLiteral("Zelka Sender 3"), -2000);
    bridge.setAVDelay(QStringLiteral("Monitor"), 10);
    bridge.setAVDelay(QStringLiteral("Nobody"), 10);

    // Delays come last, one per sender sorted by name; "Zelka Sender 2" reports 0 because it was
    // never set, and neither "Monitor" nor "Nobody" gets one.
    EXPECT_EQ(uiReadyMessages(),
              (Messages{sources("{}"), senders(R"j({"Monitor":2,)j" DEFAULT_SENDERS "}"), connections("[]"),
                        delay(R"j({"senderDelay":40,"senderName":"Zelka Sender 1"})j"),
                        delay(R"j({"senderDelay":0,"senderName":"Zelka Sender 2"})j"),
                        delay(R"j({"senderDelay":-2000,"senderName":"Zelka Sender 3"})j")}));
}

TEST_F(BridgeMessages, aNewSenderBeyondTheLimitIsRefusedWithAMessageForThePageAndALogLine) {
    const bridgetest::LogCapture capture;
    // Starts from the engine's current count (the three defaults), so the loop fills exactly up to
    // the limit the message cites as 64.
    for (std::size_t i = bridge.audioEngine().routingSnapshot().size(); i < EngineLimits::kMaxSenders; ++i)
        bridge.senderAdded(QStringLiteral("Extra %1").arg(i), 1);
    // Applies the extras so the engine holds the full count before the next add.
    engine.clock->tick();
    bridge.senderAdded(QStringLiteral("One too many"), 1);
    // Replacing a sender adds none; a removal makes room.
    bridge.senderAdded(QStringLiteral("Zelka Sender 1"), 2);
    bridge.senderRemoved(QStringLiteral("Extra 10"));
    engine.clock->tick();
    // This only fits because the removal of "Extra 10" was applied by the tick before it.
    bridge.senderAdded(QStringLiteral("Room"), 1);
    engine.clock->tick();

    const QString message =
        QStringLiteral("Cannot add sender \"One too many\": there are already 64 senders, the most there can be");
    EXPECT_EQ(log.take(), (Messages{refused(message)}));
    EXPECT_TRUE(capture.contains(message));
    const auto routing = bridge.audioEngine().routingSnapshot();
    EXPECT_EQ(routing.size(), EngineLimits::kMaxSenders);
    EXPECT_TRUE(engineHasSender("Room"));
    EXPECT_FALSE(engineHasSender("One too many"));
    const auto replaced = std::find_if(routing.begin(), routing.end(),
                                       [](const auto& sender) { return sender.name == "Zelka Sender 1"; });
    ASSERT_NE(replaced, routing.end());
    EXPECT_EQ(replaced->mappings.size(), 2u);
}

TEST_F(BridgeMessages, sendersOutsideTheEngineLimitsAreRefusedWithAMessageAndNeverReachTheEngine) {
    const int limit = int(EngineLimits::kMaxSenderChannels);
    Messages expected;
    // Both negatives, one past the limit (65) and INT_MAX are refused, each message quoting the
    // number that was given.
    for (int count : {-1, INT_MIN, limit + 1, INT_MAX}) {
        const QString name = QStringLiteral("Refused %1").arg(count);
        bridge.senderAdded(name, count);
        expected.push_back(
            refused(QStringLiteral("Cannot add sender \"%1\": a sender has 0 to 64 audio channels, not %2")
                        .arg(name)
                        .arg(count)));
    }
    bridge.senderAdded(QString(), 2);
    expected.push_back(refused(QStringLiteral("Cannot add sender \"\": a sender name has 1 to 1024 bytes, not 0")));
    // A name of 1025 bytes; the message shows only its first 80 characters.
    bridge.senderAdded(QString(qsizetype(EngineLimits::kMaxNameBytes) + 1, QLatin1Char('R')), 2);
    expected.push_back(refused(QStringLiteral("Cannot add sender \"%1\": a sender name has 1 to 1024 bytes, not 1025")
                                   .arg(QString(80, QLatin1Char('R')))));
    // The engine runs on the software clock: "Monitor" would play nowhere.
    bridge.senderAdded(QStringLiteral("Monitor"), 2);
    expected.push_back(refused(QStringLiteral(
        "Cannot add sender \"Monitor\": \"Monitor\" plays on the sound card, and no sound card is in use")));
    // Zero channels (video only) and exactly the limit are both accepted and reach the engine
    // after the next tick.
    bridge.senderAdded(QStringLiteral("Video only"), 0);
    bridge.senderAdded(QStringLiteral("Widest"), limit);
    EXPECT_EQ(log.take(), expected);

    engine.clock->tick();
    // Index 1 of the replay is the senders message.
    EXPECT_EQ(replay()[1], senders(R"j({"Video only":0,"Widest":64,)j" DEFAULT_SENDERS "}"));
}

TEST_F(BridgeMessages, negativeChannelNumbersOfALinkAreRefused) {
    bridge.connectionAdded(QStringLiteral("HOST (Cam)"), -1, QStringLiteral("Zelka Sender 1"), 0);
    bridge.connectionAdded(QStringLiteral("HOST (Cam)"), 0, QStringLiteral("Zelka Sender 1"), -3);
    engine.clock->tick();
    // The engine ends up with no links at all: neither a negative source channel nor a negative
    // sender channel gets through.
    EXPECT_EQ(replay().back(), connections("[]"));
}

TEST_F(BridgeMessages, propertiesReadOnceByThePageHoldProductTitleAndVersions) {
    const PageApi& page = bridge.page();
    EXPECT_EQ(page.property("getTitle").toString(), QStringLiteral("Quorvane"));
    EXPECT_EQ(page.property("productVersion").toString(), QStringLiteral("1.5.2"));
    EXPECT_FALSE(page.property("ndiLibVersion").toString().contains(QLatin1Char(' ')));
    EXPECT_EQ(page.property("ndiRuntime").toString(), QStringLiteral("Quorvane NDI runtime 1.0.0, built-in, advanced"));
    EXPECT_EQ(bridge.property("webUIControllerWebChannel").value<QObject*>(), bridge.channel());
}

TEST(BridgeVersion, ndiVersionIsTheLastWordOfTheRuntimeText) {
    EXPECT_EQ(QMLWrapper::versionNumber("NDI SDK LINUX 5.6.1"), QStringLiteral("5.6.1"));
    EXPECT_EQ(QMLWrapper::versionNumber("5.6.1"), QStringLiteral("5.6.1"));
    // A trailing space leaves an empty last word, so the result is empty rather than the number; a
    // null text is empty as well.
    EXPECT_EQ(QMLWrapper::versionNumber("NDI 5.6.1 "), QString());
    EXPECT_EQ(QMLWrapper::versionNumber(nullptr), QString());
}

} // namespace
