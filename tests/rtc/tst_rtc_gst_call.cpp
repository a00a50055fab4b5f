// Two GStreamer engines in one process call each other relay-only through a coturn on
// loopback, one of them reaching it only over turns: through a TLS-only front. A tone on
// one side's virtual microphone is measured on the other side's virtual speaker.
#include "rtc/gst/gst_engine.h"
#include "rtc/rtc_helpers.h"
#include "rtc_await.h"
#include "rtc_test_env.h"

#include <QSignalSpy>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using namespace quavel::rtc;
using namespace quavel::rtc::gst;
using quavel::rtc::test::RtcTestEnv;
using quavel::rtc::test::run;

namespace {

// A credential with every character that breaks a URI's user-info part.
const QString kUser = QStringLiteral("quavel");
const QString kCredential = QStringLiteral("p:a@s/s+w=rd%20x?#Zq7");

// One side of the call: engine, microphone, connection, and what it emitted.
struct Side {
    QString name;
    std::unique_ptr<Engine> engine;
    StreamPtr mic;
    PeerConnectionPtr pc;
    SenderPtr sender;
    QStringList gathered;
    // Candidates waiting for the far side, with the ICE user fragment they belong to.
    QList<QPair<IceCandidate, QString>> pending;
    QList<TrackEvent> tracks;
    QList<IceConnectionState> states;
    bool gatheringComplete = false;

    bool connected() const
    {
        const auto s = pc ? pc->iceConnectionState() : IceConnectionState::New;
        return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
    }
};

StatsReportList reportsOfType(const StatsReportList &all, const QString &type)
{
    StatsReportList out;
    for (const auto &r : all)
        if (r.type == type)
            out.append(r);
    return out;
}

} // namespace

class TestRtcGstCall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void stuckConnectionKeepsTheMicrophoneRunningAndRecovers();
    void relayOnlyCallCarriesTheTone();
    void statisticsInTheShapeTheRoomReads();
    void playbackVolumeScalesTheLevel();
    void devicesOutputSwitchAndMicrophoneReplacement();
    void renegotiationAddsAndRemovesScreenVideo();
    void iceRestartRebuildsAndAudioContinues();
    void vanishedPeerIsReportedDisconnected();
    void untrustedTlsRelayGivesNoCandidate();
    void microphoneTestLoopWithoutServers();

private:
    std::unique_ptr<Side> makeSide(const QString &name, const QStringList &urls, bool withCa);
    void wire(Side &from, Side &to);
    void negotiate(Side &offerer, Side &answerer, OfferOptions options = {});
    Configuration relayConfig(const QStringList &urls) const;
    double inboundLevel(Side &side);

    std::unique_ptr<RtcTestEnv> m_env;
    std::unique_ptr<Side> m_a, m_b;
    QTimer m_pump;
};

Configuration TestRtcGstCall::relayConfig(const QStringList &urls) const
{
    return Configuration::fromVariant({{"iceServers", QVariantList{QVariantMap{{"urls", urls}, {"username", kUser}, {"credential", kCredential}}}},
                                       {"iceTransportPolicy", "relay"},
                                       {"bundlePolicy", "max-bundle"},
                                       {"sdpSemantics", "unified-plan"},
                                       {"rtcpMuxPolicy", "require"}});
}

void TestRtcGstCall::initTestCase()
{
    QStringList missing;
    if (!gstEngineAvailable(&missing))
        QFAIL(qPrintable("GStreamer elements missing: " + missing.join(", ")));
    m_env = std::make_unique<RtcTestEnv>();
    const QString tools = m_env->missingTools();
    if (!tools.isEmpty())
        QFAIL(qPrintable("tools missing (scripts/bootstrap.sh installs them): " + tools));
    QString err = m_env->makeCertificates();
    QVERIFY2(err.isEmpty(), qPrintable(err));
    err = m_env->startCoturn(kUser, kCredential);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    err = m_env->startTlsFront();
    QVERIFY2(err.isEmpty(), qPrintable(err));
    err = m_env->startPulse();
    QVERIFY2(err.isEmpty(), qPrintable(err));

    // Candidates wait until the receiving side has its remote description, as signalling
    // through the service would deliver them.
    m_pump.setInterval(20);
    connect(&m_pump, &QTimer::timeout, this, [this] {
        for (Side *s : {m_a.get(), m_b.get()}) {
            if (!s || !s->pc || !s->pc->remoteDescription())
                continue;
            // Only candidates of the description the side has applied: an ICE restart's new
            // candidates must not reach the old transport.
            const QString ufrag = sdpTransportIdentity(s->pc->remoteDescription()->sdp).iceUfrag;
            QList<QPair<IceCandidate, QString>> keep;
            for (const auto &[c, fragment] : std::exchange(s->pending, {})) {
                if (fragment == ufrag)
                    run(s->pc->addIceCandidate(c));
                else
                    keep << qMakePair(c, fragment);
            }
            s->pending += keep;
        }
    });
    m_pump.start();
}

void TestRtcGstCall::cleanupTestCase()
{
    m_pump.stop();
    for (auto *s : {m_a.get(), m_b.get()})
        if (s && s->pc)
            run(s->pc->close());
    m_a.reset();
    m_b.reset();
    m_env.reset();
}

std::unique_ptr<Side> TestRtcGstCall::makeSide(const QString &name, const QStringList &urls, bool withCa)
{
    auto side = std::make_unique<Side>();
    side->name = name;
    GstEngineOptions options;
    options.localAddresses = {"127.0.0.1"};
    options.vanishedPeerMs = 3000;
    options.screenSourceOverride = "videotestsrc is-live=true pattern=ball";
    if (withCa)
        options.caCertificates = {m_env->caCertificate()};
    side->engine = createGstEngine(options);
    run(side->engine->selectAudioOutput("spk_" + name));
    // Noise suppression and gain control would reshape a steady test tone.
    const QVariantMap audio{{"deviceId", "vmic_" + name}, {"echoCancellation", true}, {"noiseSuppression", false},
                            {"autoGainControl", false}, {"channelCount", 1}};
    side->mic = run(side->engine->getUserMedia({{"audio", audio}, {"video", false}}));
    side->pc = run(side->engine->createPeerConnection(relayConfig(urls)));
    side->sender = side->pc->addTrack(side->mic->audioTracks().first(), side->mic);
    Side *raw = side.get();
    connect(raw->pc.get(), &PeerConnection::iceConnectionStateChanged, this, [raw](IceConnectionState s) { raw->states << s; });
    connect(raw->pc.get(), &PeerConnection::iceGatheringStateChanged, this, [raw](IceGatheringState s) {
        if (s == IceGatheringState::Complete)
            raw->gatheringComplete = true;
    });
    connect(raw->pc.get(), &PeerConnection::track, this, [raw](const TrackEvent &e) { raw->tracks << e; });
    return side;
}

void TestRtcGstCall::wire(Side &from, Side &to)
{
    Side *src = &from, *dst = &to;
    connect(from.pc.get(), &PeerConnection::iceCandidate, this, [src, dst](const IceCandidate &c) {
        if (c.candidate.isEmpty())
            return;
        src->gathered << c.candidate;
        // The room's filter: only relay candidates cross.
        if (c.candidate.contains(" typ relay"))
            dst->pending << qMakePair(c, sdpTransportIdentity(src->pc->localDescription()->sdp).iceUfrag);
    });
}

void TestRtcGstCall::negotiate(Side &offerer, Side &answerer, OfferOptions options)
{
    const auto offer = run(offerer.pc->createOffer(options));
    run(offerer.pc->setLocalDescription(offer));
    run(answerer.pc->setRemoteDescription(offer));
    const auto answer = run(answerer.pc->createAnswer());
    run(answerer.pc->setLocalDescription(answer));
    run(offerer.pc->setRemoteDescription(answer));
}

double TestRtcGstCall::inboundLevel(Side &side)
{
    double level = -1;
    for (const auto &r : reportsOfType(run(side.pc->getStats()), "inbound-rtp"))
        if (r.value("kind").toString() == "audio" && r.values.contains("audioLevel"))
            level = std::max(level, r.value("audioLevel").toDouble());
    return level;
}

void TestRtcGstCall::relayOnlyCallCarriesTheTone()
{
    const QString relay = RtcTestEnv::kRelayIp;
    // A reaches the relay only through TLS (the front refuses plain TCP); B has the room's
    // three URLs.
    m_a = makeSide("a", {QStringLiteral("turns:%1:%2?transport=tcp").arg(relay).arg(m_env->tlsFrontPort())}, true);
    m_b = makeSide("b", {QStringLiteral("turns:%1:%2?transport=tcp").arg(relay).arg(m_env->tlsFrontPort()),
                         QStringLiteral("turn:%1:%2?transport=tcp").arg(relay).arg(RtcTestEnv::kTurnPort),
                         QStringLiteral("turn:%1:%2?transport=udp").arg(relay).arg(RtcTestEnv::kTurnPort)},
                    true);
    wire(*m_a, *m_b);
    wire(*m_b, *m_a);
    QString err = m_env->playTone("micfeed_a", 440, 0.25);
    QVERIFY2(err.isEmpty(), qPrintable(err));

    negotiate(*m_a, *m_b);
    QVERIFY(m_a->pc->localDescription()->sdp.contains("opus/48000/2"));
    QTRY_VERIFY2_WITH_TIMEOUT(m_a->connected() && m_b->connected(), qPrintable(m_env->coturnLog()), 30000);

    // Relay only: every candidate either side gathered is a relay candidate.
    QVERIFY(!m_a->gathered.isEmpty());
    for (const QString &line : m_a->gathered + m_b->gathered)
        QVERIFY2(line.contains(" typ relay"), qPrintable(line));

    // B hears A's tone; A hears B's silence.
    QTRY_COMPARE_WITH_TIMEOUT(m_b->tracks.size(), 1, 15000);
    QCOMPARE(m_b->tracks.first().track->kind(), QStringLiteral("audio"));
    QVERIFY(!m_b->tracks.first().streams.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_b) > 0.08, 15000);
    // 0.25 amplitude sine: -15 dBFS RMS at the source; Opus and the relay keep it within a few dB.
    double db = -200;
    QTRY_VERIFY_WITH_TIMEOUT((db = m_env->sinkLevelDb("spk_b")) > -22, 15000);
    QVERIFY2(db < -10, qPrintable(QString::number(db)));
    QVERIFY(m_env->sinkLevelDb("spk_a") < -50);

    // And the answerer is heard by the offerer.
    err = m_env->playTone("micfeed_b", 660, 0.25);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QTRY_COMPARE_WITH_TIMEOUT(m_a->tracks.size(), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_a) > 0.08, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(m_env->sinkLevelDb("spk_a") > -22, 15000);

    // A speaks again for the tests that follow.
    err = m_env->playTone("micfeed_a", 440, 0.25);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_b) > 0.08, 15000);
}

void TestRtcGstCall::statisticsInTheShapeTheRoomReads()
{
    QVERIFY(m_a && m_a->connected());
    // The round trip needs an RTCP report to come back: allow some seconds.
    StatsReportList stats;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            stats = run(m_a->pc->getStats());
            const auto pairs = reportsOfType(stats, "candidate-pair");
            return !pairs.isEmpty() && pairs.first().values.contains("currentRoundTripTime");
        }(),
        20000);
    const auto pair = reportsOfType(stats, "candidate-pair").first();
    QCOMPARE(pair.value("state").toString(), QStringLiteral("succeeded"));
    const double rtt = pair.value("currentRoundTripTime").toDouble();
    QVERIFY2(rtt > 0 && rtt < 1.0, qPrintable(QString::number(rtt))); // seconds, loopback

    const auto locals = reportsOfType(stats, "local-candidate");
    QVERIFY(!locals.isEmpty());
    for (const auto &l : locals)
        QCOMPARE(l.value("candidateType").toString(), QStringLiteral("relay"));

    // A's microphone carries the tone; B's is silent.
    const auto sourceA = reportsOfType(stats, "media-source");
    QCOMPARE(sourceA.size(), 1);
    QCOMPARE(sourceA.first().value("kind").toString(), QStringLiteral("audio"));
    QVERIFY2(sourceA.first().value("audioLevel").toDouble() > 0.08, qPrintable(sourceA.first().value("audioLevel").toString()));
    const auto sourceB = reportsOfType(run(m_b->pc->getStats()), "media-source");
    QVERIFY(sourceB.first().value("audioLevel").toDouble() < 0.02);

    // A muted microphone reports silence.
    m_a->mic->audioTracks().first()->setEnabled(false);
    const auto muted = reportsOfType(run(m_a->pc->getStats()), "media-source");
    QCOMPARE(muted.first().value("audioLevel").toDouble(), 0.0);
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_b) < 0.02, 10000);
    m_a->mic->audioTracks().first()->setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_b) > 0.08, 10000);
}

void TestRtcGstCall::playbackVolumeScalesTheLevel()
{
    QVERIFY(m_b && !m_b->tracks.isEmpty());
    auto track = m_b->tracks.first().track;
    const double before = m_env->sinkLevelDb("spk_b");
    run(track->setVolume(0.5));
    QTest::qWait(300);
    const double after = m_env->sinkLevelDb("spk_b");
    QVERIFY2(std::abs((after - before) + 6.02) < 1.5, qPrintable(QStringLiteral("%1 -> %2 dB").arg(before).arg(after)));
    // The speaking level is taken before the volume: it does not follow the local volume.
    QVERIFY(inboundLevel(*m_b) > 0.08);
    QVERIFY_THROWS_EXCEPTION(RtcError, run(m_a->mic->audioTracks().first()->setVolume(0.5)));
}

void TestRtcGstCall::devicesOutputSwitchAndMicrophoneReplacement()
{
    QVERIFY(m_a && m_b && m_b->connected());
    const auto devices = run(m_b->engine->enumerateDevices());
    QStringList inputs, outputs;
    for (const auto &d : devices)
        (d.kind == "audioinput" ? inputs : outputs) << d.deviceId;
    // Monitors of the speakers are not microphones.
    for (const QString &id : inputs)
        QVERIFY2(!id.endsWith(".monitor"), qPrintable(id));
    QVERIFY2(inputs.contains("vmic_a") && inputs.contains("vmic_b"), qPrintable(inputs.join(",")));
    QVERIFY2(outputs.contains("spk_a") && outputs.contains("spk_b"), qPrintable(outputs.join(",")));
    for (const auto &d : devices)
        if (d.deviceId == "spk_b")
            QCOMPARE(d.label, QStringLiteral("Speaker_b"));

    // Output routing moves during the call.
    run(m_b->engine->selectAudioOutput("spk_a"));
    QTRY_VERIFY_WITH_TIMEOUT(m_env->sinkLevelDb("spk_a") > -25, 10000);
    QVERIFY(m_env->sinkLevelDb("spk_b") < -50);
    run(m_b->engine->selectAudioOutput("spk_b"));
    QTRY_VERIFY_WITH_TIMEOUT(m_env->sinkLevelDb("spk_b") > -25, 10000);

    // A swaps to the silent microphone and back without renegotiating.
    const auto offerCount = m_a->pc->localDescription()->sdp;
    auto silent = run(m_a->engine->getUserMedia({{"audio", QVariantMap{{"deviceId", "vmic_b"}, {"noiseSuppression", false}}}}));
    auto original = m_a->mic->audioTracks().first();
    run(m_a->sender->replaceTrack(silent->audioTracks().first()));
    QCOMPARE(m_a->sender->track(), silent->audioTracks().first());
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_b) < 0.02, 10000);
    run(m_a->sender->replaceTrack(original));
    silent->audioTracks().first()->stop();
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_b) > 0.08, 10000);
    QCOMPARE(m_a->pc->localDescription()->sdp, offerCount);

    // A microphone that does not exist fails at once with a standard error name.
    QString name;
    try {
        run(m_a->engine->getUserMedia({{"audio", QVariantMap{{"deviceId", "no_such_mic"}}}}));
    } catch (const RtcError &e) {
        name = e.name();
    }
    QCOMPARE(name, QStringLiteral("NotFoundError"));
}

static qint64 inboundVideoPackets(const StatsReportList &stats)
{
    qint64 packets = -1;
    for (const auto &r : stats)
        if (r.type == "inbound-rtp" && r.value("kind").toString() == "video")
            packets = std::max(packets, r.value("packetsReceived").toLongLong());
    return packets;
}

void TestRtcGstCall::renegotiationAddsAndRemovesScreenVideo()
{
    QVERIFY(m_a && m_b && m_b->connected());
    const QVariantMap request{{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "screen:0"}}},
                                                    {"mandatory", QVariantMap{{"frameRate", 15}, {"maxWidth", 640}, {"maxHeight", 360}}}}},
                              {"audio", true}};
    auto screen = run(m_a->engine->getDisplayMedia(request));
    QCOMPARE(screen->videoTracks().size(), 1);
    QVERIFY(screen->audioTracks().isEmpty()); // no system audio on this platform
    auto sender = m_a->pc->addTrack(screen->videoTracks().first(), screen);
    RtpParameters p;
    p.encodings.append(RtpEncodingParameters{true, 400000, std::nullopt, 1, "low"});
    run(sender->setParameters(p));

    negotiate(*m_a, *m_b);
    QVERIFY(m_a->pc->localDescription()->sdp.contains("m=video"));
    QVERIFY(m_a->pc->localDescription()->sdp.contains("VP8/90000"));
    QTRY_COMPARE_WITH_TIMEOUT(m_b->tracks.size(), 2, 15000);
    QCOMPARE(m_b->tracks.last().track->kind(), QStringLiteral("video"));
    QTRY_VERIFY_WITH_TIMEOUT(inboundVideoPackets(run(m_b->pc->getStats())) > 30, 15000);
    QVERIFY(inboundLevel(*m_b) > 0.08); // the voice went on through the renegotiation

    // Stop sharing: the m-line turns inactive and frames stop; audio continues.
    m_a->pc->removeTrack(sender);
    screen->videoTracks().first()->stop();
    negotiate(*m_a, *m_b);
    QVERIFY(m_a->pc->localDescription()->sdp.contains("a=inactive"));
    QTest::qWait(1000);
    const qint64 settled = inboundVideoPackets(run(m_b->pc->getStats()));
    QTest::qWait(1500);
    // No more video packets (webrtcbin may also drop the stopped stream's report: -1).
    QVERIFY(inboundVideoPackets(run(m_b->pc->getStats())) <= settled);
    QTRY_VERIFY_WITH_TIMEOUT(inboundLevel(*m_b) > 0.08, 10000);
    QCOMPARE(m_a->pc->senders().size(), 1);
}

void TestRtcGstCall::iceRestartRebuildsAndAudioContinues()
{
    QVERIFY(m_a && m_b && m_a->connected());
    const auto before = sdpTransportIdentity(m_a->pc->localDescription()->sdp);
    const auto trackBefore = m_b->tracks.first().track;
    const double levelBefore = m_env->sinkLevelDb("spk_b");

    const auto offer = run(m_a->pc->createOffer(OfferOptions{true}));
    const auto after = sdpTransportIdentity(offer.sdp);
    QVERIFY(after.iceUfrag != before.iceUfrag);
    QVERIFY(after.icePwd != before.icePwd);
    run(m_a->pc->setLocalDescription(offer));
    run(m_b->pc->setRemoteDescription(offer));
    const auto answer = run(m_b->pc->createAnswer());
    QVERIFY(sdpTransportIdentity(answer.sdp).iceUfrag != sdpTransportIdentity(m_b->pc->remoteDescription()->sdp).iceUfrag);
    m_a->states.clear();
    m_b->states.clear();
    run(m_b->pc->setLocalDescription(answer));
    run(m_a->pc->setRemoteDescription(answer));

    // The new transports check and connect (the rebuilt webrtcbin starts from "new").
    auto describe = [](Side &s) {
        QStringList names;
        for (auto st : s.states)
            names << toText(st);
        return s.name + ": " + names.join(",") + " pending=" + QString::number(s.pending.size()) + " gathered=" + QString::number(s.gathered.size());
    };
    // webrtcbin may report "completed" without a "connected" before it.
    auto reconnected = [](Side &s) {
        return (s.states.contains(IceConnectionState::Connected) || s.states.contains(IceConnectionState::Completed)) && s.connected();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(reconnected(*m_a) && reconnected(*m_b), qPrintable(describe(*m_a) + " | " + describe(*m_b)), 30000);
    // Audio flows again on the same track object, still at the volume the room set.
    auto micLevel = [this] {
        for (const auto &r : reportsOfType(run(m_a->pc->getStats()), "media-source"))
            return r.value("audioLevel").toDouble();
        return -1.0;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(inboundLevel(*m_b) > 0.08, qPrintable(QStringLiteral("A's microphone level %1, B inbound %2").arg(micLevel()).arg(inboundLevel(*m_b))), 20000);
    // Audio and the (now inactive) screen video: no new audio track after the rebuild.
    QCOMPARE(m_b->tracks.size(), 2);
    QCOMPARE(m_b->tracks.first().track, trackBefore);
    QCOMPARE(trackBefore->volume(), 0.5);
    double levelAfter = -200;
    QTRY_VERIFY_WITH_TIMEOUT(std::abs((levelAfter = m_env->sinkLevelDb("spk_b")) - levelBefore) < 2.0, 15000);
}

void TestRtcGstCall::vanishedPeerIsReportedDisconnected()
{
    QVERIFY(m_a && m_b && m_b->connected());
    m_b->states.clear();
    // A vanishes without a word (as a killed process would): B's webrtcbin never notices.
    run(m_a->pc->close());
    auto gone = [this] {
        return m_b->states.contains(IceConnectionState::Disconnected) || m_b->states.contains(IceConnectionState::Failed);
    };
    auto describe = [this] {
        QStringList names;
        for (auto st : m_b->states)
            names << toText(st);
        return names.join(",");
    };
    // The engine's own liveness check says "disconnected"; if libnice happens to notice first
    // it says "failed". Either way the room hears of it.
    QTRY_VERIFY2_WITH_TIMEOUT(gone(), qPrintable(describe()), 15000);
    m_env->stopTone();
}

void TestRtcGstCall::untrustedTlsRelayGivesNoCandidate()
{
    // Without the test CA the tunnel refuses the relay's certificate: no TURN allocation,
    // gathering completes with no candidate, and the credential never left in clear.
    const QString url = QStringLiteral("turns:%1:%2?transport=tcp").arg(RtcTestEnv::kRelayIp).arg(m_env->tlsFrontPort());
    auto side = makeSide("a", {url}, false);
    auto peer = makeSide("b", {url}, true);
    wire(*side, *peer);
    run(side->pc->setLocalDescription(run(side->pc->createOffer())));
    QTRY_VERIFY_WITH_TIMEOUT(side->gatheringComplete, 20000);
    QVERIFY(side->gathered.isEmpty());
    run(side->pc->close());
    run(peer->pc->close());
}

void TestRtcGstCall::stuckConnectionKeepsTheMicrophoneRunningAndRecovers()
{
    // Negotiated, but no candidate ever crosses: that connection never connects. The
    // microphone it shares with every other connection must keep running.
    const QString url = QStringLiteral("turn:%1:%2?transport=udp").arg(RtcTestEnv::kRelayIp).arg(RtcTestEnv::kTurnPort);
    auto side = makeSide("a", {url}, true);
    auto peer = makeSide("b", {url}, true);
    QString err = m_env->playTone("micfeed_a", 440, 0.25);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    negotiate(*side, *peer);
    auto micLevel = [&] {
        for (const auto &r : reportsOfType(run(side->pc->getStats()), "media-source"))
            return r.value("audioLevel").toDouble();
        return -1.0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(micLevel() > 0.05, 10000);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 8000) {
        QTest::qWait(500);
        QVERIFY2(micLevel() > 0.05, qPrintable(QStringLiteral("level %1 after %2 ms").arg(micLevel()).arg(t.elapsed())));
    }

    // The room's recovery: an ICE restart, this time with candidates crossing. Both
    // directions carry audio on the rebuilt connections.
    m_a = std::move(side);
    m_b = std::move(peer);
    wire(*m_a, *m_b);
    wire(*m_b, *m_a);
    negotiate(*m_a, *m_b, OfferOptions{true});
    QTRY_VERIFY2_WITH_TIMEOUT(m_a->connected() && m_b->connected(), qPrintable(m_env->coturnLog()), 30000);
    auto describe = [this] {
        QStringList out;
        for (Side *s : {m_a.get(), m_b.get()}) {
            out << QStringLiteral("%1: tracks=%2 inbound=%3").arg(s->name).arg(s->tracks.size()).arg(inboundLevel(*s));
            for (const auto &r : run(s->pc->getStats()))
                if (r.type.contains("rtp") || r.type == "media-source")
                    {
                    QStringList kv;
                    for (auto it = r.values.begin(); it != r.values.end(); ++it)
                        if (it.value().canConvert<QString>())
                            kv << it.key() + "=" + it.value().toString();
                    out << "  " + r.type + " " + kv.join(' ');
                }
        }
        return out.join('\n');
    };
    QTRY_VERIFY2_WITH_TIMEOUT(inboundLevel(*m_b) > 0.08, qPrintable(describe()), 15000);
    // One tone at a time: now B speaks.
    err = m_env->playTone("micfeed_b", 660, 0.25);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    if (!QTest::qWaitFor([&] { return inboundLevel(*m_a) > 0.08; }, 15000))
        qWarning().noquote() << describe();
    QVERIFY(inboundLevel(*m_a) > 0.08);
    m_env->stopTone();
    run(m_a->pc->close());
    run(m_b->pc->close());
    m_a.reset();
    m_b.reset();
}

void TestRtcGstCall::microphoneTestLoopWithoutServers()
{
    // The settings screen's loop: two connections in one engine, no ICE servers, candidates
    // handed straight across, no SDP shaping.
    GstEngineOptions options;
    options.localAddresses = {"127.0.0.1"};
    auto engine = createGstEngine(options);
    QString err = m_env->playTone("micfeed_b", 660, 0.25);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    auto mic = run(engine->getUserMedia({{"audio", QVariantMap{{"deviceId", "vmic_b"}, {"noiseSuppression", false}, {"autoGainControl", false}}}}));
    const auto config = Configuration::fromVariant({{"iceServers", QVariantList{}}, {"sdpSemantics", "unified-plan"}});
    auto sending = run(engine->createPeerConnection(config));
    auto receiving = run(engine->createPeerConnection(config));
    QList<TrackEvent> loop;
    connect(receiving.get(), &PeerConnection::track, this, [&](const TrackEvent &e) { loop << e; });
    QList<IceCandidate> toReceiving, toSending;
    connect(sending.get(), &PeerConnection::iceCandidate, this, [&](const IceCandidate &c) { if (!c.candidate.isEmpty()) toReceiving << c; });
    connect(receiving.get(), &PeerConnection::iceCandidate, this, [&](const IceCandidate &c) { if (!c.candidate.isEmpty()) toSending << c; });
    for (const auto &t : mic->tracks())
        sending->addTrack(t, mic);
    const auto offer = run(sending->createOffer());
    run(sending->setLocalDescription(offer));
    run(receiving->setRemoteDescription(offer));
    const auto answer = run(receiving->createAnswer());
    run(receiving->setLocalDescription(answer));
    run(sending->setRemoteDescription(answer));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const auto &c : std::exchange(toReceiving, {}))
                run(receiving->addIceCandidate(c));
            for (const auto &c : std::exchange(toSending, {}))
                run(sending->addIceCandidate(c));
            return receiving->iceConnectionState() == IceConnectionState::Connected
                || receiving->iceConnectionState() == IceConnectionState::Completed;
        }(),
        20000);
    QTRY_COMPARE_WITH_TIMEOUT(loop.size(), 1, 10000);
    // The sheet's meter reads the sending side's microphone level.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const auto &r : reportsOfType(run(sending->getStats()), "media-source"))
                if (r.value("kind") == "audio" && r.value("audioLevel").toDouble() > 0.08)
                    return true;
            return false;
        }(),
        10000);
    run(sending->close());
    run(receiving->close());
    m_env->stopTone();
}

QTEST_GUILESS_MAIN(TestRtcGstCall)
#include "tst_rtc_gst_call.moc"
