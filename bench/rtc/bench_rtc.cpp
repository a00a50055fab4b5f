// Benchmarks of the WebRTC engine, run by hand (not part of the test suite):
//   bench_rtc latency   mouth-to-ear delay through the relay on loopback, median and p95
//   bench_rtc cpu       CPU, memory and threads of one process holding 1, 3 and 7 relay
//                       connections with everyone talking
// Each figure comes with a reference measured in the same run (the same path without the
// relay, or the same process with no connection), and the ratio between them.
#include "rtc/gst/gst_engine.h"
#include "rtc_await.h"
#include "rtc_test_env.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTest>
#include <QTextStream>
#include <QtEndian>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <cmath>
#include <cstdio>

using namespace quavel::rtc;
using namespace quavel::rtc::gst;
using quavel::rtc::test::RtcTestEnv;
using quavel::rtc::test::run;

namespace {

// The same user and credential go to env.startCoturn and into relayConfig, so the clients log in
// with the account the relay was started with.
const QString kUser = QStringLiteral("quavel");
const QString kCredential = QStringLiteral("bench-Secret:with@odd/chars");

// Builds a configuration that reaches the relay over UDP and TCP on the same port. With
// iceTransportPolicy "relay", only relayed candidates are used, so media between two local
// connections passes through the relay. max-bundle puts all media on one transport.
Configuration relayConfig()
{
    const QString relay = RtcTestEnv::kRelayIp;
    return Configuration::fromVariant(
        {{"iceServers", QVariantList{QVariantMap{{"urls", QStringList{QStringLiteral("turn:%1:%2?transport=udp").arg(relay).arg(RtcTestEnv::kTurnPort),
                                                                      QStringLiteral("turn:%1:%2?transport=tcp").arg(relay).arg(RtcTestEnv::kTurnPort)}},
                                                 {"username", kUser}, {"credential", kCredential}}}},
         {"iceTransportPolicy", "relay"}, {"bundlePolicy", "max-bundle"}});
}

// Connected and Completed both count as connected; every other state, including checking and
// failed, counts as not connected.
bool connected(const PeerConnectionPtr &pc)
{
    const auto s = pc->iceConnectionState();
    return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
}

// Connects two connections living in this process (candidates handed straight across).
bool connectPair(const PeerConnectionPtr &a, const PeerConnectionPtr &b, int timeoutMs)
{
    // Candidates are only queued inside the signal handlers. The loop below hands them across
    // after both descriptions are set, so no candidate reaches a connection before its remote
    // description. Empty candidates are dropped.
    QList<IceCandidate> toB, toA;
    // ctx is the context object of both connections, so they are cut when the function returns.
    // That matters because the lambdas capture the local lists by reference.
    QObject ctx;
    QObject::connect(a.get(), &PeerConnection::iceCandidate, &ctx, [&](const IceCandidate &c) { if (!c.candidate.isEmpty()) toB << c; });
    QObject::connect(b.get(), &PeerConnection::iceCandidate, &ctx, [&](const IceCandidate &c) { if (!c.candidate.isEmpty()) toA << c; });
    // Offer and answer run in a fixed order: a sets its local description, b takes it as remote
    // and answers, then a takes the answer. Each run(...) yields the step's result before the next
    // step starts.
    const auto offer = run(a->createOffer());
    run(a->setLocalDescription(offer));
    run(b->setRemoteDescription(offer));
    const auto answer = run(b->createAnswer());
    run(b->setLocalDescription(answer));
    run(a->setRemoteDescription(answer));
    QElapsedTimer t;
    t.start();
    // Polls every 20 ms. qWait keeps the event loop running so new candidates can arrive.
    // std::exchange empties a queue before its adds, so a candidate raised during an add waits for
    // the next round. The function returns true only when both sides are connected, and false once
    // timeoutMs has passed.
    while (t.elapsed() < timeoutMs) {
        for (const auto &c : std::exchange(toB, {}))
            run(b->addIceCandidate(c));
        for (const auto &c : std::exchange(toA, {}))
            run(a->addIceCandidate(c));
        if (connected(a) && connected(b))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Asks for audio only. An empty device leaves deviceId unset. The optional high-pass entry is
// switched off as well.
QVariantMap micRequest(const QString &device)
{
    // Processing off: the measurement loop feeds the far end back into the microphone.
    QVariantMap audio{{"echoCancellation", false}, {"noiseSuppression", false}, {"autoGainControl", false}};
    audio["optional"] = QVariantList{QVariantMap{{"googHighpassFilter", false}}};
    if (!device.isEmpty())
        audio["deviceId"] = device;
    return {{"audio", audio}, {"video", false}};
}

// Onsets of bursts in a mono S16 recording: times (ms) where the 2 ms RMS envelope rises
// above `threshold` after at least `quietMs` below it.
QList<double> onsets(const QByteArray &pcm, double threshold, double quietMs)
{
    QList<double> out;
    const int window = 96; // 2 ms at 48 kHz
    double lastAbove = -1e9;
    // Steps one 2 ms window at a time, in bytes: 96 samples × 2 bytes = 192 bytes per step. A
    // trailing partial window is skipped.
    for (qsizetype start = 0; start + window * 2 <= pcm.size(); start += window * 2) {
        double sum = 0;
        for (int i = 0; i < window; ++i) {
            // Each little-endian sample is divided by 32768, giving a value in [-1, 1).
            const double v = qFromLittleEndian<qint16>(pcm.constData() + start + 2 * i) / 32768.0;
            sum += v * v;
        }
        // start counts bytes, so start / 2 is the sample index, and dividing by 48 gives ms at 48
        // kHz. Example: start 9600 → sample 4800 → 100 ms.
        const double t = double(start / 2) / 48.0;
        // lastAbove moves on every loud window, so quietMs is measured from the end of the
        // previous sound, not from its onset. Windows inside one burst are 2 ms apart and never
        // start a new onset. lastAbove starts at -1e9, so the first loud window is always an
        // onset.
        if (std::sqrt(sum / window) > threshold) {
            if (t - lastAbove > quietMs)
                out << t;
            lastAbove = t;
        }
    }
    return out;
}

// Per-burst delays in ms. median takes the upper middle element, e.g. index 2 of 4 samples. p95
// takes index floor(0.95·n) capped at n−1, e.g. 25 samples → index 23. Both return 0 when empty.
struct LatencyResult {
    QList<double> samples;
    double median() const { auto s = samples; std::sort(s.begin(), s.end()); return s.isEmpty() ? 0 : s[s.size() / 2]; }
    double p95() const { auto s = samples; std::sort(s.begin(), s.end()); return s.isEmpty() ? 0 : s[std::min<qsizetype>(s.size() - 1, qsizetype(s.size() * 0.95))]; }
};

// Bursts go into the sink "mix"; A's microphone records mix.monitor; B plays into "mix" at
// volume 0.3. One recording of mix.monitor therefore holds each burst and, one trip later,
// its copy through A -> relay -> B, on the same clock. Later trips are 10 dB weaker each.
LatencyResult measureLoop(const Configuration &config, const QString &label)
{
    LatencyResult result;
    // Both engines bind to loopback only. B renders to the sink "mix", and A's microphone is
    // vmic_mix, the remap of mix.monitor that latencyBench loads.
    auto engineA = createGstEngine({.localAddresses = {"127.0.0.1"}});
    auto engineB = createGstEngine({.localAddresses = {"127.0.0.1"}});
    run(engineB->selectAudioOutput("mix"));
    auto mic = run(engineA->getUserMedia(micRequest("vmic_mix")));
    auto a = run(engineA->createPeerConnection(config));
    auto b = run(engineB->createPeerConnection(config));
    // Only A sends. B's incoming tracks are collected from the track signal so that their volume
    // can be set once connected.
    a->addTrack(mic->audioTracks().first(), mic);
    QList<TrackEvent> tracks;
    QObject ctx;
    QObject::connect(b.get(), &PeerConnection::track, &ctx, [&](const TrackEvent &e) { tracks << e; });
    // On failure the result is empty, which latencyBench reports as a median of 0.
    if (!connectPair(a, b, 30000)) {
        std::printf("%s: did not connect\n", qPrintable(label));
        return result;
    }
    QTest::qWait(3000); // jitter-buffer clock estimation settles
    for (const auto &t : tracks)
        run(t.track->setVolume(0.3));

    // 30 ms bursts of 1 kHz at 0.5, one per second, 25 of them.
    const int rate = 48000;
    // The buffer holds one second of audio (48000 samples × 2 bytes). Only the first 1440 samples
    // (30 ms) carry tone and the rest stays silent. One write per second therefore keeps the
    // player continuously fed.
    QByteArray burst(rate * 2, '\0');
    for (int i = 0; i < rate * 30 / 1000; ++i)
        qToLittleEndian(qint16(0.5 * 32767 * std::sin(2 * M_PI * 1000 * i / rate)), burst.data() + 2 * i);
    QProcess rec;
    // The recorder starts before the player so the first burst is captured. Both use 10 ms
    // buffering to keep their own delay small.
    rec.start("parec", {"-d", "mix.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=10"});
    rec.waitForStarted();
    QProcess play;
    play.start("pacat", {"-p", "-d", "mix", "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=10"});
    play.waitForStarted();
    for (int i = 0; i < 25; ++i) {
        play.write(burst);
        QTest::qWait(1000);
    }
    // One extra second lets the last burst's copy arrive before playback ends.
    QTest::qWait(1000);
    play.closeWriteChannel();
    play.waitForFinished(3000);
    rec.terminate();
    rec.waitForFinished(3000);
    const QByteArray pcm = rec.readAllStandardOutput();
    // Originals: above 0.2 after 500 ms of quiet; copies: above 0.06 (first copy ~0.1 RMS,
    // second ~0.03) after 20 ms of quiet.
    const auto originals = onsets(pcm, 0.2, 500);
    const auto all = onsets(pcm, 0.06, 20);
    // Each original takes the first onset found 35 to 700 ms after it. The 35 ms floor skips the
    // original's own onset in the lower-threshold list, since the burst lasts 30 ms. Example:
    // original at 1000 ms, next onset at 1180 ms → sample 180 ms. An original without a match adds
    // nothing, so fewer than 25 samples is possible.
    for (double t0 : originals) {
        for (double t : all)
            if (t > t0 + 35 && t < t0 + 700) {
                result.samples << (t - t0);
                break;
            }
    }
    // Both connections are closed and A's microphone track is stopped before the engines go out of
    // scope.
    run(a->close());
    run(b->close());
    mic->audioTracks().first()->stop();
    return result;
}

int latencyBench()
{
    RtcTestEnv env;
    // The braced list is built before the loop runs, so all three setup calls run before any error
    // is checked. The pulse setup adds the null sink "mix" and the source vmic_mix remapped from
    // its monitor. The first non-empty error text is printed.
    for (const QString &err : {env.missingTools(), env.startCoturn(kUser, kCredential),
                               env.startPulse("load-module module-null-sink sink_name=mix rate=48000 channels=1\n"
                                              "load-module module-remap-source source_name=vmic_mix master=mix.monitor rate=48000 channels=1\n")})
        if (!err.isEmpty()) {
            std::printf("setup failed: %s\n", qPrintable(err));
            return 1;
        }
    // An empty server list and the default transport policy let the same engines connect over
    // loopback host candidates. This gives the same audio path without the relay.
    const auto direct = measureLoop(Configuration::fromVariant({{"iceServers", QVariantList{}}}), "direct");
    const auto relayed = measureLoop(relayConfig(), "relay");
    // The first count is relay bursts measured, the second is direct bursts measured.
    std::printf("mouth-to-ear (pulse capture -> render), %lld / %lld bursts measured\n", qint64(relayed.samples.size()),
                qint64(direct.samples.size()));
    std::printf("  reference, same engines without relay: median %.1f ms, p95 %.1f ms\n", direct.median(), direct.p95());
    std::printf("  through coturn relay:                  median %.1f ms, p95 %.1f ms\n", relayed.median(), relayed.p95());
    // The ratio is skipped when the reference has no samples, since its median is then 0.
    if (direct.median() > 0)
        std::printf("  ratio relay / reference (median): %.2f\n", relayed.median() / direct.median());
    // The exit status depends only on whether the relay run measured anything.
    return relayed.samples.isEmpty() ? 1 : 0;
}

// cpuSeconds is user plus system time of the whole process; rssKb and threads come from /proc.
struct Usage {
    double cpuSeconds;
    qint64 rssKb;
    int threads;
};

// getrusage with RUSAGE_SELF sums all threads. In /proc/self/status, a line such as "VmRSS:
// 51234 kB" yields 51234 after the label is cut and the first token taken. If the file cannot be
// read, rssKb and threads stay 0.
Usage usage()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u{ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6, 0, 0};
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            u.rssKb = line.mid(6).trimmed().split(' ').first().toLongLong();
        else if (line.startsWith("Threads:"))
            u.threads = line.mid(8).trimmed().toInt();
    }
    return u;
}

// The microphone is replaced by a live tone source, and playback by a sink that syncs to the
// clock. No sound device is needed, and received audio is still consumed at real-time pace.
GstEngineOptions talkingOptions()
{
    GstEngineOptions o;
    o.localAddresses = {"127.0.0.1"};
    // Everyone talks: a steady voice-band tone keeps Opus out of DTX.
    o.microphoneSourceOverride = "audiotestsrc is-live=true wave=sine freq=330 volume=0.2";
    o.playbackSinkOverride = "fakesink sync=true";
    return o;
}

// The far ends live in a child process ("bench_rtc peers N"), so this process's figures
// are one client's. Signalling: one line per message on the child's stdin / stdout.
int peersMain(int n)
{
    // Connection i here pairs with connection i in the parent; the index in every message selects
    // it. Each far end has its own engine and tone microphone.
    std::vector<std::unique_ptr<Engine>> engines;
    QList<PeerConnectionPtr> pcs;
    QList<StreamPtr> mics;
    QTextStream out(stdout);
    QObject ctx;
    for (int i = 0; i < n; ++i) {
        engines.push_back(createGstEngine(talkingOptions()));
        mics << run(engines.back()->getUserMedia({{"audio", QVariantMap{{"noiseSuppression", true}, {"echoCancellation", true}}}}));
        pcs << run(engines.back()->createPeerConnection(relayConfig()));
        pcs.back()->addTrack(mics.back()->audioTracks().first(), mics.back());
        // Local candidates go out as "cand i <base64>". Base64 keeps the spaces inside candidate
        // text from breaking the space-split parsing on the other side.
        QObject::connect(pcs.back().get(), &PeerConnection::iceCandidate, &ctx, [i, &out](const IceCandidate &c) {
            if (!c.candidate.isEmpty())
                out << "cand " << i << ' ' << c.candidate.toUtf8().toBase64() << Qt::endl;
        });
    }
    // buffer keeps a partial line across reads until its newline arrives.
    QByteArray buffer;
    QList<QList<QString>> early(n); // candidates that overtook their offer
    // Raw reads from fd 0 on the event loop. A read of 0 (the parent closed the pipe or exited) or
    // an error quits, just like "quit".
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &ctx, [&] {
        char chunk[65536];
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        buffer.append(chunk, got);
        qsizetype end;
        // Each complete line splits into command, index and base64 payload. parts.value returns an
        // empty array when a field is missing, which gives index 0 and an empty payload.
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QList<QByteArray> parts = buffer.left(end).trimmed().split(' ');
            buffer.remove(0, end + 1);
            if (parts.value(0) == "quit") {
                QCoreApplication::quit();
                return;
            }
            const int i = parts.value(1).toInt();
            const QString payload = QString::fromUtf8(QByteArray::fromBase64(parts.value(2)));
            // After answering, candidates that arrived before the offer are added from early[i].
            if (parts[0] == "offer") {
                run(pcs[i]->setRemoteDescription({SdpType::Offer, payload}));
                const auto answer = run(pcs[i]->createAnswer());
                run(pcs[i]->setLocalDescription(answer));
                out << "answer " << i << ' ' << answer.sdp.toUtf8().toBase64() << Qt::endl;
                for (const QString &c : std::exchange(early[i], {}))
                    run(pcs[i]->addIceCandidate({c, {}, 0}));
            } else if (parts[0] == "cand") {
                // A candidate is added only once a remote description exists; otherwise it waits
                // in early[i].
                if (pcs[i]->remoteDescription())
                    run(pcs[i]->addIceCandidate({payload, {}, 0}));
                else
                    early[i] << payload;
            }
        }
    });
    return QCoreApplication::exec();
}

struct CpuResult {
    double cpuPercent = 0;
    qint64 rssKb = 0;
    int threads = 0;
    bool ok = false;
};

CpuResult measureConnections(int n, int seconds)
{
    CpuResult r;
    // The child is this same binary in "peers" mode. Its stderr is forwarded, and its stdout
    // carries the signalling lines.
    QProcess peers;
    peers.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peers.start(QCoreApplication::applicationFilePath(), {"peers", QString::number(n)});
    if (!peers.waitForStarted())
        return r;
    // One engine and one microphone stream serve all n connections, as one client would.
    auto engine = createGstEngine(talkingOptions());
    auto mic = run(engine->getUserMedia({{"audio", QVariantMap{{"noiseSuppression", true}, {"echoCancellation", true}}}}));
    QList<PeerConnectionPtr> pcs;
    QObject ctx;
    for (int i = 0; i < n; ++i) {
        pcs << run(engine->createPeerConnection(relayConfig()));
        pcs.back()->addTrack(mic->audioTracks().first(), mic);
        QObject::connect(pcs.back().get(), &PeerConnection::iceCandidate, &ctx, [i, &peers](const IceCandidate &c) {
            if (!c.candidate.isEmpty())
                peers.write("cand " + QByteArray::number(i) + ' ' + c.candidate.toUtf8().toBase64() + '\n');
        });
    }
    // Candidates from the child wait here until the connection has its answer.
    QList<QList<QByteArray>> pendingCandidates(n);
    QObject::connect(&peers, &QProcess::readyReadStandardOutput, &ctx, [&] {
        // canReadLine leaves a partial line in the buffer for the next readyRead.
        while (peers.canReadLine()) {
            const QList<QByteArray> parts = peers.readLine().trimmed().split(' ');
            const int i = parts.value(1).toInt();
            const QString payload = QString::fromUtf8(QByteArray::fromBase64(parts.value(2)));
            if (parts[0] == "answer")
                run(pcs[i]->setRemoteDescription({SdpType::Answer, payload}));
            else if (parts[0] == "cand")
                pendingCandidates[i] << payload.toUtf8();
        }
    });
    // Offers are sent only after the reply handler is connected, so no answer is missed.
    for (int i = 0; i < n; ++i) {
        const auto offer = run(pcs[i]->createOffer());
        run(pcs[i]->setLocalDescription(offer));
        peers.write("offer " + QByteArray::number(i) + ' ' + offer.sdp.toUtf8().toBase64() + '\n');
    }
    QElapsedTimer t;
    t.start();
    // For up to 60 s, queued candidates are flushed for connections that have their answer, and
    // the loop exits early once all are connected.
    while (t.elapsed() < 60000) {
        for (int i = 0; i < n; ++i)
            if (pcs[i]->remoteDescription())
                for (const auto &c : std::exchange(pendingCandidates[i], {}))
                    run(pcs[i]->addIceCandidate({QString::fromUtf8(c), {}, 0}));
        if (std::all_of(pcs.begin(), pcs.end(), connected))
            break;
        QTest::qWait(50);
    }
    r.ok = std::all_of(pcs.begin(), pcs.end(), connected);
    // Progress goes to stderr so stdout holds only the report.
    std::fprintf(stderr, "%d connection(s): %s after %lld ms\n", n, r.ok ? "connected" : "NOT connected", qint64(t.elapsed()));
    // A 3 s pause lets the connections settle before the measured window.
    QTest::qWait(3000);
    const Usage before = usage();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const Usage after = usage();
    // Example: 1.5 CPU seconds over a 15 s window → 10 %. The figure can exceed 100 when several
    // cores are busy. RSS and threads are taken at the end of the window.
    r.cpuPercent = 100.0 * (after.cpuSeconds - before.cpuSeconds) / (wall.elapsed() / 1000.0);
    r.rssKb = after.rssKb;
    r.threads = after.threads;
    for (auto &pc : pcs)
        run(pc->close());
    // The "quit" line ends the child's event loop; the parent waits up to 10 s for it to exit.
    peers.write("quit\n");
    peers.waitForFinished(10000);
    return r;
}

int cpuBench()
{
    RtcTestEnv env;
    // The CPU bench needs only the tools and the relay, not the pulse setup.
    for (const QString &err : {env.missingTools(), env.startCoturn(kUser, kCredential)})
        if (!err.isEmpty()) {
            std::printf("setup failed: %s\n", qPrintable(err));
            return 1;
        }
    const int seconds = 15;
    // Reference: the same process with its microphone chain and playback running, no connection.
    double idle = 0;
    {
        // The engine lives only in this block, so it is gone before the connection runs start.
        auto engine = createGstEngine(talkingOptions());
        auto mic = run(engine->getUserMedia({{"audio", QVariantMap{{"noiseSuppression", true}, {"echoCancellation", true}}}}));
        QTest::qWait(2000);
        const Usage before = usage();
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(seconds * 1000);
        idle = 100.0 * (usage().cpuSeconds - before.cpuSeconds) / (wall.elapsed() / 1000.0);
        mic->audioTracks().first()->stop();
    }
    std::printf("CPU (%% of one core), %d s windows; reference = microphone + playback, no connection: %.1f %%\n", seconds, idle);
    // Each count starts its own child process and engine. The ratio prints as 0 when the reference
    // is 0, and RSS is shown in whole MB.
    for (int n : {1, 3, 7}) {
        const CpuResult r = measureConnections(n, seconds);
        std::printf("  %d connection(s)%s: %.1f %% (%.2fx reference), RSS %lld MB, %d threads\n", n, r.ok ? "" : " [NOT ALL CONNECTED]",
                    r.cpuPercent, idle > 0 ? r.cpuPercent / idle : 0.0, r.rssKb / 1024, r.threads);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // stdout is made line-buffered, so each printed line leaves as soon as it ends, even into a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList args = app.arguments();
    // "peers" is the child mode started by measureConnections; it is not listed in the usage text.
    if (args.value(1) == "peers")
        return peersMain(args.value(2).toInt());
    if (args.value(1) == "latency")
        return latencyBench();
    if (args.value(1) == "cpu")
        return cpuBench();
    std::printf("usage: bench_rtc latency | cpu\n");
    // Exit status 2 marks an unknown or missing mode.
    return 2;
}
