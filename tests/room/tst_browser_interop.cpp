// A standard browser in a room with our engine: headless Chromium runs browser_peer.html
// (the room socket and a relay-only RTCPeerConnection mesh with stock SDP, a WebAudio tone
// as its microphone) next to a quavel-bot on the GStreamer engine. Both must connect through
// the relay and hear each other, with either side offering, and again after an ICE restart
// by either side. Everything is started here and stopped at the end.
#include "live_stack.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace {

const QString kHost = QStringLiteral("127.0.0.41");
constexpr double kBrowserHz = 550, kBotHz = 440, kControlHz = 1230;
constexpr int kBotSeconds = 32, kMeasureMs = 4000;

QString findChromium()
{
    // QUAVEL_CHROMIUM names another build (a path or a command).
    const QString configured = qEnvironmentVariable("QUAVEL_CHROMIUM");
    if (!configured.isEmpty())
        return QStandardPaths::findExecutable(configured);
    for (const char *name : {"chromium", "chromium-browser", "google-chrome"})
        if (const QString path = QStandardPaths::findExecutable(QLatin1String(name)); !path.isEmpty())
            return path;
    return {};
}

// Headless Chromium on one page; the page's console lines arrive on stderr.
class Browser
{
public:
    Browser(const QString &chromium, const QString &home, const QString &url, const QString &logPath)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME holds the NSS database that trusts the test CA.
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.remove(QStringLiteral("DISPLAY"));
        m_process.setProcessEnvironment(env);
        m_log.setFileName(logPath);
        (void)m_log.open(QIODevice::WriteOnly);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] {
            const QByteArray bytes = m_process.readAllStandardError();
            m_log.write(bytes);
            m_log.flush();
            m_output += QString::fromUtf8(bytes);
        });
        QStringList args{
            QStringLiteral("--headless=new"),
            QStringLiteral("--user-data-dir=") + home + QStringLiteral("/profile"),
            QStringLiteral("--enable-logging=stderr"),
            QStringLiteral("--v=0"),
            QStringLiteral("--autoplay-policy=no-user-gesture-required"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--no-default-browser-check"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--disable-extensions"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--disable-default-apps"),
            QStringLiteral("--disable-crash-reporter"),
            // No name lookups at all: the page only dials the stack's loopback address
            // (without the exclusion the rule also refuses that literal address).
            QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE ") + kHost,
        };
        if (::geteuid() == 0)
            args << QStringLiteral("--no-sandbox"); // Chromium refuses to run as root otherwise
        args << url;
        // Chromium ends with the test even when the test is killed.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(chromium, args);
    }

    ~Browser()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    bool started() { return m_process.waitForStarted(10000); }
    QString output() const { return m_output; }
    // The page's own lines and Chromium's WebRTC messages (not its D-Bus noise), for failures.
    QString tail(int chars = 6000) const
    {
        QStringList keep;
        for (const QString &line : m_output.split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("QUAVEL-PEER")) || line.contains(QLatin1String("webrtc")))
                keep << line;
        return keep.join(QLatin1Char('\n')).right(chars);
    }

    // The page's result for one member and phase, once printed.
    std::optional<QJsonObject> result(const QString &peer, const QString &phase) const
    {
        for (const QJsonObject &o : results())
            if (o.value(QLatin1String("peer")).toString() == peer && o.value(QLatin1String("phase")).toString() == phase)
                return o;
        return std::nullopt;
    }

    // The error the page reported for that member (or for the whole page), if any.
    std::optional<QString> failed(const QString &peer) const
    {
        for (const QJsonObject &o : results())
            if (o.contains(QLatin1String("error"))
                && (!o.contains(QLatin1String("peer")) || o.value(QLatin1String("peer")).toString() == peer))
                return o.value(QLatin1String("error")).toString();
        return std::nullopt;
    }

private:
    QProcess m_process;
    QFile m_log;
    QString m_output;

    QList<QJsonObject> results() const
    {
        static const QRegularExpression line(QStringLiteral("QUAVEL-PEER-RESULT (\\{.*\\})\", source:"));
        QList<QJsonObject> out;
        for (auto it = line.globalMatch(m_output); it.hasNext();)
            out.append(QJsonDocument::fromJson(it.next().captured(1).toUtf8()).object());
        return out;
    }
};

QString fragment(const QList<std::pair<QString, QString>> &values)
{
    QStringList parts;
    for (const auto &[key, value] : values)
        parts << key + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
    return parts.join(QLatin1Char('&'));
}

} // namespace

class TstBrowserInterop : public QObject
{
    Q_OBJECT

    std::unique_ptr<LiveStack> m_stack;
    QString m_chromium;
    int m_run = 0;

private slots:
    void initTestCase()
    {
        m_chromium = findChromium();
        if (m_chromium.isEmpty())
            QSKIP("Chromium is not installed (scripts/bootstrap.sh installs it); the browser interop test needs it");
        if (QStandardPaths::findExecutable(QStringLiteral("certutil")).isEmpty())
            QSKIP("certutil is not installed (libnss3-tools, from scripts/bootstrap.sh); it trusts the test CA in Chromium");
        m_stack = std::make_unique<LiveStack>(kHost);
        const QString error = m_stack->start();
        if (error.contains(QLatin1String("not installed")))
            QSKIP(qPrintable(error));
        QVERIFY2(error.isEmpty(), qPrintable(error));

        // Chromium trusts the test CA through the NSS database of its HOME, like a user who
        // imported a company CA; certificate checks stay on.
        const QString nss = m_stack->filePath(QStringLiteral("browser-home/.pki/nssdb"));
        QVERIFY(QDir().mkpath(nss));
        for (const QStringList &args :
             {QStringList{"-N", "-d", "sql:" + nss, "--empty-password"},
              QStringList{"-A", "-d", "sql:" + nss, "-n", "Quavel test CA", "-t", "C,,", "-i", m_stack->caPath()}}) {
            QProcess certutil;
            certutil.setProcessChannelMode(QProcess::MergedChannels);
            certutil.start(QStringLiteral("certutil"), args);
            QVERIFY(certutil.waitForFinished(20000));
            QVERIFY2(certutil.exitCode() == 0, certutil.readAll().constData());
        }
        QVERIFY(!m_stack->login(QStringLiteral("webpeer")).isEmpty());
        QVERIFY(!m_stack->login(QStringLiteral("gstpeer")).isEmpty());
    }

    void cleanupTestCase() { m_stack.reset(); }

    // Each order makes the other side the offerer: the newcomer offers to those present.
    // After the call one side restarts ICE the way a room member does (a new offer with
    // fresh ICE credentials), so the engine is also met as the restarting offerer and as
    // the answerer of a browser's restart.
    void browserAndEngineHearEachOther_data()
    {
        QTest::addColumn<bool>("browserFirst");
        QTest::addColumn<QString>("restart");
        QTest::newRow("browser first, engine offers, browser restarts") << true << QStringLiteral("browser");
        QTest::newRow("engine first, browser offers, engine restarts") << false << QStringLiteral("engine");
    }

    void browserAndEngineHearEachOther()
    {
        QFETCH(bool, browserFirst);
        QFETCH(QString, restart);
        const int run = ++m_run;
        const QString token = m_stack->login(QStringLiteral("webpeer"));
        QVERIFY(!token.isEmpty());
        const QJsonObject group = m_stack->rest("POST", QStringLiteral("/api/groups"),
                                                {{"name", QStringLiteral("interop %1").arg(run)}, {"is_public", true}}, token);
        const int groupId = group.value(QLatin1String("id")).toInt();
        QVERIFY2(groupId > 0, QJsonDocument(group).toJson().constData());

        const QString page = QUrl::fromLocalFile(QStringLiteral(QUAVEL_BROWSER_PEER_PAGE)).toString() + QLatin1Char('#')
                             + fragment({{"host", kHost},
                                         {"port", QString::number(m_stack->port())},
                                         {"group", QString::number(groupId)},
                                         {"token", token},
                                         {"user", QStringLiteral("webpeer")},
                                         {"turnUser", m_stack->turnUser()},
                                         {"turnCredential", m_stack->turnCredential()},
                                         {"tone", QString::number(kBrowserHz)},
                                         {"listen", QString::number(kBotHz)},
                                         {"measure", QString::number(kMeasureMs)},
                                         {"restart", restart}});
        const QString botName = QStringLiteral("gstpeer-%1").arg(run);
        const QString recording = m_stack->filePath(botName + QStringLiteral(".wav"));
        const QStringList botArgs{"--group", QString::number(groupId), "--tone", QString::number(kBotHz),
                                  "--record", recording, "--seconds", QString::number(kBotSeconds)};
        const QString home = m_stack->filePath(QStringLiteral("browser-home"));
        const QString browserLog = m_stack->filePath(QStringLiteral("browser-%1.log").arg(run));

        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<Browser> browser;
        std::unique_ptr<QProcess> bot;
        if (browserFirst) {
            browser = std::make_unique<Browser>(m_chromium, home, page, browserLog);
            QVERIFY(browser->started());
            QVERIFY2(QTest::qWaitFor([&] { return browser->output().contains(QLatin1String("QUAVEL-PEER room-info")); }, 30000),
                     qPrintable(browser->tail()));
            bot = m_stack->bot(QStringLiteral("gstpeer"), botArgs, botName);
        } else {
            bot = m_stack->bot(QStringLiteral("gstpeer"), botArgs, botName);
            QVERIFY2(QTest::qWaitFor([&] { return !m_stack->botLines(botName).isEmpty(); }, 30000),
                     qPrintable(m_stack->botLog(botName)));
            browser = std::make_unique<Browser>(m_chromium, home, page, browserLog);
            QVERIFY(browser->started());
        }

        // The browser's verdicts (the call, then after the restart), then the bot's visit to
        // its end; the browser stays until then, so the bot records it all along.
        const QString peer = QStringLiteral("gstpeer");
        (void)QTest::qWaitFor([&] { return browser->result(peer, QStringLiteral("restart")) || browser->failed(peer); },
                              (kBotSeconds - 2) * 1000);
        QVERIFY(bot->waitForFinished(30000));
        const QString story = QStringLiteral("browser:\n%1\n%2").arg(browser->tail(), m_stack->botLog(botName, 6000));
        const auto call = browser->result(peer, QStringLiteral("call"));
        const auto after = browser->result(peer, QStringLiteral("restart"));
        const auto failure = browser->failed(peer);
        browser.reset();
        QVERIFY2(!failure, qPrintable(failure.value_or(QString()) + QLatin1Char('\n') + story));
        QVERIFY2(call && after, qPrintable(QStringLiteral("the browser did not report both phases\n") + story));
        QCOMPARE(bot->exitCode(), 0);
        qInfo().noquote() << QTest::currentDataTag() << "took" << clock.elapsed() << "ms";

        // Browser side, in both phases: the expected role, relay at both ends of the selected
        // pair, standard Opus over DTLS-SRTP, and the engine's tone in what it played. The
        // restart really happened: the engine's ICE credentials changed.
        QCOMPARE(call->value(QLatin1String("role")).toString(),
                 browserFirst ? QStringLiteral("answerer") : QStringLiteral("offerer"));
        auto ufrag = [](const QJsonObject &r) {
            static const QRegularExpression re(QStringLiteral("a=ice-ufrag:(\\S+)"));
            return re.match(r.value(QLatin1String("remoteSdp")).toString()).captured(1);
        };
        QVERIFY(!ufrag(*call).isEmpty());
        QVERIFY2(ufrag(*after) != ufrag(*call), qPrintable(story));
        const QList<std::pair<const char *, QJsonObject>> phases{{"call", *call}, {"restart", *after}};
        for (const auto &[phase, r] : phases) {
            const QString where = QStringLiteral("%1: %2").arg(QLatin1String(phase),
                                                               QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact)));
            QVERIFY2(r.value(QLatin1String("pairState")).toString() == QLatin1String("succeeded"), qPrintable(where));
            QVERIFY2(r.value(QLatin1String("localCandidateType")).toString() == QLatin1String("relay"), qPrintable(where));
            QVERIFY2(r.value(QLatin1String("remoteCandidateType")).toString() == QLatin1String("relay"), qPrintable(where));
            QVERIFY2(r.value(QLatin1String("codec")).toString() == QLatin1String("audio/opus/48000/2"), qPrintable(where));
            QVERIFY2(!r.value(QLatin1String("srtpCipher")).toString().isEmpty(), qPrintable(where));
            const double heard = r.value(QLatin1String("heard")).toDouble();
            const double control = r.value(QLatin1String("control")).toDouble();
            qInfo().noquote() << phase << "browser heard" << kBotHz << "Hz at" << heard << "control" << control;
            QVERIFY2(heard > 0.005 && heard > 10 * control, qPrintable(where + QLatin1Char('\n') + story));
        }

        // Engine side: relayed, and the browser's tone in its recording over the same windows
        // the browser measured in (wall clock mapped to the recording by the bot's status lines).
        const QList<QJsonObject> lines = m_stack->botLines(botName);
        const auto firstStatus = std::find_if(lines.begin(), lines.end(), [](const QJsonObject &o) {
            return o.value(QLatin1String("event")).toString() == QLatin1String("status");
        });
        QVERIFY2(firstStatus != lines.end(), qPrintable(story));
        const bool relayed = std::any_of(lines.begin(), lines.end(), [](const QJsonObject &o) {
            return o.value(QLatin1String("state")).toString() == QLatin1String("relayed");
        });
        QVERIFY2(relayed, qPrintable(story));
        auto recordingTime = [&](double wallMs) {
            return firstStatus->value(QLatin1String("t")).toDouble()
                   + (wallMs - firstStatus->value(QLatin1String("wall")).toDouble()) / 1000.0;
        };
        for (const auto &[phase, r] : phases) {
            const double to = recordingTime(r.value(QLatin1String("wall")).toDouble());
            const double from = to - kMeasureMs / 1000.0;
            const double heard = LiveStack::toneStrength(recording, from, to, kBrowserHz);
            const double control = LiveStack::toneStrength(recording, from, to, kControlHz);
            qInfo().noquote() << phase << "engine heard" << kBrowserHz << "Hz at" << heard << "control" << control
                              << "over" << from << "-" << to << "s";
            QVERIFY2(heard > 300 && heard > 10 * control,
                     qPrintable(QStringLiteral("%1: engine heard %2 Hz at %3, control %4 over %5-%6 s\n")
                                    .arg(QLatin1String(phase)).arg(kBrowserHz).arg(heard).arg(control).arg(from).arg(to)
                                + story));
        }
    }
};

QTEST_GUILESS_MAIN(TstBrowserInterop)
#include "tst_browser_interop.moc"
