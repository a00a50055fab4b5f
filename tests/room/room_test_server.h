#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QWebSocketServer>

#include <memory>

class TestTls;
class QWebSocket;

// An in-process stand-in for the service's room socket over TLS (trusting a throw-away CA):
// it keeps the one client that connects, records what it sends and sends what a test asks.
class RoomTestServer : public QObject
{
    Q_OBJECT
public:
    explicit RoomTestServer(const TestTls &tls, QObject *parent = nullptr);
    ~RoomTestServer() override;

    quint16 port() const;
    QWebSocket *client() const { return m_client; }
    QUrl requestUrl() const { return m_url; }
    QList<QJsonObject> received() const { return m_received; }
    QList<QJsonObject> receivedOfType(const QString &type) const;
    void clearReceived() { m_received.clear(); }
    void send(const QJsonObject &message);
    void sendRaw(const QString &text);
    void closeClient();

private:
    QWebSocketServer m_server;
    QWebSocket *m_client = nullptr;
    QUrl m_url;
    QList<QJsonObject> m_received;
};
