// End to end, all real: the reference service, coturn and three quavel-bot members in one
// room on loopback. Everything is started here and stopped at the end.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>


namespace {
// Our own loopback address, so the fixed relay ports never meet another relay.
const QString kHost = QStringLiteral("127.0.0.31");
const QString kTurnUser = QStringLiteral("quavel");
const QString kTurnCredential = QStringLiteral("e2e-Turn:Cred@ential/35chars#xyz12");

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

// How strongly one frequency sounds in a stretch of a quavel-bot recording (16-bit PCM WAV),
// as the median over one-second pieces of half the sine's amplitude: a tone at 0.1 of full
// scale gives about 1600, silence 0. -1 when the file or the stretch is missing.
double toneStrength(const QString &path, double fromSeconds, double toSeconds, double hz)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wav = f.readAll();
    if (wav.size() < 44 || !wav.startsWith("RIFF"))
        return -1;
    int rate = 0, channels = 1;
    qsizetype pos = 12;
    QByteArray pcm;
    while (pos + 8 <= wav.size()) {
        const QByteArray id = wav.mid(pos, 4);
        quint32 size = qFromLittleEndian<quint32>(wav.constData() + pos + 4);
        const qsizetype body = pos + 8;
        if (id == "fmt " && body + 16 <= wav.size()) {
            channels = qFromLittleEndian<quint16>(wav.constData() + body + 2);
            rate = int(qFromLittleEndian<quint32>(wav.constData() + body + 4));
        } else if (id == "data") {
            // A recording cut short may say 0 or too much here: take what is there.
            if (size == 0 || body + size > quint32(wav.size()))
                size = quint32(wav.size() - body);
            pcm = wav.mid(body, size);
            break;
        }
        pos = body + size + (size & 1);
    }
    if (rate <= 0 || channels <= 0 || pcm.isEmpty())
        return -1;
    const qsizetype frames = pcm.size() / (2 * channels);
    QList<double> pieces;
    for (double t = fromSeconds; t + 1.0 <= toSeconds; t += 1.0) {
        const qsizetype first = qsizetype(t * rate), count = rate;
        if (first + count > frames)
            break;
        const double k = 2 * std::cos(2 * M_PI * hz / rate);
        double s1 = 0, s2 = 0;
        for (qsizetype i = 0; i < count; ++i) {
            const double x = qFromLittleEndian<qint16>(pcm.constData() + 2 * channels * (first + i));
            const double s0 = x + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        pieces.append(std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(count));
    }
    if (pieces.isEmpty())
        return -1;
    std::sort(pieces.begin(), pieces.end());
    return pieces[pieces.size() / 2];
}

} // namespace

class TstRoomE2e : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_service, m_coturn;
    quint16 m_port = 0;
    QNetworkAccessManager m_nam;

    QString run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
        return {};
    }

    QJsonObject rest(const QByteArray &verb, const QString &path, const QJsonObject &body, const QString &token = {})
    {
        QNetworkRequest req(QUrl(QStringLiteral("https://%1:%2%3").arg(kHost).arg(m_port).arg(path)));
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (!token.isEmpty())
            req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        req.setTransferTimeout(30000);
        QNetworkReply *reply = m_nam.sendCustomRequest(req, verb, QJsonDocument(body).toJson());
        (void)QTest::qWaitFor([&] { return reply->isFinished(); }, 35000);
        const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return out;
    }

    QString login(const QString &user)
    {
        rest("POST", "/api/register", {{"username", user}, {"password", "secret-pass-1"}});
        return rest("POST", "/api/login",
                    {{"username", user}, {"password", "secret-pass-1"}, {"platform", "linux"}, {"device_name", "bot"}})
            .value("token")
            .toString();
    }

    std::unique_ptr<QProcess> bot(const QString &user, const QStringList &args, const QString &name)
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUAVEL_SERVICE_HOST", kHost);
        env.insert("QUAVEL_SERVICE_PORT", QString::number(m_port));
        env.insert("QUAVEL_CA_BUNDLE", m_dir.filePath("ca.pem"));
        env.insert("QUAVEL_TURN_USER", kTurnUser);
        env.insert("QUAVEL_TURN_CREDENTIAL", kTurnCredential);
        env.insert("QUAVEL_BOT_LOCAL_ADDRESSES", "127.0.0.1");
        env.insert("QUAVEL_BOT_LOG", "1");
        env.insert("QUAVEL_PREFS", m_dir.filePath(name + ".ini"));
        p->setProcessEnvironment(env);
        p->setStandardErrorFile(m_dir.filePath(name + ".log"));
        p->setStandardOutputFile(m_dir.filePath(name + ".jsonl"));
        p->start(QStringLiteral(QUAVEL_BOT_BIN), QStringList{"--user", user, "--password", "secret-pass-1"} + args);
        return p;
    }

    QList<QJsonObject> lines(const QString &name)
    {
        QList<QJsonObject> out;
        QFile f(m_dir.filePath(name + ".jsonl"));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        const QList<QByteArray> raw = f.readAll().split('\n');
        for (const QByteArray &line : raw) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (!o.isEmpty())
                out.append(o);
        }
        return out;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("turnserver").isEmpty())
            QSKIP("coturn is not installed (scripts/bootstrap.sh installs it)");
        QVERIFY(m_dir.isValid());
        // QUAVEL_E2E_KEEP keeps the recordings, logs and configuration for a look afterwards.
        if (qEnvironmentVariableIsSet("QUAVEL_E2E_KEEP")) {
            m_dir.setAutoRemove(false);
            qInfo() << "e2e files in" << m_dir.path();
        }
        QFile ext(m_dir.filePath("server.ext"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.31\n");
        ext.close();
        const QString curve = "ec_paramgen_curve:P-256";
        QString e = run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", "ca.key",
                                    "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quavel e2e CA"});
        QVERIFY2(e.isEmpty(), qPrintable(e));
        e = run("openssl", {"req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", "server.key", "-out",
                            "server.csr", "-subj", "/CN=127.0.0.31"});
        QVERIFY2(e.isEmpty(), qPrintable(e));
        e = run("openssl", {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                            "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
        QVERIFY2(e.isEmpty(), qPrintable(e));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_dir.filePath("ca.pem"));
        QSslConfiguration::setDefaultConfiguration(tls);

        // The service, on a free port of our address.
        QFile ini(m_dir.filePath("service.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[server]\nlisten=%1\nport=0\ndata=%2\ncert=%2/server.pem\nkey=%2/server.key\n"
                                 "db=sqlite:///%2/quavel.sqlite\n[security]\npbkdf2_iterations=1000\n")
                      .arg(kHost, m_dir.path())
                      .toUtf8());
        ini.close();
        m_service = std::make_unique<QProcess>();
        m_service->setProcessChannelMode(QProcess::MergedChannels);
        m_service->start(QStringLiteral(QUAVEL_SERVER_BIN), {"--config", ini.fileName()});
        static const QRegularExpression listening("listening on https://[^:]+:(\\d+)");
        QString log;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000 && !m_port) {
            m_service->waitForReadyRead(200);
            log += QString::fromUtf8(m_service->readAll());
            if (const auto m = listening.match(log); m.hasMatch())
                m_port = quint16(m.captured(1).toUInt());
        }
        QVERIFY2(m_port, qPrintable(log));

        // coturn, plain TURN on the relay port the client dials; TLS 443 is not offered here,
        // so the members must fall back to turn: on 8443 just as on a network that blocks 443.
        QFile conf(m_dir.filePath("turnserver.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        const QByteArray dir = m_dir.path().toUtf8();
        conf.write("listening-ip=127.0.0.31\nrelay-ip=127.0.0.31\nlistening-port=8443\nmin-port=51000\nmax-port=51400\n"
                   "fingerprint\nlt-cred-mech\nrealm=quavel.e2e\nserver-name=quavel.e2e\nno-tls\nno-dtls\n"
                   "allow-loopback-peers\nno-multicast-peers\nno-cli\npidfile=" + dir + "/turn.pid\nuserdb=" + dir +
                   "/turn.db\nlog-file=stdout\nsimple-log\n");
        conf.close();
        m_coturn = std::make_unique<QProcess>();
        m_coturn->setProcessChannelMode(QProcess::MergedChannels);
        m_coturn->setWorkingDirectory(m_dir.path());
        m_coturn->start("turnserver", {"-c", conf.fileName(), "--user", kTurnUser + ':' + kTurnCredential});
        QVERIFY(m_coturn->waitForStarted(5000));
        QVERIFY2(waitForPort(kHost, 8443, 15000), m_coturn->readAll().constData());
    }

    void cleanupTestCase()
    {
        for (auto *p : {m_service.get(), m_coturn.get()}) {
            if (p && p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000))
                    p->kill();
                p->waitForFinished(2000);
            }
        }
    }

    void threeMembersTalkChatAndAreModerated()
    {
        const QString ownerToken = login("alice");
        QVERIFY(!ownerToken.isEmpty());
        QVERIFY(!login("bob").isEmpty());
        QVERIFY(!login("carol").isEmpty());
        const QJsonObject group = rest("POST", "/api/groups", {{"name", "e2e room"}, {"is_public", true}}, ownerToken);
        const int groupId = group.value("id").toInt();
        QVERIFY2(groupId > 0, QJsonDocument(group).toJson().constData());
        const QString id = QString::number(groupId);

        // alice (owner) arrives first with the top tier and automatic quality, so carol's
        // arrival lowers her bitrate; later she chats, room-mutes bob, kicks bob, bans carol.
        auto alice = bot("alice", {"--group", id, "--tone", "440", "--record", m_dir.filePath("alice.wav"), "--tier",
                                   "max", "--seconds", "60", "--chat", "hello from alice", "--after", "20",
                                   "--moderate", "mod-mute:bob@30", "--moderate", "mod-kick:bob@45",
                                   "--moderate", "mod-ban:carol@50"},
                         "alice");
        QTest::qWait(3000);
        auto bob = bot("bob", {"--group", id, "--tone", "660", "--record", m_dir.filePath("bob.wav"), "--seconds", "90"},
                       "bob");
        QTest::qWait(5000);
        auto carol = bot("carol", {"--group", id, "--tone", "880", "--record", m_dir.filePath("carol.wav"), "--seconds",
                                   "90"},
                         "carol");

        for (QProcess *p : {alice.get(), bob.get(), carol.get()})
            QVERIFY(p->waitForFinished(150000));
        const auto aliceOut = lines("alice"), bobOut = lines("bob"), carolOut = lines("carol");
        auto dump = [&](const QString &name) {
            QFile f(m_dir.filePath(name + ".log"));
            f.open(QIODevice::ReadOnly);
            return name + QStringLiteral(":\n") + QString::fromUtf8(f.readAll().right(4000));
        };
        const QString logs = dump("alice") + dump("bob") + dump("carol");

        auto tail = [](const QList<QJsonObject> &out) {
            QStringList t;
            for (qsizetype i = std::max<qsizetype>(0, out.size() - 12); i < out.size(); ++i)
                t.append(QString::fromUtf8(QJsonDocument(out[i]).toJson(QJsonDocument::Compact)));
            return t.join('\n') + '\n';
        };
        const QString outputs = tail(aliceOut) + tail(bobOut) + tail(carolOut);
        // Test messages are cut short; the whole story goes to the output when it matters.
        if (alice->exitCode() != 0 || bob->exitCode() != 2 || carol->exitCode() != 2)
            qWarning().noquote() << outputs << logs;
        QVERIFY2(alice->exitCode() == 0, qPrintable(outputs + logs));
        QVERIFY2(bob->exitCode() == 2, qPrintable(outputs + logs));
        QVERIFY2(carol->exitCode() == 2, qPrintable(outputs + logs));
        auto endReason = [](const QList<QJsonObject> &out) {
            for (const auto &o : out)
                if (o.value("event").toString() == "end")
                    return o.value("endReason").toString();
            return QString();
        };
        QCOMPARE(endReason(bobOut), QStringLiteral("kicked"));
        QCOMPARE(endReason(carolOut), QStringLiteral("banned"));

        // Relayed, never anything else on the wire.
        auto reached = [](const QList<QJsonObject> &out, const QString &state) {
            return std::any_of(out.begin(), out.end(), [&](const QJsonObject &o) { return o.value("state").toString() == state; });
        };
        QVERIFY2(reached(aliceOut, "relayed") && reached(bobOut, "relayed") && reached(carolOut, "relayed"), qPrintable(logs));

        // The chat line arrives once at each member.
        for (const auto *out : {&aliceOut, &bobOut, &carolOut}) {
            const auto n = std::count_if(out->begin(), out->end(), [](const QJsonObject &o) {
                return o.value("event").toString() == "chat" && o.value("content").toString() == "hello from alice";
            });
            QCOMPARE(n, 1);
        }

        // Automatic quality: the third member brings the bitrate notice down to 32 kbps.
        const bool noticed = std::any_of(aliceOut.begin(), aliceOut.end(), [](const QJsonObject &o) {
            return o.value("event").toString() == "notice" && o.value("isDowngrade").toBool() &&
                   o.value("text").toString().contains("32");
        });
        QVERIFY2(noticed, qPrintable(logs));

        // The room mute reaches bob: his own microphone goes off.
        const bool bobSawMute = std::any_of(bobOut.begin(), bobOut.end(), [](const QJsonObject &o) {
            return o.value("event").toString() == "status" && o.value("muted").toBool();
        });
        QVERIFY(bobSawMute);

        // Everyone hears everyone else: alice 440 Hz, bob 660 Hz, carol 880 Hz. Windows are
        // in each recording's own time (alice starts at 0 s, bob at 3 s, carol at 8 s); all
        // three are in the room from about 10 s until bob's room mute at alice's 30 s.
        struct Heard {
            QString who;
            double from, to, hz;
            bool present;
        };
        const QList<Heard> heard{
            {"alice", 14, 26, 660, true},  {"alice", 14, 26, 880, true},
            {"bob", 11, 23, 440, true},    {"bob", 11, 23, 880, true},
            {"carol", 6, 18, 440, true},   {"carol", 6, 18, 660, true},
            // The room mute silences bob for everyone; carol goes on being heard.
            {"alice", 34, 43, 660, false}, {"alice", 34, 43, 880, true},
            {"carol", 26, 35, 660, false}, {"carol", 26, 35, 440, true},
        };
        QStringList wrong;
        for (const Heard &h : heard) {
            const double strength = toneStrength(m_dir.filePath(h.who + ".wav"), h.from, h.to, h.hz);
            if (h.present ? strength < 300 : (strength < 0 || strength > 80))
                wrong << QStringLiteral("%1 %2-%3 s: %4 Hz at %5 (expected %6)")
                             .arg(h.who).arg(h.from).arg(h.to).arg(h.hz).arg(strength)
                             .arg(h.present ? "present" : "absent");
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n') + '\n' + logs));
    }
};

QTEST_GUILESS_MAIN(TstRoomE2e)
#include "tst_room_e2e.moc"
