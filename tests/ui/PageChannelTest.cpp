// What the routing page can reach over the web channel: the page's own API and
// nothing that could delete, rename or re-register the channel's objects.
// The test speaks the channel's protocol as the page's channel script does.
#include "BridgeTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>

#include <gtest/gtest.h>

#include <set>

using bridgetest::ManualBridge;
using bridgetest::MessageLog;

namespace {

// Message types of the channel protocol.
constexpr int kInit = 3;
constexpr int kInvokeMethod = 6;
constexpr int kSetProperty = 9;
constexpr int kResponse = 10;

// Stands in for the page's end of the channel.
class PageTransport : public QWebChannelAbstractTransport {
public:
    void sendMessage(const QJsonObject& message) override { answers.push_back(message); }
    // Delivers a message from the page and returns the channel's answer to it, if any.
    QJsonValue send(QJsonObject message) {
        message[QStringLiteral("id")] = ++lastId;
        emit messageReceived(message, this);
        QCoreApplication::processEvents();
        for (const QJsonObject& answer : answers) {
            if (answer[QStringLiteral("type")].toInt() == kResponse && answer[QStringLiteral("id")].toInt() == lastId)
                return answer[QStringLiteral("data")];
        }
        return QJsonValue::Undefined;
    }

private:
    std::vector<QJsonObject> answers;
    int lastId = 0;
};

// The names of one kind of member in the channel's description of an object:
// methods and signals are [name, index], properties [index, name, ...].
std::map<QString, int> members(const QJsonObject& description, const char* kind) {
    std::map<QString, int> found;
    const bool property = qstrcmp(kind, "properties") == 0;
    for (const QJsonValue& entry : description[QLatin1String(kind)].toArray()) {
        const QJsonArray member = entry.toArray();
        found[member.at(property ? 1 : 0).toString()] = member.at(property ? 0 : 1).toInt();
    }
    return found;
}

// Every member of qmlWrapper that the page's script uses.
std::set<QString> usedByThePage() {
    QFile script(QStringLiteral(":/assets/routing-web-ui.js"));
    if (!script.open(QIODevice::ReadOnly))
        return {};
    std::set<QString> used;
    const QRegularExpression use(QStringLiteral(R"(\bqmlWrapper\.(\w+))"));
    for (const QRegularExpressionMatch& match : use.globalMatch(QString::fromUtf8(script.readAll())))
        used.insert(match.captured(1));
    return used;
}

class PageChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "page-channel-tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        engine.bridge->channel()->connectTo(&transport);
        published = transport.send({{QStringLiteral("type"), kInit}}).toObject();
        log.take(); // the routing the engine reported as it started
    }

    QJsonObject page() const { return published[QStringLiteral("qmlWrapper")].toObject(); }

    bridgetest::PrivateEnvironment environment;
    ManualBridge engine;
    MessageLog log{*engine.bridge};
    PageTransport transport;
    QJsonObject published;
};

TEST_F(PageChannel, publishesOneObjectWithExactlyWhatThePageUsesAndWhatEveryQObjectHas) {
    EXPECT_EQ(published.keys(), QStringList{QStringLiteral("qmlWrapper")});
    std::set<QString> names;
    for (const char* kind : {"methods", "signals", "properties"}) {
        // Methods are listed by name and by signature as well.
        for (const auto& [name, index] : members(page(), kind)) {
            if (!name.contains(QLatin1Char('(')))
                names.insert(name);
        }
    }
    const std::set<QString> fromQObject{QStringLiteral("objectName"), QStringLiteral("destroyed"),
                                        QStringLiteral("deleteLater")};
    std::set<QString> expected = usedByThePage();
    ASSERT_TRUE(expected.contains(QStringLiteral("uiReady"))) << "the page's script is in the resources";
    expected.insert(fromQObject.begin(), fromQObject.end());
    EXPECT_EQ(names, expected);
}

// deleteLater, QObject's other members, private and unknown methods, another
// object, and writes to the page's read-only texts all leave the channel and
// its object as they were; the page's own slots still work afterwards.
TEST_F(PageChannel, nothingButThePagesSlotsCanBeCalled) {
    const std::map<QString, int> methods = members(page(), "methods");
    std::set<int> pageSlots;
    for (const auto& [name, index] : methods) {
        if (name != QStringLiteral("deleteLater"))
            pageSlots.insert(index);
    }
    PageApi& api = engine.bridge->page();
    const QPointer<PageApi> alive(&api);
    const auto invoke = [this](const QString& object, int method) {
        transport.send({{QStringLiteral("type"), kInvokeMethod},
                        {QStringLiteral("object"), object},
                        {QStringLiteral("method"), method},
                        {QStringLiteral("args"), QJsonArray{}}});
    };
    for (int method = -1; method < api.metaObject()->methodCount() + 2; ++method) {
        if (!pageSlots.contains(method))
            invoke(QStringLiteral("qmlWrapper"), method);
    }
    for (const QString& object : {QStringLiteral("webUIControllerWebChannel"), QStringLiteral("")})
        invoke(object, methods.at(QStringLiteral("deleteLater")));
    for (const auto& [name, index] : members(page(), "properties")) {
        if (name != QStringLiteral("objectName"))
            transport.send({{QStringLiteral("type"), kSetProperty},
                            {QStringLiteral("object"), QStringLiteral("qmlWrapper")},
                            {QStringLiteral("property"), index},
                            {QStringLiteral("value"), QStringLiteral("changed")}});
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    ASSERT_FALSE(alive.isNull());
    EXPECT_EQ(static_cast<QWebChannel*>(engine.bridge->channel())->registeredObjects(),
              (QHash<QString, QObject*>{{QStringLiteral("qmlWrapper"), &api}}));
    EXPECT_EQ(api.getTitle(), QStringLiteral("Quorvane"));
    EXPECT_EQ(api.productVersion(), QStringLiteral("1.5.2"));
    EXPECT_TRUE(log.take().empty()) << "nothing reached the bridge";

    invoke(QStringLiteral("qmlWrapper"), methods.at(QStringLiteral("uiReady")));
    const auto replay = log.take();
    ASSERT_EQ(replay.size(), 3u);
    EXPECT_EQ(replay[0].first, QStringLiteral("sourcesUpdated"));
}

} // namespace
