/*
 * Listens on a loopback port and pairs each accepted plain TCP connection with a TLS socket to the
 * configured host, copying bytes both ways. The TLS socket is a child of its plain socket, so
 * scheduling the plain socket for deletion when it disconnects frees both. A certificate error
 * counts a failure, emits handshakeFailed and aborts the TLS side, whose errorOccurred then aborts
 * the plain side. start() must succeed before localPort() means anything.
 */
#include "tls_tunnel.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>

Q_LOGGING_CATEGORY(lcTunnel, "quavel.rtc.tunnel")

namespace quavel::rtc::gst {

TlsTunnel::TlsTunnel(QString host, quint16 port, QSslConfiguration tls, QObject *parent)
    : QObject(parent), m_host(std::move(host)), m_port(port), m_tls(std::move(tls))
{
    // Verification is forced on whatever the given configuration said, and the sslErrors handler
    // below never ignores errors, so a failed check always ends the connection.
    m_tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    connect(&m_server, &QTcpServer::newConnection, this, &TlsTunnel::onNewConnection);
}

bool TlsTunnel::start()
{
    // Port 0 lets the system pick a free port, read back through localPort().
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void TlsTunnel::onNewConnection()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket *plain = m_server.nextPendingConnection()) {
        // Parented to the plain socket so that its deleteLater also frees this socket.
        auto *tls = new QSslSocket(plain);
        tls->setSslConfiguration(m_tls);
        // A bracketed IPv6 host such as "[::1]" is unwrapped to "::1" for the name check and,
        // below, for the connect.
        tls->setPeerVerifyName(m_host.startsWith(QLatin1Char('[')) ? m_host.mid(1, m_host.size() - 2) : m_host);
        // Bytes from libnice wait in the plain socket until the TLS side is encrypted.
        QPointer<QTcpSocket> guard(plain);
        auto pump = [plain, tls] {
            if (tls->isEncrypted() && plain->bytesAvailable())
                tls->write(plain->readAll());
        };
        // The same pump runs on plain readyRead and on encrypted, so bytes that arrived during the
        // handshake are flushed as soon as it finishes.
        connect(plain, &QTcpSocket::readyRead, tls, pump);
        connect(tls, &QSslSocket::encrypted, tls, pump);
        connect(tls, &QSslSocket::readyRead, plain, [plain, tls] { plain->write(tls->readAll()); });
        connect(tls, &QSslSocket::sslErrors, this, [this, tls](const QList<QSslError> &errors) {
            QStringList texts;
            for (const auto &e : errors)
                texts << e.errorString();
            ++m_failed;
            qCWarning(lcTunnel) << "TLS to" << m_host << "refused:" << texts.join(QStringLiteral("; "));
            Q_EMIT handshakeFailed(texts.join(QStringLiteral("; ")));
            tls->abort();
        });
        connect(tls, &QSslSocket::disconnected, plain, [plain] { plain->disconnectFromHost(); });
        // Before encryption the plain side is aborted at once; after it, disconnectFromHost lets
        // already written bytes go out first.
        connect(tls, &QSslSocket::errorOccurred, plain, [plain, tls](QAbstractSocket::SocketError) {
            if (!tls->isEncrypted())
                plain->abort();
            else
                plain->disconnectFromHost();
        });
        // A close from libnice's side closes the TLS side and schedules both sockets for deletion.
        connect(plain, &QTcpSocket::disconnected, plain, [plain, tls] {
            tls->disconnectFromHost();
            plain->deleteLater();
        });
        tls->connectToHostEncrypted(m_host.startsWith(QLatin1Char('[')) ? m_host.mid(1, m_host.size() - 2) : m_host, m_port);
    }
}

} // namespace quavel::rtc::gst
