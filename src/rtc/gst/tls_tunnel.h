// A local TCP-to-TLS forwarder for turns: servers. libnice speaks plain TCP to a turns: URL
// (in the RFC 5245 mode webrtcbin uses it never starts TLS), which a real TLS front end
// refuses and which would expose the TURN user name. The engine instead gives libnice
// turn://127.0.0.1:<port>?transport=tcp and this tunnel carries each TCP connection inside
// a verified TLS connection to the real server.
#pragma once

#include <QSslConfiguration>
#include <QTcpServer>

namespace quavel::rtc::gst {

class TlsTunnel : public QObject
{
    Q_OBJECT
public:
    /// `tls` carries the trusted CAs; the server certificate must match `host`.
    TlsTunnel(QString host, quint16 port, QSslConfiguration tls, QObject *parent = nullptr);
    /// Listens on 127.0.0.1 at an ephemeral port; false when that fails.
    bool start();
    quint16 localPort() const { return m_server.serverPort(); }
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    /// Number of TLS handshakes that failed (untrusted certificate, wrong name, plain server).
    int failedHandshakes() const { return m_failed; }

Q_SIGNALS:
    void handshakeFailed(const QString &reason);

private:
    void onNewConnection();

    QString m_host;
    quint16 m_port;
    QSslConfiguration m_tls;
    QTcpServer m_server;
    int m_failed = 0;
};

} // namespace quavel::rtc::gst
