#pragma once

#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The whole service side of a room, for real, on one loopback address of its own:
// quavel-server behind a throw-away CA and coturn with long-term credentials, plus
// quavel-bot members on demand. Everything started here is stopped by the destructor.
//
// coturn offers plain TURN on 8443 only (no TLS on 443), so members fall back to turn:
// just as on a network that blocks 443. Each test uses its own address, so the relay's
// fixed ports never meet another relay.
class LiveStack
{
public:
    explicit LiveStack(QString host);
    ~LiveStack();
    LiveStack(const LiveStack &) = delete;
    LiveStack &operator=(const LiveStack &) = delete;

    // Certificates, the service and the relay; the error text, or empty when all run.
    // The test CA is added to the process-wide TLS configuration.
    QString start();

    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    QString caPath() const { return filePath(QStringLiteral("ca.pem")); }
    QString turnUser() const { return QStringLiteral("quavel"); }
    QString turnCredential() const { return QStringLiteral("e2e-Turn:Cred@ential/35chars#xyz12"); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // QUAVEL_E2E_KEEP set: the directory (recordings, logs, configuration) stays afterwards.
    QString path() const { return m_dir.path(); }

    // One REST call, waited for; the decoded JSON object (empty on failure).
    QJsonObject rest(const QByteArray &verb, const QString &path, const QJsonObject &body, const QString &token = {});
    // Registers the account (if new) and signs it in; the session token.
    QString login(const QString &user, const QString &password = QStringLiteral("secret-pass-1"));

    // The environment a client process needs to reach this stack (service, CA, relay).
    QProcessEnvironment clientEnvironment(const QString &prefsName) const;

    // A quavel-bot signed in as `user` with `args`; its JSON lines go to {name}.jsonl and its
    // log to {name}.log in the directory.
    std::unique_ptr<QProcess> bot(const QString &user, const QStringList &args, const QString &name,
                                  const QString &password = QStringLiteral("secret-pass-1"));
    // The JSON lines a bot has written so far.
    QList<QJsonObject> botLines(const QString &name) const;
    // The end of a bot's log, for failure messages.
    QString botLog(const QString &name, int chars = 4000) const;

    // How strongly one frequency sounds in a stretch of a 16-bit PCM WAV recording, as the
    // median over one-second pieces of half the sine's amplitude: a tone at 0.1 of full
    // scale gives about 1600, silence 0. -1 when the file or the stretch is missing.
    static double toneStrength(const QString &path, double fromSeconds, double toSeconds, double hz);

private:
    QString run(const QString &program, const QStringList &args);

    QString m_host;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_service, m_coturn;
    quint16 m_port = 0;
    QNetworkAccessManager m_nam;
    QList<QPointer<QProcess>> m_bots; // a test may destroy its bots before the stack
};
