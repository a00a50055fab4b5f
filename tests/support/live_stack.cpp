/*
 * Brings up a live end-to-end stack in a temporary directory: a test CA and a server certificate
 * made with openssl, the server process listening on the given host, and a coturn relay on port
 * 8443. Tests then use it for REST calls, client environments, bot processes and the bots' output
 * files, plus a tone meter for recorded WAV files. start() must run first: it sets m_port and adds
 * the CA to Qt's default TLS configuration, which rest(), clientEnvironment() and bot() rely on.
 * Children get SIGTERM if the test process dies and are stopped in the destructor, bots first.
 * bot() names its output files after each bot, and botLines() and botLog() read them back.
 */
#include "live_stack.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace {

// Tries a TCP connect for up to 300 ms, then waits 100 ms with the event loop running, and repeats
// until a connect succeeds or ms have passed.
bool waitForPort(const QString &host, int port, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QTcpSocket s;
        s.connectToHost(host, quint16(port));
        if (s.waitForConnected(300))
            return true;
        QTest::qWait(100);
    }
    return false;
}

// Children end with the test even when it is killed (a timeout, a crash): no relay or
// service is left holding the fixed ports for the next run.
void dieWithParent(QProcess *p)
{
    // The lambda runs in the child after fork and before exec, so the death signal applies to the
    // started program.
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// Asks the process to end, forces it after 5 seconds, then waits up to 2 more. A null pointer or a
// process that is not running is left alone.
void stop(QProcess *p)
{
    if (!p || p->state() == QProcess::NotRunning)
        return;
    p->terminate();
    if (!p->waitForFinished(5000))
        p->kill();
    p->waitForFinished(2000);
}

} // namespace

LiveStack::LiveStack(QString host) : m_host(std::move(host))
{
    // If this environment variable is set, the directory with its keys, logs and bot outputs is
    // kept after the run and its path is printed.
    if (qEnvironmentVariableIsSet("QUAVEL_E2E_KEEP")) {
        m_dir.setAutoRemove(false);
        qInfo() << "live stack files in" << m_dir.path();
    }
}

LiveStack::~LiveStack()
{
    // The callers of bot() own the bots. The QPointer is null once a caller has deleted its
    // process, and stop() skips it. Bots go first, then the service, then the relay.
    for (const QPointer<QProcess> &p : std::as_const(m_bots))
        stop(p);
    stop(m_service.get());
    stop(m_coturn.get());
}

// Runs a command in the stack's directory. It returns an empty string on success, or the failure
// with the program's merged output. A run longer than 60 seconds counts as failed.
QString LiveStack::run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
    return {};
}

// Returns an empty string when everything is running, or else the first error, with the steps
// after it skipped.
QString LiveStack::start()
{
    if (!m_dir.isValid())
        return QStringLiteral("no temporary directory");
    if (QStandardPaths::findExecutable(QStringLiteral("turnserver")).isEmpty())
        return QStringLiteral("coturn is not installed (scripts/bootstrap.sh installs it)");

    // subjectAltName is written in its IP form, so the host must be an IP address for the
    // certificate to match.
    QFile ext(filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write server.ext");
    ext.write(QStringLiteral("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\nsubjectAltName=IP:%1\n")
                  .arg(m_host)
                  .toUtf8());
    ext.close();
    const QString curve = QStringLiteral("ec_paramgen_curve:P-256");
    // Three openssl steps, each run only if the one before succeeded: a self-signed CA valid two
    // days, a server key with a signing request for the host, and the server certificate signed by
    // that CA with the extensions above.
    QString e = run(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                                               "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quavel e2e CA"});
    if (e.isEmpty())
        e = run(QStringLiteral("openssl"), {"req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", "server.key",
                                           "-out", "server.csr", "-subj", "/CN=" + m_host});
    if (e.isEmpty())
        e = run(QStringLiteral("openssl"), {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                           "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    if (!e.isEmpty())
        return e;
    // The CA goes into Qt's process-wide default TLS configuration, so rest() and any Qt TLS
    // socket made later in this process accept the server certificate.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(caPath());
    QSslConfiguration::setDefaultConfiguration(tls);

    // The service, on a free port of our address.
    QFile ini(filePath(QStringLiteral("service.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write service.ini");
    // port=0 lets the service pick a free port, which is read back from its log below.
    ini.write(QStringLiteral("[server]\nlisten=%1\nport=0\ndata=%2\ncert=%2/server.pem\nkey=%2/server.key\n"
                             "db=sqlite:///%2/quavel.sqlite\n[security]\npbkdf2_iterations=1000\n")
                  .arg(m_host, m_dir.path())
                  .toUtf8());
    ini.close();
    m_service = std::make_unique<QProcess>();
    dieWithParent(m_service.get());
    m_service->setProcessChannelMode(QProcess::MergedChannels);
    m_service->start(QStringLiteral(QUAVEL_SERVER_BIN), {QStringLiteral("--config"), ini.fileName()});
    // The port comes from the service's startup line; a line ending in :45123 gives port 45123.
    // The log is gathered across reads so that a line split between reads still matches, and the
    // whole log is returned if no port appears within 30 seconds.
    static const QRegularExpression listening(QStringLiteral("listening on https://[^:]+:(\\d+)"));
    QString log;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000 && !m_port) {
        m_service->waitForReadyRead(200);
        log += QString::fromUtf8(m_service->readAll());
        if (const auto m = listening.match(log); m.hasMatch())
            m_port = quint16(m.captured(1).toUInt());
    }
    if (!m_port)
        return QStringLiteral("the service did not start: ") + log;

    QFile conf(filePath(QStringLiteral("turnserver.conf")));
    if (!conf.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write turnserver.conf");
    const QByteArray dir = m_dir.path().toUtf8(), host = m_host.toUtf8();
    // The relay listens on the host at port 8443 and relays on ports 51000 to 51400. It uses
    // long-term credentials, runs without TLS or DTLS and may relay to loopback peers; its pid
    // file and user database stay in the stack directory.
    conf.write("listening-ip=" + host + "\nrelay-ip=" + host + "\nlistening-port=8443\nmin-port=51000\nmax-port=51400\n"
               "fingerprint\nlt-cred-mech\nrealm=quavel.e2e\nserver-name=quavel.e2e\nno-tls\nno-dtls\n"
               "allow-loopback-peers\nno-multicast-peers\nno-cli\npidfile=" + dir + "/turn.pid\nuserdb=" + dir +
               "/turn.db\nlog-file=stdout\nsimple-log\n");
    conf.close();
    m_coturn = std::make_unique<QProcess>();
    dieWithParent(m_coturn.get());
    m_coturn->setProcessChannelMode(QProcess::MergedChannels);
    m_coturn->setWorkingDirectory(m_dir.path());
    // The single relay user is given on the command line as user:credential, the same pair that
    // clientEnvironment() hands to clients.
    m_coturn->start(QStringLiteral("turnserver"),
                    {QStringLiteral("-c"), conf.fileName(), QStringLiteral("--user"), turnUser() + ':' + turnCredential()});
    // The relay counts as ready once the process has started and port 8443 accepts TCP within 15
    // seconds.
    if (!m_coturn->waitForStarted(5000) || !waitForPort(m_host, 8443, 15000))
        return QStringLiteral("coturn did not start: ") + QString::fromLocal8Bit(m_coturn->readAll());
    return {};
}

QJsonObject LiveStack::rest(const QByteArray &verb, const QString &path, const QJsonObject &body, const QString &token)
{
    // The URL uses m_port, which start() sets. The bearer header is sent only with a non-empty
    // token.
    QNetworkRequest req(QUrl(QStringLiteral("https://%1:%2%3").arg(m_host).arg(m_port).arg(path)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    req.setTransferTimeout(30000);
    // sendCustomRequest accepts any verb, and the body is always sent, as {} when empty.
    QNetworkReply *reply = m_nam.sendCustomRequest(req, verb, QJsonDocument(body).toJson());
    (void)QTest::qWaitFor([&] { return reply->isFinished(); }, 35000);
    // Reached after the reply finishes or 35 s pass, and a reply stalled for 30 s is aborted by
    // the transfer timeout before that. A body that is not a JSON object yields an empty object,
    // so callers see failures as missing fields.
    const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return out;
}

QString LiveStack::login(const QString &user, const QString &password)
{
    // The registration result is ignored, so a user who already exists just logs in. The return
    // value is empty when the login gives no token.
    rest("POST", QStringLiteral("/api/register"), {{"username", user}, {"password", password}});
    return rest("POST", QStringLiteral("/api/login"),
                {{"username", user}, {"password", password}, {"platform", "linux"}, {"device_name", "e2e"}})
        .value(QStringLiteral("token"))
        .toString();
}

// Client settings are added as environment variables on top of the inherited environment, and each
// prefsName gets its own preferences file in the stack directory.
QProcessEnvironment LiveStack::clientEnvironment(const QString &prefsName) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUAVEL_SERVICE_HOST"), m_host);
    env.insert(QStringLiteral("QUAVEL_SERVICE_PORT"), QString::number(m_port));
    env.insert(QStringLiteral("QUAVEL_CA_BUNDLE"), caPath());
    env.insert(QStringLiteral("QUAVEL_TURN_USER"), turnUser());
    env.insert(QStringLiteral("QUAVEL_TURN_CREDENTIAL"), turnCredential());
    env.insert(QStringLiteral("QUAVEL_PREFS"), filePath(prefsName + QStringLiteral(".ini")));
    return env;
}

std::unique_ptr<QProcess> LiveStack::bot(const QString &user, const QStringList &args, const QString &name,
                                         const QString &password)
{
    auto p = std::make_unique<QProcess>();
    dieWithParent(p.get());
    QProcessEnvironment env = clientEnvironment(name);
    env.insert(QStringLiteral("QUAVEL_BOT_LOCAL_ADDRESSES"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("QUAVEL_BOT_LOG"), QStringLiteral("1"));
    p->setProcessEnvironment(env);
    p->setStandardErrorFile(filePath(name + QStringLiteral(".log")));
    p->setStandardOutputFile(filePath(name + QStringLiteral(".jsonl")));
    p->start(QStringLiteral(QUAVEL_BOT_BIN), QStringList{"--user", user, "--password", password} + args);
    m_bots.append(p.get());
    return p;
}

QList<QJsonObject> LiveStack::botLines(const QString &name) const
{
    QList<QJsonObject> out;
    QFile f(filePath(name + QStringLiteral(".jsonl")));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // Each line is read as one JSON object. A missing file gives an empty list. Blank lines, a
    // line still being written, {} and any line that is not an object parse to an empty object and
    // are dropped.
    const QList<QByteArray> raw = f.readAll().split('\n');
    for (const QByteArray &line : raw) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            out.append(o);
    }
    return out;
}

QString LiveStack::botLog(const QString &name, int chars) const
{
    QFile f(filePath(name + QStringLiteral(".log")));
    if (!f.open(QIODevice::ReadOnly))
        return name + QStringLiteral(": no log\n");
    // right(chars) counts bytes, so only the tail of a long log is shown, and the cut can fall
    // inside a UTF-8 character.
    return name + QStringLiteral(":\n") + QString::fromUtf8(f.readAll().right(chars));
}

// Measures how strongly the tone hz sounds in a 16-bit PCM WAV. It takes the Goertzel magnitude of
// each whole one-second window from fromSeconds up to toSeconds, first channel only, and returns
// the median. -1 means the file, its header or its chunks could not be used, or no whole window
// fits.
double LiveStack::toneStrength(const QString &path, double fromSeconds, double toSeconds, double hz)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wav = f.readAll();
    // 44 bytes is the size of a minimal canonical WAV header.
    if (wav.size() < 44 || !wav.startsWith("RIFF"))
        return -1;
    int rate = 0, channels = 1;
    // Chunks begin after the 12-byte RIFF header.
    qsizetype pos = 12;
    QByteArray pcm;
    while (pos + 8 <= wav.size()) {
        const QByteArray id = wav.mid(pos, 4);
        quint32 size = qFromLittleEndian<quint32>(wav.constData() + pos + 4);
        const qsizetype body = pos + 8;
        // In the "fmt " chunk the channel count sits at offset 2 and the sample rate at offset 4.
        if (id == "fmt " && body + 16 <= wav.size()) {
            channels = qFromLittleEndian<quint16>(wav.constData() + body + 2);
            rate = int(qFromLittleEndian<quint32>(wav.constData() + body + 4));
        } else if (id == "data") {
            // A recording cut short may say 0 or too much here: take what is there.
            if (size == 0 || body + qsizetype(size) > wav.size())
                size = quint32(wav.size() - body);
            pcm = wav.mid(body, size);
            break;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one more byte.
        pos = body + size + (size & 1);
    }
    if (rate <= 0 || channels <= 0 || pcm.isEmpty())
        return -1;
    // Takes 2 bytes per sample: at 48000 Hz stereo, one second is 192000 bytes and 48000 frames.
    const qsizetype frames = pcm.size() / (2 * channels);
    QList<double> pieces;
    // Windows start at whole seconds from fromSeconds: from 2.0 to 5.5 they start at 2, 3 and 4,
    // since 5 + 1 passes 5.5. A window that would pass the recorded frames ends the scan.
    for (double t = fromSeconds; t + 1.0 <= toSeconds; t += 1.0) {
        const qsizetype first = qsizetype(t * rate), count = rate;
        if (first + count > frames)
            break;
        // Goertzel coefficient for the target frequency at this sample rate.
        const double k = 2 * std::cos(2 * M_PI * hz / rate);
        double s1 = 0, s2 = 0;
        for (qsizetype i = 0; i < count; ++i) {
            // Reads the first channel's sample of each frame.
            const double x = qFromLittleEndian<qint16>(pcm.constData() + 2 * channels * (first + i));
            const double s0 = x + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The power at the frequency comes from the last two states and is clamped so rounding
        // cannot take it below zero. Its root is divided by the window length, so the result
        // follows the tone's amplitude rather than the window size.
        pieces.append(std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(count));
    }
    if (pieces.isEmpty())
        return -1;
    std::sort(pieces.begin(), pieces.end());
    // The median keeps a few silent or noisy seconds from swaying the result. With an even count,
    // the upper of the two middle values is taken.
    return pieces[pieces.size() / 2];
}
