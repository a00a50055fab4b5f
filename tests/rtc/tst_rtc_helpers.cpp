// Pure parts of the engine: ICE server URLs and credential escaping, SDP fields, the
// statistics mapping that hides webrtcbin's gaps, and the constraint readers.
#include "rtc/rtc_constraints.h"
#include "rtc/rtc_helpers.h"

#include <QTest>
#include <QUrl>

using namespace quavel::rtc;

class TestRtcHelpers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parsesIceUrls_data();
    void parsesIceUrls();
    void escapesCredentialsAndRedacts();
    void readsConfiguration();
    void readsTransportIdentity();
    void normalizesOpusRtpmap_data();
    void normalizesOpusRtpmap();
    void keepsMidsAcrossARebuild_data();
    void keepsMidsAcrossARebuild();
    void mapsStatsOfConnectedPair();
    void mapsStatsBeforeConnection();
    void readsAudioConstraints_data();
    void readsAudioConstraints();
    void readsDisplayConstraints();
};

void TestRtcHelpers::parsesIceUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("transport");
    using S = IceServerUrl::Scheme;
    QTest::newRow("turns tcp") << "turns:relay.example:443?transport=tcp" << true << int(S::Turns) << "relay.example" << 443 << "tcp";
    QTest::newRow("turns implies tcp") << "turns:relay.example:443" << true << int(S::Turns) << "relay.example" << 443 << "tcp";
    QTest::newRow("turn udp") << "turn:10.0.0.1:8443?transport=udp" << true << int(S::Turn) << "10.0.0.1" << 8443 << "udp";
    QTest::newRow("turn default port") << "turn:relay.example" << true << int(S::Turn) << "relay.example" << 3478 << "";
    QTest::newRow("turns default port") << "turns:relay.example" << true << int(S::Turns) << "relay.example" << 5349 << "tcp";
    QTest::newRow("ipv6") << "turn:[::1]:3478?transport=tcp" << true << int(S::Turn) << "[::1]" << 3478 << "tcp";
    QTest::newRow("stun") << "stun:stun.example:19302" << true << int(S::Stun) << "stun.example" << 19302 << "";
    QTest::newRow("upper-case scheme") << "TURN:relay.example:1?TRANSPORT=TCP" << true << int(S::Turn) << "relay.example" << 1 << "tcp";
    QTest::newRow("http") << "http://relay.example" << false << 0 << "" << 0 << "";
    QTest::newRow("no host") << "turn::3478" << false << 0 << "" << 0 << "";
    QTest::newRow("bad port") << "turn:relay.example:70000" << false << 0 << "" << 0 << "";
    QTest::newRow("turns over udp") << "turns:relay.example:443?transport=udp" << false << 0 << "" << 0 << "";
    QTest::newRow("unknown transport") << "turn:relay.example:3478?transport=sctp" << false << 0 << "" << 0 << "";
    QTest::newRow("user in url") << "turn:user@relay.example:3478" << false << 0 << "" << 0 << "";
}

void TestRtcHelpers::parsesIceUrls()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    const auto parsed = IceServerUrl::parse(url);
    QCOMPARE(parsed.has_value(), valid);
    if (!valid)
        return;
    QFETCH(int, scheme);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, transport);
    QCOMPARE(int(parsed->scheme), scheme);
    QCOMPARE(parsed->host, host);
    QCOMPARE(parsed->port, port);
    QCOMPARE(parsed->transport, transport);
}

void TestRtcHelpers::escapesCredentialsAndRedacts()
{
    // A credential with every character that would break the user-info part of a URI.
    const QString user = QStringLiteral("quavel2");
    const QString secret = QStringLiteral("p:a@s/s+w=rd%20x?#");
    const auto url = IceServerUrl::parse(QStringLiteral("turn:127.0.0.21:8443?transport=tcp"));
    QVERIFY(url);
    const QString uri = turnServerUri(*url, user, secret);
    QCOMPARE(uri, QStringLiteral("turn://quavel2:p%3Aa%40s%2Fs%2Bw%3Drd%2520x%3F%23@127.0.0.21:8443?transport=tcp"));

    // An independent reader recovers exactly the user and the secret.
    const QUrl parsed(uri);
    QVERIFY(parsed.isValid());
    QCOMPARE(parsed.host(), QStringLiteral("127.0.0.21"));
    QCOMPARE(parsed.port(), 8443);
    QCOMPARE(parsed.userName(QUrl::FullyDecoded), user);
    QCOMPARE(parsed.password(QUrl::FullyDecoded), secret);

    const QString redacted = redactedServerUri(*url);
    QCOMPARE(redacted, QStringLiteral("turn://127.0.0.21:8443?transport=tcp"));
    QVERIFY(!redacted.contains(QStringLiteral("p%3A")));
}

void TestRtcHelpers::readsConfiguration()
{
    const QVariantMap map{
        {"iceServers", QVariantList{QVariantMap{
                           {"urls", QStringList{"turns:h:443?transport=tcp", "turn:h:8443?transport=udp"}},
                           {"username", "quavel"},
                           {"credential", "s3cret"}}}},
        {"iceTransportPolicy", "relay"},
        {"sdpSemantics", "unified-plan"},
        {"iceCandidatePoolSize", 0},
        {"bundlePolicy", "max-bundle"},
        {"rtcpMuxPolicy", "require"}};
    const Configuration c = Configuration::fromVariant(map);
    QCOMPARE(c.iceServers.size(), 1);
    QCOMPARE(c.iceServers[0].urls.size(), 2);
    QCOMPARE(c.iceServers[0].credential, QStringLiteral("s3cret"));
    QCOMPARE(c.iceTransportPolicy, IceTransportPolicy::Relay);
    QCOMPARE(c.bundlePolicy, BundlePolicy::MaxBundle);

    // The microphone test loop's form: no servers, defaults elsewhere; a single url text.
    const Configuration loop = Configuration::fromVariant({{"iceServers", QVariantList{}}, {"sdpSemantics", "unified-plan"}});
    QVERIFY(loop.iceServers.isEmpty());
    QCOMPARE(loop.iceTransportPolicy, IceTransportPolicy::All);
    const Configuration single = Configuration::fromVariant({{"iceServers", QVariantList{QVariantMap{{"urls", "stun:h"}}}}});
    QCOMPARE(single.iceServers[0].urls, QStringList{"stun:h"});
}

void TestRtcHelpers::readsTransportIdentity()
{
    const QString sdp = QStringLiteral(
        "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:AbC1\r\na=ice-pwd:pw0123456789\r\n"
        "a=fingerprint:sha-256 AA:BB\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:other\r\n");
    const auto id = sdpTransportIdentity(sdp);
    QCOMPARE(id.iceUfrag, QStringLiteral("AbC1"));
    QCOMPARE(id.icePwd, QStringLiteral("pw0123456789"));
    QCOMPARE(id.fingerprint, QStringLiteral("sha-256 aa:bb"));
    QCOMPARE(sdpMediaCount(sdp), 2);
    QVERIFY(sdpTransportIdentity(QStringLiteral("v=0\r\n")).isEmpty());
}

void TestRtcHelpers::normalizesOpusRtpmap_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("no channels") << "a=rtpmap:111 OPUS/48000\r\na=x\r\n" << "a=rtpmap:111 opus/48000/2\r\na=x\r\n";
    QTest::newRow("already standard") << "a=rtpmap:111 opus/48000/2\r\n" << "a=rtpmap:111 opus/48000/2\r\n";
    QTest::newRow("lf only, last line") << "m=audio\na=rtpmap:96 OPUS/48000/2" << "m=audio\na=rtpmap:96 opus/48000/2";
    QTest::newRow("other codec") << "a=rtpmap:96 VP8/90000\r\n" << "a=rtpmap:96 VP8/90000\r\n";
}

void TestRtcHelpers::normalizesOpusRtpmap()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(normalizeOpusRtpmap(in), out);
}

// A rebuilt webrtcbin names its m-lines afresh; the first offer after it must carry the
// names the browser already has, in the m-lines and in the BUNDLE group alike.
void TestRtcHelpers::keepsMidsAcrossARebuild_data()
{
    QTest::addColumn<QString>("sdp");
    QTest::addColumn<QStringList>("mids");
    QTest::addColumn<QString>("expected");
    const QString twoLines = QStringLiteral("v=0\r\na=group:BUNDLE audio0 video1\r\nm=audio 9 X 111\r\na=mid:audio0\r\n"
                                            "m=video 9 X 96\r\na=mid:video1\r\n");
    QTest::newRow("browser's names") << twoLines << QStringList{"0", "1"}
                                     << QStringLiteral("v=0\r\na=group:BUNDLE 0 1\r\nm=audio 9 X 111\r\na=mid:0\r\n"
                                                       "m=video 9 X 96\r\na=mid:1\r\n");
    QTest::newRow("a section past the old ones keeps its name")
        << twoLines << QStringList{"0"}
        << QStringLiteral("v=0\r\na=group:BUNDLE 0 video1\r\nm=audio 9 X 111\r\na=mid:0\r\n"
                          "m=video 9 X 96\r\na=mid:video1\r\n");
    QTest::newRow("same names, LF only") << QStringLiteral("a=group:BUNDLE audio0\nm=audio 9 X 111\na=mid:audio0")
                                         << QStringList{"audio0"}
                                         << QStringLiteral("a=group:BUNDLE audio0\nm=audio 9 X 111\na=mid:audio0");
}

void TestRtcHelpers::keepsMidsAcrossARebuild()
{
    QFETCH(QString, sdp);
    QFETCH(QStringList, mids);
    QFETCH(QString, expected);
    QCOMPARE(withSdpMids(sdp, mids), expected);
}

// What webrtcbin 1.22 returns for a relayed audio call: ids are right, but the candidate
// entries carry each other's type; the pair has no state or round trip; RTCP has the RTT.
static QVariantMap webrtcbinStatsFixture()
{
    QVariantMap raw;
    raw["transport_1"] = QVariantMap{{"id", "transport_1"}, {"type", "transport"}, {"timestamp", 10.0},
                                     {"selected-candidate-pair-id", "pair_1"}};
    raw["pair_1"] = QVariantMap{{"id", "pair_1"}, {"type", "candidate-pair"},
                                {"local-candidate-id", "ice-candidate-local_x"},
                                {"remote-candidate-id", "ice-candidate-remote_y"}};
    raw["ice-candidate-local_x"] = QVariantMap{{"id", "ice-candidate-local_x"}, {"type", "remote-candidate"},
                                               {"candidate-type", "relay"}, {"port", 49300}, {"address", "127.0.0.21"}};
    raw["ice-candidate-remote_y"] = QVariantMap{{"id", "ice-candidate-remote_y"}, {"type", "local-candidate"},
                                                {"candidate-type", "relay"}, {"port", 49301}};
    raw["rin_1"] = QVariantMap{{"id", "rin_1"}, {"type", "remote-inbound-rtp"}, {"round-trip-time", 0.0418}};
    raw["rin_2"] = QVariantMap{{"id", "rin_2"}, {"type", "remote-inbound-rtp"}, {"round-trip-time", 0.0}};
    raw["in_1"] = QVariantMap{{"id", "in_1"}, {"type", "inbound-rtp"}, {"kind", "audio"}, {"packets-received", 250},
                              {"gst-rtpjitterbuffer-stats", QVariantMap{{"num-pushed", 1}}}};
    raw["out_1"] = QVariantMap{{"id", "out_1"}, {"type", "outbound-rtp"}, {"kind", "audio"}, {"packets-sent", 240}};
    // A screen-share stream, mislabelled with the first stream's kind.
    raw["in_2"] = QVariantMap{{"id", "in_2"}, {"type", "inbound-rtp"}, {"kind", "audio"}, {"ssrc", 4000000001u}};
    return raw;
}

static QList<StatsReport> ofType(const StatsReportList &list, const QString &type)
{
    QList<StatsReport> out;
    for (const auto &r : list)
        if (r.type == type)
            out.append(r);
    return out;
}

void TestRtcHelpers::mapsStatsOfConnectedPair()
{
    StatsContext ctx;
    ctx.iceState = IceConnectionState::Completed;
    ctx.ssrcKinds = sdpSsrcKinds(QStringLiteral("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ssrc:17 msid:s a\r\n"
                                                "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ssrc:4000000001 msid:s v\r\n"));
    ctx.remoteAudioLevel = 0.25;
    ctx.microphoneLevel = 0.5;
    const StatsReportList reports = mapStats(webrtcbinStatsFixture(), ctx);

    const auto local = ofType(reports, "local-candidate");
    QCOMPARE(local.size(), 1);
    QCOMPARE(local[0].id, QStringLiteral("ice-candidate-local_x"));
    QCOMPARE(local[0].value("candidateType").toString(), QStringLiteral("relay"));
    QCOMPARE(local[0].value("port").toInt(), 49300);
    QCOMPARE(ofType(reports, "remote-candidate").value(0).id, QStringLiteral("ice-candidate-remote_y"));

    const auto pair = ofType(reports, "candidate-pair");
    QCOMPARE(pair.size(), 1);
    QCOMPARE(pair[0].value("state").toString(), QStringLiteral("succeeded"));
    QCOMPARE(pair[0].value("currentRoundTripTime").toDouble(), 0.0418); // the zero (no report yet) is ignored

    auto inbound = ofType(reports, "inbound-rtp");
    std::sort(inbound.begin(), inbound.end(), [](const auto &x, const auto &y) { return x.id < y.id; });
    QCOMPARE(inbound[1].value("kind").toString(), QStringLiteral("video"));
    QVERIFY(!inbound[1].values.contains("audioLevel"));
    QCOMPARE(inbound[0].value("audioLevel").toDouble(), 0.25);
    QCOMPARE(inbound[0].value("packetsReceived").toInt(), 250);
    QVERIFY(!inbound[0].values.contains("gstRtpjitterbufferStats"));

    const auto source = ofType(reports, "media-source");
    QCOMPARE(source.size(), 1);
    QCOMPARE(source[0].value("kind").toString(), QStringLiteral("audio"));
    QCOMPARE(source[0].value("audioLevel").toDouble(), 0.5);
}

void TestRtcHelpers::mapsStatsBeforeConnection()
{
    StatsContext ctx;
    ctx.iceState = IceConnectionState::Checking;
    const StatsReportList reports = mapStats(webrtcbinStatsFixture(), ctx);
    const auto pair = ofType(reports, "candidate-pair");
    QCOMPARE(pair[0].value("state").toString(), QStringLiteral("in-progress"));
    QVERIFY(!pair[0].values.contains("currentRoundTripTime"));
    QVERIFY(!ofType(reports, "inbound-rtp")[0].values.contains("audioLevel"));
    QVERIFY(ofType(reports, "media-source").isEmpty()); // no microphone sent: no source report

    // Without a selected pair, the ids still decide which candidate is local.
    QVariantMap raw = webrtcbinStatsFixture();
    raw.remove("transport_1");
    const auto local = ofType(mapStats(raw, ctx), "local-candidate");
    QCOMPARE(local.size(), 1);
    QCOMPARE(local[0].id, QStringLiteral("ice-candidate-local_x"));
}

void TestRtcHelpers::readsAudioConstraints_data()
{
    QTest::addColumn<QVariant>("audio");
    QTest::addColumn<QList<bool>>("expected"); // echo, noise, agc, highpass, typing
    QTest::addColumn<QString>("device");
    auto roomObject = [](bool agc, bool echo, bool hp, bool ns, bool typing, const QString &id) {
        QVariantMap m{{"echoCancellation", echo}, {"noiseSuppression", ns}, {"autoGainControl", agc}, {"channelCount", 1}};
        QVariantList optional{QVariantMap{{"googHighpassFilter", hp}}, QVariantMap{{"googNoiseSuppression", ns}},
                              QVariantMap{{"googNoiseSuppression2", ns}}, QVariantMap{{"googEchoCancellation", echo}},
                              QVariantMap{{"googAutoGainControl", agc}}, QVariantMap{{"googTypingNoiseDetection", typing}}};
        if (!id.isEmpty()) {
            m["deviceId"] = id;
            optional.append(QVariantMap{{"sourceId", id}});
        }
        m["optional"] = optional;
        return QVariant(m);
    };
    QTest::newRow("room defaults") << roomObject(false, true, true, true, true, {}) << QList<bool>{true, true, false, true, true} << "";
    QTest::newRow("all off, device") << roomObject(false, false, false, false, false, "vmic") << QList<bool>{false, false, false, false, false} << "vmic";
    QTest::newRow("true") << QVariant(true) << QList<bool>{true, true, true, true, true} << "";
    QTest::newRow("exact device, standard wins")
        << QVariant(QVariantMap{{"deviceId", QVariantMap{{"exact", "mic2"}}}, {"echoCancellation", false},
                                {"optional", QVariantList{QVariantMap{{"googEchoCancellation", true}}}}})
        << QList<bool>{false, true, true, true, true} << "mic2";
}

void TestRtcHelpers::readsAudioConstraints()
{
    QFETCH(QVariant, audio);
    QFETCH(QList<bool>, expected);
    QFETCH(QString, device);
    const auto c = AudioConstraints::fromVariant(audio);
    QCOMPARE((QList<bool>{c.echoCancellation, c.noiseSuppression, c.autoGainControl, c.highPassFilter, c.typingNoiseDetection}), expected);
    QCOMPARE(c.deviceId, device);
    QCOMPARE(c.channelCount, 1);
}

void TestRtcHelpers::readsDisplayConstraints()
{
    const auto c = DisplayConstraints::fromVariant(
        {{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "window:0x1a00003"}}},
                               {"mandatory", QVariantMap{{"frameRate", 30}, {"maxWidth", 1920}, {"maxHeight", 1080}}}}},
         {"audio", true}});
    QCOMPARE(c.sourceId, QStringLiteral("window:0x1a00003"));
    QCOMPARE(c.frameRate, 30);
    QCOMPARE(c.maxWidth, 1920);
    QCOMPARE(c.maxHeight, 1080);
    QVERIFY(c.audio);
    const auto d = DisplayConstraints::fromVariant({{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "screen:0"}}}}}, {"audio", false}});
    QCOMPARE(d.frameRate, 15);
    QCOMPARE(d.maxHeight, 720);
    QVERIFY(!d.audio);
}

QTEST_GUILESS_MAIN(TestRtcHelpers)
#include "tst_rtc_helpers.moc"
