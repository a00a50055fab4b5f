/*
 * Builds the live surroundings for the engine's end-to-end tests inside one temporary directory
 * that every generated file and child process shares. The expected order is makeCertificates
 * before startTlsFront, because the front serves the certificate and key that step loads, and
 * startCoturn before any client reaches the front, because the front opens a connection to
 * coturn's fixed port for each client. startPulse sets PULSE_SERVER, and the later playTone and
 * sinkLevelDb rely on it, since the paplay and parec they start inherit it. Each setup step
 * returns an empty string on success or a text for the test's failure message.
 */
#include "rtc_test_env.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace quavel::rtc::test {

namespace {
// The relay and the sound server end with the test even when it is killed, so the next
// run finds the fixed ports free.
std::unique_ptr<QProcess> childProcess()
{
    // prctl runs in the child after fork and before exec, so the death signal applies to the
    // started tool itself. PR_SET_PDEATHSIG is a Linux call.
    auto p = std::make_unique<QProcess>();
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    return p;
}
} // namespace

// Every member starts empty or null. m_dir creates its temporary directory on construction, and
// the other methods write into it.
RtcTestEnv::RtcTestEnv() = default;

// The tone goes first, through stopTone, which unhooks its restart handler so that killing paplay
// does not start it again. Then coturn and PulseAudio each get a polite terminate, and a kill if
// they take longer than 3 s.
RtcTestEnv::~RtcTestEnv()
{
    stopTone();
    // Children that were never started have null pointers and are skipped.
    for (auto *p : {m_coturn.get(), m_pulse.get()}) {
        if (p && p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
    }
}

// Returns the names that are not on PATH, joined with ", ". The result is empty when all six tools
// are found, so a test can skip with this text.
QString RtcTestEnv::missingTools() const
{
    QStringList missing;
    for (const char *tool : {"turnserver", "pulseaudio", "pactl", "parec", "paplay", "openssl"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            missing << QLatin1String(tool);
    return missing.join(QStringLiteral(", "));
}

// Runs a tool synchronously in the temporary directory, so relative file names in its arguments
// land there. A timeout after 30 s and a non-zero exit both count as failure, and then the tool's
// stderr is returned.
QString RtcTestEnv::run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    return {};
}

// Makes a self-signed CA, then a server key and CSR, then signs the CSR with the CA. Each openssl
// step runs only while err is still empty, so the first failure's text is returned.
QString RtcTestEnv::makeCertificates()
{
    QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write server.ext");
    // The extension file gives the server certificate an IP SAN for kRelayIp. A client that checks
    // the certificate against the relay's IP address needs that SAN for the match to succeed.
    ext.write(QByteArray("subjectAltName=IP:") + kRelayIp + ",DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                                           "extendedKeyUsage=serverAuth\n");
    ext.close();
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QString err = run(QStringLiteral("openssl"),
                      QStringList{"req", "-x509"} + ec
                          + QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Quavel Test CA",
                                        "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                        "keyUsage=critical,keyCertSign,cRLSign"});
    if (err.isEmpty())
        err = run(QStringLiteral("openssl"), QStringList{"req"} + ec
                                                 + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                                               QStringLiteral("/CN=") + kRelayIp});
    if (err.isEmpty())
        err = run(QStringLiteral("openssl"), {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                                              "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext"});
    if (!err.isEmpty())
        return err;
    // value(0) yields a null certificate when the file holds none, which the check below reports.
    m_ca = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("ca.crt"))).value(0);
    m_cert = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("server.crt"))).value(0);
    QFile key(m_dir.filePath(QStringLiteral("server.key")));
    key.open(QIODevice::ReadOnly);
    m_key = QSslKey(key.readAll(), QSsl::Ec);
    if (m_ca.isNull() || m_cert.isNull() || m_key.isNull())
        return QStringLiteral("generated certificates do not load");
    return {};
}

// Polls by opening real TCP connections until one succeeds or the deadline passes. Each round
// costs up to 300 ms of connect plus a 100 ms qWait that keeps the event loop running, so a 10000
// ms budget allows roughly 25 attempts.
static bool waitForPort(const char *ip, int port, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QTcpSocket s;
        s.connectToHost(QLatin1String(ip), quint16(port));
        if (s.waitForConnected(300))
            return true;
        QTest::qWait(100);
    }
    return false;
}

// Writes coturn's configuration, starts it as a child that dies with the test, and returns only
// once its TCP port accepts connections.
QString RtcTestEnv::startCoturn(const QString &user, const QString &credential)
{
    QFile conf(m_dir.filePath(QStringLiteral("turnserver.conf")));
    if (!conf.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write turnserver.conf");
    const QByteArray dir = m_dir.path().toUtf8();
    conf.write(QByteArray("listening-ip=") + kRelayIp + "\nrelay-ip=" + kRelayIp + "\nlistening-port="
               + QByteArray::number(kTurnPort)
               + "\nmin-port=50400\nmax-port=50800\nfingerprint\nlt-cred-mech\nrealm=quavel.test\nserver-name=quavel.test\n"
                 // Plain TURN only: TLS is the front's job, so the test proves the engine brings its own.
                 "no-tls\nno-dtls\n"
                 // Both peers live on loopback; without this coturn answers 403 Forbidden IP.
                 "allow-loopback-peers\nno-multicast-peers\nno-cli\n"
                 "pidfile="
               + dir + "/turn.pid\nuserdb=" + dir + "/turn.db\nlog-file=stdout\nsimple-log\n");
    conf.close();
    m_coturn = childProcess();
    // Merged channels let coturnLog read stdout (the configured log-file) and stderr as one
    // stream.
    m_coturn->setProcessChannelMode(QProcess::MergedChannels);
    m_coturn->setWorkingDirectory(m_dir.path());
    // The user goes on the command line, not in the file, so no character of it needs quoting.
    m_coturn->start(QStringLiteral("turnserver"), {QStringLiteral("-c"), conf.fileName(), QStringLiteral("--user"),
                                                   user + QLatin1Char(':') + credential});
    if (!m_coturn->waitForStarted(5000))
        return QStringLiteral("turnserver did not start");
    if (!waitForPort(kRelayIp, kTurnPort, 10000))
        return QStringLiteral("turnserver does not listen: ") + coturnLog();
    return {};
}

// readAll consumes the buffer, so each call returns only output produced since the previous one.
// It is capped to the last 3000 bytes.
QString RtcTestEnv::coturnLog() const
{
    if (!m_coturn)
        return {};
    const QByteArray all = m_coturn->readAll();
    return QString::fromLocal8Bit(all.right(3000));
}

// Listens on kRelayIp at port 0, so the system picks the port and tests read it through
// tlsFrontPort.
QString RtcTestEnv::startTlsFront()
{
    m_front = std::make_unique<QSslServer>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(m_cert);
    tls.setPrivateKey(m_key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    m_front->setSslConfiguration(tls);
    // For every accepted client, opens a plain TCP connection to coturn and pipes bytes both ways.
    QObject::connect(m_front.get(), &QTcpServer::pendingConnectionAvailable, m_front.get(), [this] {
        while (QTcpSocket *client = m_front->nextPendingConnection()) {
            // Parenting upstream to client means deleting the client also deletes its upstream
            // socket.
            auto *upstream = new QTcpSocket(client);
            QObject::connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
                // Bytes that arrive before the upstream connects stay in the client's buffer, and
                // the connected handler below flushes them.
                if (upstream->state() == QAbstractSocket::ConnectedState)
                    upstream->write(client->readAll());
            });
            QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream] { upstream->write(client->readAll()); });
            QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
            // Each side's disconnect is forwarded: coturn closing closes the client, and a closed
            // client schedules its own deletion and, through parenting, that of upstream.
            QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            QObject::connect(client, &QTcpSocket::disconnected, client, [client] { client->deleteLater(); });
            upstream->connectToHost(QLatin1String(kRelayIp), quint16(kTurnPort));
        }
    });
    if (!m_front->listen(QHostAddress(QLatin1String(kRelayIp)), 0))
        return QStringLiteral("TLS front cannot listen: ") + m_front->errorString();
    return {};
}

// Starts a private PulseAudio whose socket, runtime dir and HOME all sit in the temporary
// directory, away from any user daemon.
QString RtcTestEnv::startPulse(const QByteArray &extraModules)
{
    const QString rt = m_dir.filePath(QStringLiteral("pulse-rt"));
    const QString home = m_dir.filePath(QStringLiteral("pulse-home"));
    QDir().mkpath(rt);
    QDir().mkpath(home);
    const QString socket = rt + QStringLiteral("/native");
    QFile pa(m_dir.filePath(QStringLiteral("test.pa")));
    if (!pa.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write test.pa");
    QByteArray script = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.toUtf8() + "\n";
    // Per side, a tone played into micfeed_x reaches vmic_x through that sink's monitor, while
    // spk_x is the speaker whose monitor sinkLevelDb records.
    for (const char *side : {"a", "b"}) {
        script += QByteArray("load-module module-null-sink sink_name=spk_") + side + " rate=48000 channels=1"
                  + " sink_properties=device.description=Speaker_" + side + "\n";
        script += QByteArray("load-module module-null-sink sink_name=micfeed_") + side + " rate=48000 channels=1\n";
        script += QByteArray("load-module module-remap-source source_name=vmic_") + side + " master=micfeed_" + side
                  + ".monitor rate=48000 channels=1 source_properties=device.description=Microphone_" + side + "\n";
    }
    // The caller's extra modules are appended after the built-in ones, so they can refer to these
    // sinks and sources.
    pa.write(script + extraModules);
    pa.close();
    m_pulse = childProcess();
    m_pulse->setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), rt);
    env.insert(QStringLiteral("HOME"), home);
    m_pulse->setProcessEnvironment(env);
    m_pulse->setWorkingDirectory(m_dir.path());
    m_pulse->start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("--file=") + pa.fileName(), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                    QStringLiteral("--disable-shm=yes")});
    if (!m_pulse->waitForStarted(5000))
        return QStringLiteral("pulseaudio did not start");
    m_pulseServer = QStringLiteral("unix:") + socket;
    // Setting PULSE_SERVER in this process makes the engine and every later pactl, paplay and
    // parec child use the private daemon.
    qputenv("PULSE_SERVER", m_pulseServer.toUtf8());
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        QProcess info;
        info.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
        info.waitForFinished(3000);
        // The daemon counts as ready once vmic_b is listed. vmic_b is the last source the built-in
        // script creates.
        if (info.exitCode() == 0 && info.readAll().contains("vmic_b"))
            return {};
        QTest::qWait(200);
    }
    return QStringLiteral("pulseaudio not ready: ") + QString::fromLocal8Bit(m_pulse->readAll().right(2000));
}

// Writes a 16-bit mono 48 kHz WAV and starts paplay on it. Any previous tone is stopped first, so
// only one tone plays at a time.
QString RtcTestEnv::playTone(const QString &feedSink, double frequency, double amplitude)
{
    stopTone();
    // 20 s of tone, looped by restarting paplay, so the file stays small.
    const int rate = 48000, seconds = 20;
    // 48000 × 20 samples at 2 bytes each gives a 1 920 000-byte PCM block.
    QByteArray pcm(rate * seconds * 2, Qt::Uninitialized);
    for (int i = 0; i < rate * seconds; ++i) {
        // Amplitude 1.0 maps the sine peak to 32767. For example, 0.5 at 440 Hz peaks near ±16384.
        const qint16 v = qint16(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * frequency * i / rate)));
        qToLittleEndian(v, pcm.data() + 2 * i);
    }
    QByteArray wav("RIFF");
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    // The RIFF size is 36 header bytes after this field plus the data, here 1 920 036.
    u32(36 + quint32(pcm.size()));
    wav += "WAVEfmt ";
    // These fields describe the fmt chunk: 16 bytes long, PCM format 1, one channel, the rate,
    // 96000 bytes per second, 2-byte blocks and 16 bits per sample.
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    wav += "data";
    u32(quint32(pcm.size()));
    wav += pcm;
    const QString path = m_dir.filePath(QStringLiteral("tone.wav"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(wav) != wav.size())
        return QStringLiteral("cannot write tone.wav");
    f.close();
    m_tone = childProcess();
    // Each time paplay exits, the handler starts it again on the same sink and file, so the tone
    // repeats until stopTone disconnects it.
    QObject::connect(m_tone.get(), &QProcess::finished, m_tone.get(), [this, feedSink, path] {
        m_tone->start(QStringLiteral("paplay"), {QStringLiteral("-d"), feedSink, path});
    });
    m_tone->start(QStringLiteral("paplay"), {QStringLiteral("-d"), feedSink, path});
    if (!m_tone->waitForStarted(5000))
        return QStringLiteral("paplay did not start");
    return {};
}

void RtcTestEnv::stopTone()
{
    if (!m_tone)
        return;
    // The handler is disconnected before the kill, or the kill's finished signal would start a new
    // paplay.
    QObject::disconnect(m_tone.get(), &QProcess::finished, nullptr, nullptr);
    m_tone->kill();
    m_tone->waitForFinished(2000);
    m_tone.reset();
}

// Records the sink's monitor for ms milliseconds and returns the 80th-percentile power of 50 ms
// windows in dBFS. It returns -200 when parec fails to start, no full window was captured, or the
// signal is digital silence.
double RtcTestEnv::sinkLevelDb(const QString &sink, int ms)
{
    QProcess rec;
    rec.start(QStringLiteral("parec"), {QStringLiteral("-d"), sink + QStringLiteral(".monitor"), QStringLiteral("--raw"),
                                        QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                        QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
    if (!rec.waitForStarted(5000))
        return -200;
    QTest::qWait(ms);
    rec.terminate();
    rec.waitForFinished(3000);
    const QByteArray data = rec.readAllStandardOutput();
    // Skip the first 200 ms: the monitor stream starts with whatever was buffered. Then take
    // the 80th percentile of 50 ms windows, so a scheduling hiccup on a loaded machine (a
    // short dropout) does not pull the figure down.
    const qsizetype skip = std::min<qsizetype>(data.size() / 2, 48000 * 2 / 5);
    // 2400 samples of 2 bytes each make a 50 ms window at 48 kHz.
    const qsizetype window = 2400 * 2;
    QList<double> powers;
    for (qsizetype start = skip; start + window <= data.size(); start += window) {
        double sum = 0;
        for (qsizetype i = start; i < start + window; i += 2) {
            const double v = qFromLittleEndian<qint16>(data.constData() + i) / 32768.0;
            sum += v * v;
        }
        // The mean square over the window's samples, so full-scale DC gives 1.0, which is 0 dB.
        powers << sum / double(window / 2);
    }
    if (powers.isEmpty())
        return -200;
    std::sort(powers.begin(), powers.end());
    // With 20 windows the index is min(19, 16) = 16. The min keeps the index in range when size ×
    // 0.8 truncates to size.
    const double p80 = powers[std::min<qsizetype>(powers.size() - 1, qsizetype(powers.size() * 0.8))];
    // A full-scale sine has a mean square of 0.5, giving about -3 dB.
    return p80 > 0 ? 10 * std::log10(p80) : -200;
}

} // namespace quavel::rtc::test
