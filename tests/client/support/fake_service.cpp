/*
 * Runs a local HTTPS server for tests. The constructor loads the test key and certificate and
 * listens on a free localhost port. handleRequest records each request and writes whatever the
 * current handler returns, and setHandler or setRoutes replace that handler at any time.
 */
#include "fake_service.h"

#include "test_tls.h"

#include "app_config.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSslCertificate>
#include <QSslKey>

FakeService::FakeService(const TestTls &tls)
{
    QFile keyFile(tls.keyPath());
    keyFile.open(QIODevice::ReadOnly);
    const QSslKey key(keyFile.readAll(), QSsl::Ec);
    const auto certs = QSslCertificate::fromPath(tls.certPath());
    sslSetup(certs.value(0), key);
    // Port 0 lets the system choose a free port. port() stays 0 when listening fails, which
    // startTrusted treats as failure.
    m_port = listen(QHostAddress::LocalHost, 0);
    // Until a test sets a handler, every request gets a JSON 404.
    m_handler = [](const Request &) { return Reply{404, R"({"detail":"Not Found"})"}; };
}

std::unique_ptr<FakeService> FakeService::startTrusted(const TestTls &tls)
{
    AppConfig config;
    config.caBundle = tls.caPath();
    if (!tls.isValid() || !config.installTrust())
        return nullptr;
    auto service = std::make_unique<FakeService>(tls);
    return service->port() ? std::move(service) : nullptr;
}

void FakeService::setRoutes(QMap<QByteArray, Reply> routes)
{
    m_handler = [routes = std::move(routes)](const Request &r) {
        // Routes match the exact encoded path, whatever the method. Unmatched paths get the same
        // JSON 404 as the default handler.
        return routes.value(r.path, Reply{404, R"({"detail":"Not Found"})"});
    };
}

bool FakeService::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    Request r;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get: r.method = "GET"; break;
    case QHttpServerRequest::Method::Post: r.method = "POST"; break;
    case QHttpServerRequest::Method::Put: r.method = "PUT"; break;
    case QHttpServerRequest::Method::Delete: r.method = "DELETE"; break;
    default: r.method = "OTHER"; break;
    }
    r.path = request.url().path(QUrl::FullyEncoded).toLatin1();
    for (const auto &[name, value] : request.headers())
        r.headers.insert(name.toLower(), value);
    r.body = request.body();
    // Requests are recorded in arrival order, before the handler runs.
    requests.append(r);

    const Reply reply = m_handler(r);
    auto responder = makeResponder(request, socket);
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
    if (!reply.contentType.isEmpty())
        responder.writeHeader("Content-Type", reply.contentType);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder.writeBody(reply.body);
    // Returning true marks the request as handled, so missingHandler is never reached.
    return true;
}
