#pragma once

#include <QObject>
#include <QString>

class QMLWrapper;

// What the routing page reaches on the web channel, as "qmlWrapper": the texts
// it reads once, the bridge's page-bound messages and the page's requests,
// which go on to the bridge. The channel publishes every public slot, signal
// and property of an object, so the bridge itself (which also hands QML the
// channel) is not published: the page could reach the channel through it and
// deregister or delete objects. What QObject adds here harms nothing: the
// channel refuses deleteLater on objects it did not wrap itself, destroyed is a
// signal, and no one reads objectName.
//
// Lives on the GUI thread. It sends the bridge's messages on the thread that
// sent them (engine threads too); the channel queues them to the GUI thread.
class PageApi : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString productVersion READ productVersion CONSTANT)
    Q_PROPERTY(QString ndiLibVersion READ ndiLibVersion CONSTANT)
    Q_PROPERTY(QString ndiRuntime READ ndiRuntime CONSTANT)
    Q_PROPERTY(QString getTitle READ getTitle CONSTANT)

public:
    explicit PageApi(QMLWrapper& bridge);

    QString productVersion() const;
    QString ndiLibVersion() const;
    QString ndiRuntime() const;
    QString getTitle() const;

signals:
    void sourcesUpdated(QString sourcesJson);
    void sendersUpdated(QString sendersJson);
    void connectionsUpdated(QString connectionsJson);
    void setAVDelaySignal(QString senderDelay);
    void saveFailed(QString message);
    void loadFailed(QString message);
    void senderRefused(QString senderName, QString message);
    void levelsUpdated(QString levelsJson);
    void statusUpdated(QString statusJson);
    void sourceHealthUpdated(QString healthJson);
    void saved(QString message);
    void loadStarted(QString message);

public slots:
    void connectionAdded(QString sourceName, int sourceChannel, QString senderName, int senderChannel);
    void connectionRemoved(QString sourceName, int sourceChannel, QString senderName, int senderChannel);
    void videoConnectionAdded(QString sourceName, QString senderName);
    void videoConnectionRemoved(QString sourceName, QString senderName);
    void setAVDelay(QString senderName, int delay);
    void console(QString msg);
    void uiReady();
    void senderAdded(QString senderName, int numChannels);
    void senderRemoved(QString senderName);
    void loadFileButtonPressed();
    void saveFileButtonPressed();
    void saveAsFileButtonPressed();
    void meteredItemsChanged(QString itemsJson);

private:
    QMLWrapper& bridge;
};
