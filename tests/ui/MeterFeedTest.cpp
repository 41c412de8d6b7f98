// The level meters' feed: what the page says it shows is checked before it is
// believed, each message carries every shown channel in dBFS, and nothing is
// sent while the page shows nothing.
#include "ui/MeterFeed.h"

#include "core/EngineLimits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

class MeterFeedTest : public ::testing::Test {
protected:
    // Only an event loop is needed, so a QCoreApplication suffices, created once; argc and argv
    // are static because Qt keeps references to them.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "meter-feed-tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    // Every source and sender asked for has two channels at half and a tenth of full scale.
    MeterFeed feed{[this](const std::vector<std::string>& sources, const std::vector<std::string>& senders) {
                       // Every request is recorded; each sender in the answer gets one silent
                       // channel.
                       asked.emplace_back(sources, senders);
                       LevelMeters::Levels levels;
                       for (const std::string& name : sources)
                           levels.sources.push_back({name, {0.5f, 0.1f}});
                       for (const std::string& name : senders)
                           levels.senders.push_back({name, {0.0f}});
                       return levels;
                   },
                   [this](const QString& text) {
                       // Every message the feed would send to the page is kept as text.
                       sent.push_back(text);
                   }};
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> asked;
    std::vector<QString> sent;
};

TEST_F(MeterFeedTest, decibelsOfAPeak) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The expected values are exact, so decibels rounds: 20·log10(0.5) ≈ -6.02 becomes -6.0. Zero,
    // 1e-9 (≈ -180), NaN and negative peaks give the -120 floor, and infinity the +30 ceiling.
    const std::vector<std::pair<float, double>> cases{{1.0f, 0.0},   {0.5f, -6.0},   {0.1f, -20.0},
                                                      {2.0f, 6.0},   {0.0f, -120.0}, {1e-9f, -120.0},
                                                      {nan, -120.0}, {inf, 30.0},    {-0.5f, -120.0}};
    for (const auto& [peak, db] : cases)
        EXPECT_EQ(MeterFeed::decibels(peak), db) << peak;
}

TEST_F(MeterFeedTest, oneMessageCarriesEveryShownChannel) {
    // Names with parentheses and markup become keys unchanged; each source shows -6 and -20 from
    // the fake's 0.5 and 0.1, the sender -120 from 0.0.
    feed.setShownItems(R"j({"sources": ["HOST (A)", "HOST (<b>B</b>)"], "senders": ["Out"]})j");
    feed.sendLevels();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(sent[0].toUtf8()).object(),
              (QJsonObject{{"sources", QJsonObject{{"HOST (A)", QJsonArray{-6.0, -20.0}},
                                                   {"HOST (<b>B</b>)", QJsonArray{-6.0, -20.0}}}},
                           {"senders", QJsonObject{{"Out", QJsonArray{-120.0}}}}}));

    // An empty senders list with no sources counts as showing nothing, so no second message is
    // sent.
    feed.setShownItems(R"j({"senders": []})j");
    feed.sendLevels();
    EXPECT_EQ(sent.size(), 1u) << "nothing is shown, nothing is sent";
}

TEST_F(MeterFeedTest, aListThatIsNotOneIsRefusedAndTheLastOneKept) {
    // This list is valid and must survive every refused one below.
    feed.setShownItems(R"j({"sources": ["HOST (A)"]})j");
    QJsonArray tooManySenders;
    // kMaxSenders + 1 names, one past the limit; longName is likewise one byte past the name
    // limit.
    for (std::size_t i = 0; i <= EngineLimits::kMaxSenders; ++i)
        tooManySenders.append(QStringLiteral("S%1").arg(i));
    const QString longName(qsizetype(EngineLimits::kMaxNameBytes + 1), QLatin1Char('x'));
    const std::vector<QString> refused{
        QStringLiteral("not json"),
        QStringLiteral("[]"),
        QStringLiteral(R"j({"sources": "HOST (A)"})j"),
        QStringLiteral(R"j({"sources": [1]})j"),
        QStringLiteral(R"j({"sources": [""]})j"),
        QStringLiteral(R"j({"sources": ["%1"]})j").arg(longName),
        QString::fromUtf8(QJsonDocument(QJsonObject{{"senders", tooManySenders}}).toJson()),
        QString(qsizetype(64) << 20, QLatin1Char(' ')),
    };
    for (const QString& text : refused) {
        // stderr is captured per case, so each refusal must write its own report with this prefix.
        testing::internal::CaptureStderr();
        feed.setShownItems(text);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Level meters: the page's list of shown items"), std::string::npos)
            << text.left(80).toStdString();
    }
    feed.sendLevels();
    // A single request with the first list shows that none of the refused texts replaced it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, std::vector<std::string>{"HOST (A)"});
    EXPECT_TRUE(asked[0].second.empty());
}

TEST_F(MeterFeedTest, messagesFollowEachOtherWhileItemsAreShown) {
    // Once something is shown, messages are sent without calling sendLevels; events run for up to
    // 5 s until three have arrived.
    feed.setShownItems(R"j({"senders": ["Out"]})j");
    const QDeadlineTimer deadline(5000);
    while (sent.size() < 3 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_GE(sent.size(), 3u);

    // After an empty object, 300 ms of event processing must add no message.
    feed.setShownItems(QStringLiteral("{}"));
    const std::size_t before = sent.size();
    const QDeadlineTimer quiet(300);
    while (!quiet.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(sent.size(), before);
}

} // namespace
