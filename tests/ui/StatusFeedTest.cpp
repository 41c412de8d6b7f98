// What the page's status line and source badges are told: the clock, the NDI
// runtime and late blocks; each source's state, rate and channels; and each
// message only when it changed, unless the page has just connected.
#include "ui/StatusFeed.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = SourceTracker::Health::State;

// statusMessage builds compact JSON whose keys come out in alphabetical order, and a negative
// late-block count passes through as it stands.
TEST(StatusFeed, statusLineMessage) {
    EXPECT_EQ(StatusFeed::statusMessage({"software clock 48 kHz", 2}, QStringLiteral("built-in")),
              QStringLiteral(R"j({"clock":"software clock 48 kHz","lateBlocks":2,"runtime":"built-in"})j"));
    EXPECT_EQ(StatusFeed::statusMessage({"JACK: system, 44.1 kHz", -1}, QStringLiteral("v6")),
              QStringLiteral(R"j({"clock":"JACK: system, 44.1 kHz","lateBlocks":-1,"runtime":"v6"})j"));
}

TEST(StatusFeed, healthMessageNamesEachSourcesState) {
    const std::vector<SourceTracker::Health> sources{{"H (A)", State::Receiving, 48000, 2},
                                                     {"H (B)", State::Resampling, 44100, 16},
                                                     {"H (<i>C</i>)", State::Waiting, 0, -1},
                                                     {"H (D)", State::Gone, 48000, -1}};
    // Names are object keys, so they come out sorted: "H (<i>C</i>)" leads because '<' sorts
    // before 'A'. A rate of 0 becomes null, a gone source keeps its last rate, and the markup in a
    // name is not escaped.
    EXPECT_EQ(StatusFeed::healthMessage(sources),
              QStringLiteral(R"j({"H (<i>C</i>)":{"channels":-1,"sampleRate":null,"state":"waiting"},)j"
                             R"j("H (A)":{"channels":2,"sampleRate":48000,"state":"receiving"},)j"
                             R"j("H (B)":{"channels":16,"sampleRate":44100,"state":"resampling"},)j"
                             R"j("H (D)":{"channels":-1,"sampleRate":48000,"state":"gone"}})j"));
}

TEST(StatusFeed, sendsWhatChangedAndEverythingToANewPage) {
    // QCoreApplication keeps references to argc and argv, so they are static to outlive this test;
    // the instance is made only if none exists yet.
    static int argc = 1;
    static char name[] = "status-feed-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    DeviceHost::Status status{"software clock 48 kHz", 0};
    std::vector<SourceTracker::Health> health{{"H (A)", State::Receiving, 48000, 2}};
    std::vector<QString> sent;
    // The lambdas read status and health by reference, so the edits below reach the next send.
    StatusFeed feed(
        QStringLiteral("built-in"), [&] { return status; }, [&] { return health; },
        [&](const QString& text) { sent.push_back(QStringLiteral("status ") + text); },
        [&](const QString& text) { sent.push_back(QStringLiteral("health ") + text); });

    // The first send has nothing to compare with, so both messages go out.
    feed.send(false);
    EXPECT_EQ(sent.size(), 2u);
    feed.send(false);
    EXPECT_EQ(sent.size(), 2u) << "nothing changed";
    // Only the status changed, so only the status message is added.
    status.lateBlocks = 1;
    feed.send(false);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent.back().startsWith(QStringLiteral("status "))) << sent.back().toStdString();
    // Only the health changed; its message carries the new state.
    health.front().state = State::Gone;
    feed.send(false);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent.back().contains(QStringLiteral("gone")));
    // send(true) repeats both unchanged messages, taking the count from 4 to 6.
    feed.send(true);
    EXPECT_EQ(sent.size(), 6u) << "a page that has just connected hears both";
}

} // namespace
