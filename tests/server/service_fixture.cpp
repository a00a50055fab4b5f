#include "service_fixture.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QUuid>
#include <QTest>
#include <QUrl>

bool setUpTestCa(const QString &dir)
{
    QProcess certs;
    certs.start(QStringLiteral(QUAVEL_SOURCE_DIR "/scripts/dev-certs.sh"), {dir});
    if (!certs.waitForFinished(60000) || certs.exitCode() != 0) {
        qWarning() << "dev-certs.sh failed:" << certs.readAllStandardError();
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(dir + QStringLiteral("/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}

namespace {

// With QUAVEL_TEST_PG_URL=postgresql://user@host:port (a server that lets that user create
// databases), each service gets a database of its own there instead of a SQLite file.
QString runPg(const QString &sql)
{
    const QUrl base(qEnvironmentVariable("QUAVEL_TEST_PG_URL"));
    const QString name = QStringLiteral("fixture-admin");
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(base.host());
        db.setPort(base.port(5432));
        db.setUserName(base.userName());
        db.setPassword(base.password());
        db.setDatabaseName(QStringLiteral("postgres"));
        if (!db.open())
            error = db.lastError().text();
        else if (QSqlQuery q(db); !q.exec(sql))  // a fixed statement with a generated name: no input
            error = q.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

}  // namespace

Service::Service(const QString &dataDir, const QString &certDir)
    : m_data(dataDir)
    , m_certs(certDir)
{
    const QString pg = qEnvironmentVariable("QUAVEL_TEST_PG_URL");
    if (!pg.isEmpty()) {
        const QString name = QStringLiteral("quavel_test_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        if (const QString e = runPg(QStringLiteral("CREATE DATABASE ") + name); !e.isEmpty())
            qFatal("cannot create the test database: %s", qPrintable(e));
        m_dbUrl = pg + QLatin1Char('/') + name;
    }
}

Service::~Service()
{
    stop();
    if (!m_dbUrl.isEmpty())
        runPg(QStringLiteral("DROP DATABASE ") + QUrl(m_dbUrl).path().mid(1));
}

bool Service::start(const QString &extraIni)
{
    stop();
    QDir().mkpath(m_data);
    const QString configPath = m_data + QStringLiteral("/test.ini");
    QFile ini(configPath);
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A low iteration count keeps the many logins of the tests fast; the format is the same.
    ini.write(QStringLiteral("[server]\nlisten=127.0.0.1\nport=0\ndata=%1\ncert=%2/server.pem\nkey=%2/server.key\n"
                             "db=%3\n[security]\npbkdf2_iterations=1000\n")
                  .arg(m_data, m_certs, m_dbUrl)
                  .toUtf8());
    ini.write(extraIni.toUtf8());
    ini.close();

    m_log.clear();
    m_proc = std::make_unique<QProcess>();
    m_proc->setProcessChannelMode(QProcess::MergedChannels);
    m_proc->start(QStringLiteral(QUAVEL_SERVER_BIN), {QStringLiteral("--config"), configPath});
    static const QRegularExpression listening(QStringLiteral("listening on https://[^:]+:(\\d+)"));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        m_proc->waitForReadyRead(200);
        m_log += QString::fromUtf8(m_proc->readAll());
        const auto match = listening.match(m_log);
        if (match.hasMatch()) {
            m_port = quint16(match.captured(1).toUInt());
            return true;
        }
        if (m_proc->state() == QProcess::NotRunning)
            break;
    }
    qWarning() << "service did not start:" << m_log;
    return false;
}

void Service::stop()
{
    if (!m_proc)
        return;
    if (m_proc->state() != QProcess::NotRunning) {
        m_proc->terminate();
        if (!m_proc->waitForFinished(5000)) {
            m_proc->kill();
            m_proc->waitForFinished(2000);
        }
    }
    m_log += QString::fromUtf8(m_proc->readAll());
    m_proc.reset();
    m_port = 0;
}

QString Service::createAdmin(const QString &name)
{
    QProcess p;
    p.start(QStringLiteral(QUAVEL_SERVER_BIN), {QStringLiteral("--config"), m_data + QStringLiteral("/test.ini"),
                                               QStringLiteral("create-admin"), name});
    if (!p.waitForFinished(15000) || p.exitCode() != 0)
        return {};
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

QByteArray Reply::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

Reply Api::send(const QByteArray &verb, const QString &path, const QByteArray &body, const QString &token,
                const QList<QPair<QByteArray, QByteArray>> &extra)
{
    QNetworkRequest req(QUrl(QStringLiteral("https://localhost:%1%2").arg(m_port).arg(path)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    for (const auto &h : extra)
        req.setRawHeader(h.first, h.second);
    req.setTransferTimeout(10000);
    QNetworkReply *r = m_nam.sendCustomRequest(req, verb, body);
    if (!QTest::qWaitFor([r] { return r->isFinished(); }, 15000))
        r->abort();
    Reply out;
    out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = r->readAll();
    out.json = QJsonDocument::fromJson(out.body);
    out.headers = r->rawHeaderPairs();
    if (out.status == 0)
        qWarning() << verb << path << "failed:" << r->errorString();
    r->deleteLater();
    return out;
}

Reply Api::get(const QString &path, const QString &token, const QList<QPair<QByteArray, QByteArray>> &extra)
{
    return send("GET", path, {}, token, extra);
}

Reply Api::post(const QString &path, const QJsonObject &body, const QString &token)
{
    return send("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

Reply Api::postRaw(const QString &path, const QByteArray &body, const QString &token)
{
    return send("POST", path, body, token);
}

Reply Api::put(const QString &path, const QJsonObject &body, const QString &token)
{
    return send("PUT", path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

Reply Api::del(const QString &path, const QString &token)
{
    return send("DELETE", path, {}, token);
}

QString Api::login(const QString &user, const QString &password, const QString &platform)
{
    const Reply r = post("/api/login", {{"username", user}, {"password", password}, {"platform", platform},
                                        {"device_name", "test-box"}});
    if (r.status != 200)
        qWarning() << "login of" << user << "failed:" << r.status << r.body;
    return r.obj().value("token").toString();
}

QString Api::registerAndLogin(const QString &user, const QString &password)
{
    const Reply r = post("/api/register", {{"username", user}, {"password", password}});
    if (r.status != 201)
        qWarning() << "register of" << user << "failed:" << r.status << r.body;
    return login(user, password);
}

Member::Member(quint16 port, qint64 groupId, const QString &token)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        frames.append(QJsonDocument::fromJson(text.toUtf8()).object());
        m_consumed.append(false);
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        m_closed = true;
        m_closeCode = m_socket.closeCode();
    });
    m_socket.open(QUrl(QStringLiteral("wss://localhost:%1/ws/%2?token=%3").arg(port).arg(groupId).arg(token)));
}

bool Member::waitOpen(int ms)
{
    return QTest::qWaitFor([this] { return isOpen() || m_closed; }, ms) && isOpen();
}

void Member::send(const QJsonObject &obj)
{
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)));
}

QJsonObject Member::next(const QString &type, int ms)
{
    QJsonObject found;
    auto scan = [&] {
        for (int i = 0; i < frames.size(); ++i) {
            if (!m_consumed[i] && frames[i].value("type").toString() == type) {
                m_consumed[i] = true;
                found = frames[i];
                return true;
            }
        }
        return false;
    };
    if (!QTest::qWaitFor(scan, ms) && ms > 0)
        qWarning() << "no" << type << "frame within" << ms << "ms";
    return found;
}

QJsonObject Member::latest(const QString &type, int ms)
{
    QJsonObject found = next(type, ms);
    QTest::qWait(100);
    for (QJsonObject more = next(type, 0); !more.isEmpty(); more = next(type, 0))
        found = more;
    return found;
}

bool Member::none(const QString &type, int ms)
{
    QTest::qWait(ms);
    for (int i = 0; i < frames.size(); ++i)
        if (!m_consumed[i] && frames[i].value("type").toString() == type)
            return false;
    return true;
}

bool Member::waitClosed(int ms)
{
    return QTest::qWaitFor([this] { return m_closed; }, ms);
}
