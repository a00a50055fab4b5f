#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <functional>
#include <memory>

class TestTls;

// An in-process HTTPS server standing in for the service: every request is recorded
// and answered by a handler the test sets, so statuses and bodies the real service
// never sends are easy to stage.
class FakeService : public QAbstractHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path; // as sent, percent-encoding kept
        QMap<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };
    using Handler = std::function<Reply(const Request &)>;

    explicit FakeService(const TestTls &tls);
    // Trusts the test CA process-wide (as QUAVEL_CA_BUNDLE would) and starts a service
    // with its certificate; null when the CA could not be made or read.
    static std::unique_ptr<FakeService> startTrusted(const TestTls &tls);
    quint16 port() const { return m_port; }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Answers each path with a fixed reply; anything else gets 404.
    void setRoutes(QMap<QByteArray, Reply> routes);

    QList<Request> requests;

    static Reply json(const QByteArray &body, int status = 200) { return Reply{status, body, "application/json"}; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}

private:
    Handler m_handler;
    quint16 m_port = 0;
};
