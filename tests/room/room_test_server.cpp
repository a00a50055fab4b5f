/*
 * Serves a TLS WebSocket on a loopback port picked by the system, using the certificate chain and
 * EC key from TestTls. Each new connection becomes the current client, replacing any earlier one,
 * and its request URL is kept. Every text message it sends is parsed into a JSON object and
 * appended to the received list until clearReceived. send, sendRaw and closeClient act on the
 * current client and do nothing before one connects.
 */
#include "room_test_server.h"

#include "test_tls.h"

#include <QFile>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>

RoomTestServer::RoomTestServer(const TestTls &tls, QObject *parent)
    : QObject(parent), m_server(QStringLiteral("room-test"), QWebSocketServer::SecureMode)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(QSslCertificate::fromPath(tls.certPath()));
    QFile keyFile(tls.keyPath());
    keyFile.open(QIODevice::ReadOnly);
    config.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    m_server.setSslConfiguration(config);
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        QWebSocket *socket = m_server.nextPendingConnection();
        // Parenting ties the socket's lifetime to the server object.
        socket->setParent(this);
        m_client = socket;
        m_url = socket->requestUrl();
        connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
            // Text that is not a JSON object is still recorded, as an empty object.
            m_received.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
    });
}

RoomTestServer::~RoomTestServer()
{
    m_server.close();
}

quint16 RoomTestServer::port() const
{
    return m_server.serverPort();
}

QList<QJsonObject> RoomTestServer::receivedOfType(const QString &type) const
{
    QList<QJsonObject> result;
    for (const auto &m : m_received)
        if (m.value(QLatin1String("type")).toString() == type)
            result.append(m);
    return result;
}

void RoomTestServer::send(const QJsonObject &message)
{
    sendRaw(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void RoomTestServer::sendRaw(const QString &text)
{
    if (m_client)
        m_client->sendTextMessage(text);
}

void RoomTestServer::closeClient()
{
    if (m_client)
        m_client->close();
}
