// Fan-out benchmark: N members in N/8 rooms on one service; every room sends one chat line
// a second and the latency until every member of the room (the sender included) holds it
// is recorded. The reference is the echo of a lone member's line, measured in the same run
// before the load starts, so the figures compare across machines as ratios.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>

namespace {

// Set in main before the first call and used by every call.
int g_port = 0;
QNetworkAccessManager *g_nam = nullptr;

// Posts compact JSON to the service on localhost, with a bearer token when one is given, and
// blocks in a nested event loop until the reply finishes. A body that is not a JSON object yields
// an empty object, so callers read missing values as 0 or empty.
QJsonObject call(const QString &path, const QJsonObject &body, const QString &token = {})
{
    QNetworkRequest req(QUrl(QStringLiteral("https://localhost:%1%2").arg(g_port).arg(path)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!token.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *r = g_nam->post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonObject out = QJsonDocument::fromJson(r->readAll()).object();
    r->deleteLater();
    return out;
}

struct Cpu {
    double seconds = 0;
    double rssMb = 0;
};

// /proc/pid/stat is split after the last ')', so a command name containing spaces or parentheses
// cannot shift the fields. Example: 250 + 50 ticks at 100 ticks/s → 3 s. An unreadable file leaves
// the fields at 0.
Cpu sample(qint64 pid)
{
    Cpu c;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> f = stat.readAll().split(')').last().trimmed().split(' ');
        // Fields after the command: state is index 0, utime 11, stime 12 (clock ticks).
        c.seconds = (f.value(11).toDouble() + f.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                c.rssMb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return c;
}

// Runs the event loop until pred() holds or ms pass, without spinning the CPU.
template<typename Pred>
void runUntil(Pred pred, int ms)
{
    // pred is checked once before the loop starts and then every 1 ms. With a predicate that is
    // always false, this simply runs the event loop for ms.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    check.start(1);
    if (!pred())
        loop.exec();
}

// Nearest rank on a sorted copy: index round(p·(n−1)). Example: 200 values, p 0.99 → 197.51 →
// index 197. An empty list gives 0.
double percentile(QList<double> v, double p)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[qMin(v.size() - 1, qsizetype(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addOptions({{"port", "Service port.", "N"}, {"ca", "CA certificate.", "FILE"}, {"pid", "Service pid.", "PID"},
                    {"members", "Members (default 1000).", "N", "1000"}, {"room-size", "Members per room (8).", "N", "8"},
                    {"seconds", "Measured seconds (20).", "N", "20"}});
    cli.process(app);
    g_port = cli.value("port").toInt();
    const qint64 pid = cli.value("pid").toLongLong();
    const int members = cli.value("members").toInt();
    const int roomSize = cli.value("room-size").toInt();
    // Example: 1000 members / 8 per room = 125 rooms.
    const int rooms = members / roomSize;
    const int seconds = cli.value("seconds").toInt();

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(cli.value("ca"));
    QSslConfiguration::setDefaultConfiguration(tls);
    QNetworkAccessManager nam;
    g_nam = &nam;

    // The stamp makes account names differ between runs, so registration does not meet names left
    // from earlier runs. The register reply is ignored and only the login token is kept.
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch() % 100000000);
    std::fprintf(stderr, "setting up %d accounts and %d rooms...\n", members + 1, rooms);
    QStringList tokens;
    for (int i = 0; i <= members; ++i) {
        const QString name = QStringLiteral("b%1u%2").arg(stamp).arg(i);
        call("/api/register", {{"username", name}, {"password", "bench-pass"}});
        tokens << call("/api/login", {{"username", name}, {"password", "bench-pass"}}).value("token").toString();
    }
    QList<qint64> groups;
    // rooms + 1 groups are created. Group r is created by the first member of room r, and the last
    // group by the lone account, since qMin caps the index at members.
    for (int r = 0; r <= rooms; ++r) {
        const QJsonObject g = call("/api/groups", {{"name", QStringLiteral("bench %1").arg(r)}, {"is_public", true}},
                                   tokens[qMin(r * roomSize, members)]);
        groups << qint64(g.value("id").toDouble());
    }

    // Member i sits in room i / roomSize; the extra last account sits alone in the last group.
    QList<QWebSocket *> sockets;
    QHash<QString, QElapsedTimer> sentAt;  // content -> time sent
    QHash<QString, int> pending;           // content -> deliveries still missing
    QHash<QString, qint64> sentWindowMs;   // content -> send time in the load window
    QMap<qint64, int> slowBuckets;         // 100 ms bucket of the send time -> lines over 10 ms
    QElapsedTimer window;
    QList<double> latencies;
    QList<double> reference;
    bool measuring = false;
    QElapsedTimer clock;
    clock.start();
    int open = 0;

    for (int i = 0; i <= members; ++i) {
        auto *ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, &app);
        sockets << ws;
        QObject::connect(ws, &QWebSocket::connected, [&open] { ++open; });
        // The line is counted when its last expected recipient receives it, so the latency covers
        // the whole fan-out. Socket members feeds the reference list. Example: a line sent 4230 ms
        // into the window goes to bucket 42, printed as 4.2 s.
        QObject::connect(ws, &QWebSocket::textMessageReceived, [&, i](const QString &text) {
            if (!text.contains(QLatin1String("\"chat\"")))
                return;
            const QString content = QJsonDocument::fromJson(text.toUtf8()).object().value("content").toString();
            auto it = pending.find(content);
            if (it == pending.end())
                return;
            if (--*it == 0) {
                const double ms = double(sentAt.value(content).nsecsElapsed()) / 1e6;
                (i == members ? reference : latencies).append(ms);
                if (ms > 10 && i != members)
                    slowBuckets[sentWindowMs.value(content) / 100] += 1;
                pending.erase(it);
                sentAt.remove(content);
            }
            Q_UNUSED(measuring);
        });
        // Member i joins group i / roomSize, and the extra account joins the last group.
        const qint64 group = i == members ? groups.last() : groups[i / roomSize];
        ws->open(QUrl(QStringLiteral("wss://localhost:%1/ws/%2?token=%3").arg(g_port).arg(group).arg(tokens[i])));
        // After every 50 sockets, the loop waits until all sockets opened so far are connected.
        // This bounds the number of handshakes in flight.
        if (i % 50 == 49)
            runUntil([&] { return open >= i + 1; }, 20000);
    }
    runUntil([&] { return open >= members + 1; }, 60000);
    std::fprintf(stderr, "%d sockets open after %.1f s\n", open, double(clock.elapsed()) / 1000.0);
    runUntil([] { return false; }, 1000);

    // The content doubles as the key, so every line needs unique text. expected is how many
    // deliveries complete it. Reference lines are sent before the window starts and get -1.
    auto sendLine = [&](int sender, const QString &content, int expected) {
        pending.insert(content, expected);
        sentAt[content].start();
        sentWindowMs[content] = window.isValid() ? window.elapsed() : -1;
        sockets[sender]->sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonObject {{"type", "chat"}, {"content", content}}).toJson(QJsonDocument::Compact)));
    };

    // Reference: a lone member's line echoed back, no other traffic.
    for (int n = 0; n < 200; ++n) {
        // Each reference line is awaited for up to 2 s before the next, so echoes are measured one
        // at a time.
        sendLine(members, QStringLiteral("ref %1").arg(n), 1);
        const QString key = QStringLiteral("ref %1").arg(n);
        runUntil([&] { return !pending.contains(key); }, 2000);
    }

    // Load: every room speaks once a second, rooms spread evenly over the second.
    const Cpu before = sample(pid);
    const Cpu selfBefore = sample(QCoreApplication::applicationPid());
    window.start();
    int sent = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    const int stepMs = 8;  // 125 rooms x 8 ms = 1 s
    int next = 0;
    // due counts elapsed 8 ms steps, and the loop sends every line that is due, catching up when
    // the timer fires late. Rooms are served in turn, and the sender moves to the next member
    // after each full pass. Example: next 130 → room 5, sender 5·8 + 1 = 41.
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const qint64 due = window.elapsed() / stepMs;
        while (next <= due && window.elapsed() < seconds * 1000) {
            const int room = next % rooms;
            const int sender = room * roomSize + (next / rooms) % roomSize;
            sendLine(sender, QStringLiteral("m %1").arg(next), roomSize);
            ++next;
            ++sent;
        }
    });
    // The 2 ms tick is finer than the 8 ms step, so a send lags its slot by about one tick at
    // most.
    pace.start(2);
    runUntil([] { return false; }, seconds * 1000);
    pace.stop();
    const double elapsed = double(window.elapsed()) / 1000.0;
    const Cpu after = sample(pid);
    const Cpu selfAfter = sample(QCoreApplication::applicationPid());
    // Lines still pending after 3 s are reported as lost.
    runUntil([&] { return pending.isEmpty(); }, 3000);

    const double refP50 = percentile(reference, 0.5);
    const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    // Service CPU is measured over the window only; setup and reference traffic are excluded.
    const double cpu = (after.seconds - before.seconds) / elapsed * 100.0;
    std::printf("members %d, rooms %d, lines sent %d, complete fan-outs %lld, lost %lld\n", members, rooms, sent,
                qint64(latencies.size()), qint64(pending.size()));
    const qsizetype within = std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms <= 10.0; });
    std::printf("reference (lone echo) p50 %.2f ms, p99 %.2f ms\n", refP50, percentile(reference, 0.99));
    std::printf("fan-outs within 10 ms: %.2f %%\n", latencies.isEmpty() ? 0.0 : 100.0 * double(within) / double(latencies.size()));
    std::printf("fan-out p50 %.2f ms (%.1fx reference), p99 %.2f ms (%.1fx reference)\n", p50, p50 / refP50, p99,
                p99 / refP50);
    std::printf("service CPU %.1f %% of one core, RSS %.1f MB (load generator CPU %.1f %%)\n", cpu, after.rssMb,
                (selfAfter.seconds - selfBefore.seconds) / elapsed * 100.0);
    if (qEnvironmentVariableIsSet("BENCH_SLOW")) {
        for (auto it = slowBuckets.begin(); it != slowBuckets.end(); ++it)
            std::printf("  slow lines sent at %.1f s: %d\n", double(it.key()) / 10.0, it.value());
    }
    std::fflush(stdout);
    // The exit status is 1 only when no fan-out completed.
    return latencies.isEmpty() ? 1 : 0;
}
