#pragma once
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

#include <memory>

// Trusts the test's own CA process-wide, as the client does with its CA bundle.
// Creates the CA and server certificate with scripts/dev-certs.sh under dir.
bool setUpTestCa(const QString &dir);

// One quavel-server process on a free port with its own data folder.
class Service {
public:
    explicit Service(const QString &dataDir, const QString &certDir);
    ~Service();
    // extraIni is appended to the generated configuration file.
    bool start(const QString &extraIni = {});
    void stop();
    QString createAdmin(const QString &name);  // the printed password, empty on failure
    quint16 port() const { return m_port; }
    QString dataDir() const { return m_data; }
    QString output() const { return m_log; }

private:
    QString m_data, m_certs, m_log;
    QString m_dbUrl;  // PostgreSQL database of this service, when QUAVEL_TEST_PG_URL is set
    std::unique_ptr<QProcess> m_proc;
    quint16 m_port = 0;
};

struct Reply {
    int status = 0;
    QByteArray body;
    QJsonDocument json;
    QList<QPair<QByteArray, QByteArray>> headers;
    QJsonObject obj() const { return json.object(); }
    QJsonArray arr() const { return json.array(); }
    QString detail() const { return obj().value("detail").toString(); }
    QByteArray header(const QByteArray &name) const;
};

// Blocking REST calls against one service, for readable tests.
class Api {
public:
    explicit Api(quint16 port) : m_port(port) {}
    Reply get(const QString &path, const QString &token = {}, const QList<QPair<QByteArray, QByteArray>> &extra = {});
    Reply post(const QString &path, const QJsonObject &body, const QString &token = {});
    Reply postRaw(const QString &path, const QByteArray &body, const QString &token = {});
    Reply put(const QString &path, const QJsonObject &body, const QString &token = {});
    Reply del(const QString &path, const QString &token = {});

    // Register (or create through admin) and log in; returns the token.
    QString login(const QString &user, const QString &password, const QString &platform = "linux");
    QString registerAndLogin(const QString &user, const QString &password = "secret-pass");

private:
    Reply send(const QByteArray &verb, const QString &path, const QByteArray &body, const QString &token,
               const QList<QPair<QByteArray, QByteArray>> &extra = {});
    QNetworkAccessManager m_nam;
    quint16 m_port;
};

// A room member: one WSS connection that records every frame.
class Member : public QObject {
    Q_OBJECT
public:
    Member(quint16 port, qint64 groupId, const QString &token);
    bool waitOpen(int ms = 5000);
    void send(const QJsonObject &obj);
    // Next unread frame of this type (earlier frames of other types stay unread).
    QJsonObject next(const QString &type, int ms = 5000);
    // The newest frame of this type once the burst has settled; all older ones are consumed.
    QJsonObject latest(const QString &type, int ms = 5000);
    // True when no frame of this type arrives within ms.
    bool none(const QString &type, int ms = 300);
    bool waitClosed(int ms = 5000);
    int closeCode() const { return m_closeCode; }
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QList<QJsonObject> frames;

private:
    QWebSocket m_socket;
    bool m_closed = false;
    int m_closeCode = -1;
    int m_read = 0;
    QList<bool> m_consumed;
};
