// The room controller over the fake engine, talking to an in-process TLS stand-in for the
// service's room socket.
#include "audio_devices.h"
#include "await.h"
#include "debug_log.h"
#include "peer_volume.h"
#include "preferences.h"
#include "room_test_server.h"
#include "rtc/fake/fake_engine.h"
#include "screen_share.h"
#include "sound_fx.h"
#include "test_tls.h"
#include "voice_quality.h"
#include "voice_room_service.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

using namespace quavel::rtc;
using quavel::rtc::fake::FakeEngine;
using quavel::rtc::fake::FakePeerConnection;
using quavel::rtc::fake::FakeTrack;

namespace {
// Passed to the service as the TURN credential; later checks require that it never appears in the
// debug log.
const QString kSecretCredential = QStringLiteral("Turn-Secret-1234567890-abcdefghijklm");
// Session token that must reach the socket URL as the "token" query item, and must never appear in
// the debug log.
const QString kToken = QStringLiteral("tok-SECRET-session-42");
// A minimal SDP with one Opus audio line, used as a remote member's offer so the controller has
// something to answer.
const QString kRemoteOffer = QStringLiteral("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n");

// The "type" and "members" keys are inserted last, so they replace any same-named keys the caller
// passed in extra.
QJsonObject roomInfo(const QStringList &members, QJsonObject extra = {})
{
    extra.insert(QStringLiteral("type"), QStringLiteral("room-info"));
    extra.insert(QStringLiteral("members"), QJsonArray::fromStringList(members));
    return extra;
}

// The id is set to the type, so two reports in one list would share an id; each list built in
// these tests holds every type at most once.
StatsReport report(const QString &type, QVariantMap values)
{
    StatsReport r;
    r.type = type;
    r.id = type;
    r.values = std::move(values);
    return r;
}
} // namespace

// One visit: preferences, settings, a fake engine and the stand-in service.
struct Visit {
    // Members are initialised in declaration order: engine, prefs, then the three settings objects
    // reading the same Preferences, then the server. The service is built last, in the body,
    // because it needs pointers to most of them and the server's port.
    explicit Visit(const TestTls &tls, const QString &path, const QString &me = QStringLiteral("me"))
        : prefs(path), quality(prefs), volumes(prefs), audio(prefs), server(tls)
    {
        // The device settings receive the engine before the service is created, so the service is
        // built over settings that already have it.
        audio.setEngine(&engine);
        RoomEnvironment env;
        env.engine = &engine;
        env.serviceHost = QStringLiteral("localhost");
        env.servicePort = server.port();
        env.turnUser = QStringLiteral("quavel");
        env.turnCredential = kSecretCredential;
        // Ticks and the watchdog are driven by the tests themselves.
        env.statsIntervalMs = 3600 * 1000;
        env.watchdogMs = 3600 * 1000;
        // A short restart delay lets the restart test watch a restart happen, and then not happen
        // again, within waits of 700 and 800.
        env.iceRestartMs = 300;
        // Room id 42 is what makes the socket path "/ws/42", which connectOpensSocketAndMicrophone
        // checks.
        room = std::make_unique<VoiceRoomService>(&audio, 42, me, &quality, kToken, &volumes, env);
    }

    // Connects and waits for the stand-in to see the socket.
    bool start()
    {
        // Completing connect() does not mean the server has registered the socket yet, so the wait
        // below is still needed.
        await(room->connect());
        // A 30000 ms bound; returning false lets the caller's QVERIFY fail instead of hanging.
        if (!QTest::qWaitFor([&] { return server.client() != nullptr; }, 30000))
            return false;
        // A round trip, so our side of the socket is open for sending too.
        settle();
        return true;
    }

    // Sends a frame and waits until the controller has handled it (the echo of a probe).
    void deliver(const QJsonObject &message)
    {
        // settle() returns only after a later probe has been handled, so this frame has been
        // handled as well.
        server.send(message);
        settle();
    }
    // Frames are handled in order; an unknown probe type changes nothing, so waiting for
    // the socket to go quiet is enough: a round trip through a chat echo marks the point.
    void settle()
    {
        // Counted before the probe is sent, so a larger count can only come from the probe's echo.
        const int before = int(room->messages().size());
        // Id -1 never clashes with the positive ids the tests use, so the deletion below removes
        // only the probe. The username is our own.
        server.send({{"type", "chat"}, {"id", -1}, {"username", room->username()}, {"content", "probe"}, {"created_at", 0}});
        (void)QTest::qWaitFor([&] { return room->messages().size() > before; }, 30000);
        // Drop the probe so tests see only their own messages.
        server.send({{"type", "message-deleted"}, {"id", -1}});
        (void)QTest::qWaitFor([&] {
            // The second wait confirms the deletion was applied, so the message list is back to
            // what it was before settle() began.
            const auto m = room->messages();
            return std::none_of(m.begin(), m.end(), [](const ChatMessage &c) { return c.id == -1; });
        }, 30000);
    }

    // QList::value returns a default-constructed element for an index out of range, so this yields
    // a null pointer until the engine has created that connection.
    // candidatesWaitForTheirDescription relies on this.
    FakePeerConnection *connection(int index) { return engine.connections().value(index).get(); }

    // Declared first so it is destroyed last, after the service that holds a pointer to it.
    FakeEngine engine;
    Preferences prefs;
    VoiceQualitySettings quality;
    PeerVolumeSettings volumes;
    AudioDeviceSettings audio;
    // Declared before room, so it is destroyed after the service and the socket is torn down from
    // the client side first.
    RoomTestServer server;
    // Created in the constructor body, because the service needs the settings and the server's
    // port.
    std::unique_ptr<VoiceRoomService> room;
};

class TstRoomController : public QObject
{
    Q_OBJECT

    TestTls m_tls;
    // Each visit's preferences file lives in this directory, which is deleted together with the
    // test object.
    QTemporaryDir m_dir;
    // Incremented for every visit, so no two visits share a preferences file and no settings carry
    // over between tests.
    int m_counter = 0;
    // Assets the installed sound player was asked to play, in call order. The player never plays
    // anything.
    QStringList m_played;
    // The value SoundFx reads as its clock. It only moves when a test adds to it, which makes cue
    // throttling deterministic.
    qint64 m_clock = 1000000;

    // Builds a visit over a fresh, empty preferences file and loads quality and volume settings
    // from it. All visits share the one TLS setup.
    std::unique_ptr<Visit> visit(const QString &me = QStringLiteral("me"))
    {
        // The pre-increment gives file names p1.ini, p2.ini and so on, one for each visit.
        auto v = std::make_unique<Visit>(m_tls, m_dir.filePath(QStringLiteral("p%1.ini").arg(++m_counter)), me);
        v->quality.load();
        v->volumes.load();
        return v;
    }

private slots:
    // Runs once, before every test function. It makes the default SSL configuration trust the test
    // CA, so the service's socket accepts the server's certificate. It also routes sound cues and
    // the cue clock into this object.
    void initTestCase()
    {
        QVERIFY2(m_tls.isValid(), qPrintable(m_tls.error()));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(m_tls.caPath());
        QSslConfiguration::setDefaultConfiguration(config);
        // Returning true tells SoundFx the cue was played, although it is only recorded.
        SoundFx::setPlayer([this](const QString &asset) {
            m_played.append(asset);
            return true;
        });
        SoundFx::setClock([this] { return m_clock; });
    }

    // Runs before each test function, so cue and log assertions see only that test's activity.
    void init()
    {
        m_played.clear();
        DebugLog::clear();
    }

    void connectOpensSocketAndMicrophone()
    {
        // The spy is attached before start(), so it also catches the notifications emitted during
        // connect.
        auto v = visit();
        QSignalSpy spy(v->room.get(), &VoiceRoomService::changed);
        QVERIFY(v->start());
        // No room-info has arrived yet, only the settle probe, so the controller is still waiting
        // for peers.
        QCOMPARE(v->room->state(), RoomConnectionState::waitingForPeers);
        QVERIFY(spy.count() >= 2);
        QCOMPARE(v->server.requestUrl().path(), QStringLiteral("/ws/42"));
        QCOMPARE(QUrlQuery(v->server.requestUrl()).queryItemValue(QStringLiteral("token")), kToken);
        // The microphone request asks for echo cancellation on, automatic gain control off and no
        // video.
        const QVariantMap audio = v->engine.lastUserMediaConstraints().value("audio").toMap();
        QCOMPARE(audio.value("echoCancellation").toBool(), true);
        QCOMPARE(audio.value("autoGainControl").toBool(), false);
        QCOMPARE(v->engine.lastUserMediaConstraints().value("video").toBool(), false);
        // The log names the TURNS endpoint on port 443 of the service host, not the port the
        // socket used.
        QVERIFY(DebugLog::asText().contains(QStringLiteral("[init] connecting: relay-only via turns:localhost:443")));
        // Alone with the default tier: the tier's own 24 kbps is below the cap of 40.
        QCOMPARE(v->room->bitrateKbps(), 24);
    }

    // getUserMedia fails, so connect() throws. The socket has already been opened, but frames on
    // it are not acted on: a later room-info creates no peers and no connections.
    void microphoneFailureLeavesSocketUnread()
    {
        auto v = visit();
        // failNext makes only the next call of that name fail. Later calls of the same name
        // succeed.
        v->engine.failNext(QStringLiteral("getUserMedia"), RtcError("NotAllowedError", "denied"));
        bool threw = false;
        try {
            await(v->room->connect());
        } catch (const RtcError &) {
            threw = true;
        }
        QVERIFY(threw);
        // QTRY_VERIFY polls until the server has the client, or fails after its default timeout.
        QTRY_VERIFY(v->server.client());
        v->server.send(roomInfo({"a"}));
        // A fixed wait instead of settle(): settle() depends on the chat echo being handled, which
        // would never happen while frames go unread.
        QTest::qWait(200);
        QVERIFY(v->room->peers().isEmpty());
        QVERIFY(v->engine.connections().isEmpty());
        QCOMPARE(v->room->state(), RoomConnectionState::waitingForPeers);
    }

    // Row 1: the defaults for absent keys are cap 5, role "member" and no sharing. Row 2: cap 3.9
    // is truncated to 3. Row 3: the string "true" is not read as a boolean true.
    void roomInfoReadsDefaults_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<int>("cap");
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("canShare");
        QTest::newRow("all absent") << QJsonObject{} << 5 << "member" << false;
        QTest::newRow("given") << QJsonObject{{"screenshare_cap", 3.9}, {"my_role", "owner"}, {"can_screenshare", true}}
                               << 3 << "owner" << true;
        QTest::newRow("truthy text is not true") << QJsonObject{{"can_screenshare", "true"}} << 5 << "member" << false;
    }
    void roomInfoReadsDefaults()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(int, cap);
        QFETCH(QString, role);
        QFETCH(bool, canShare);
        auto v = visit();
        QVERIFY(v->start());
        // An empty member list plus the row's extra keys. No one is in the room, so no offer
        // should follow.
        v->deliver(roomInfo({}, extra));
        QCOMPARE(v->room->screenShareCap(), cap);
        QCOMPARE(v->room->myRole(), role);
        QCOMPARE(v->room->canScreenShare(), canShare);
        QCOMPARE(v->room->state(), RoomConnectionState::waitingForPeers);
        QVERIFY(v->server.receivedOfType("offer").isEmpty());
        // The log line uses an em dash, so it has to match exactly.
        QVERIFY(DebugLog::asText().contains(QStringLiteral("[init] room is empty — waiting for someone else to join")));
    }

    void roomInfoOffersInMemberOrder()
    {
        auto v = visit();
        // With the max tier the room-size rule decides the rate: three others make a room of four,
        // which gives 28 kbps.
        v->quality.setTier(QStringLiteral("max"));
        QVERIFY(v->start());
        v->deliver(roomInfo({"a", "b", "c"},
                            {{"avatars", QJsonObject{{"a", "data:x"}}},
                             {"bubble_styles", QJsonObject{{"b", QJsonObject{{"bubble_pattern", "dots"}}}, {"c", QJsonValue()}}},
                             {"animated_avatars", QJsonObject{{"a", true}, {"b", 1}}}}));
        // The offers are polled for, because each one goes out only after its connection's local
        // description is set.
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 3);
        const auto offers = v->server.receivedOfType("offer");
        QCOMPARE(offers[0].value("target").toString(), QStringLiteral("a"));
        QCOMPARE(offers[1].value("target").toString(), QStringLiteral("b"));
        QCOMPARE(offers[2].value("target").toString(), QStringLiteral("c"));
        // First offers lack the "renegotiate" key. Screen-share renegotiation offers carry it as
        // true.
        QVERIFY(!offers[0].contains("renegotiate"));
        // A room of four with automatic quality: 28 kbps written into the offer.
        QCOMPARE(v->room->bitrateKbps(), 28);
        // The rate is written into the SDP as b=AS in kbps and b=TIAS in bps (28 gives 28000). It
        // also appears as Opus maxaveragebitrate in bps.
        QVERIFY(offers[0].value("sdp").toString().contains(QStringLiteral("b=AS:28\r\nb=TIAS:28000")));
        QVERIFY(offers[0].value("sdp").toString().contains(QStringLiteral("maxaveragebitrate=28000")));
        QCOMPARE(v->room->state(), RoomConnectionState::waitingForPeers);

        // One connection finished before the next one is created.
        const QStringList calls = v->engine.calls();
        // The search for the second createPeerConnection starts one past the first. If there is no
        // second, -1 fails the check below. Requiring it after pc1's setLocalDescription proves
        // that the offers are built one at a time.
        const int secondCreate = int(calls.indexOf(QStringLiteral("createPeerConnection"), calls.indexOf(QStringLiteral("createPeerConnection")) + 1));
        QVERIFY(secondCreate > calls.indexOf(QStringLiteral("pc1.setLocalDescription(offer)")));

        // Relay-only configuration with the relay's three addresses.
        const Configuration &config = v->connection(0)->configuration();
        QCOMPARE(config.iceTransportPolicy, IceTransportPolicy::Relay);
        QCOMPARE(config.bundlePolicy, BundlePolicy::MaxBundle);
        QCOMPARE(config.iceServers.size(), 1);
        // One server entry with three URLs on the service host: TURNS over TCP on 443, and TURN on
        // 8443 over both TCP and UDP.
        QCOMPARE(config.iceServers[0].urls,
                 (QStringList{"turns:localhost:443?transport=tcp", "turn:localhost:8443?transport=tcp",
                              "turn:localhost:8443?transport=udp"}));
        QCOMPARE(config.iceServers[0].credential, kSecretCredential);

        // The microphone's sender carries the bitrate.
        const auto senders = v->connection(0)->allSenders();
        QCOMPARE(senders.size(), 1);
        // The kbps rate becomes bps on the first encoding: 28 becomes 28000.
        QCOMPARE(senders[0]->parameters().encodings.value(0).maxBitrate, std::optional<int>(28000));

        // Only "a" has an avatar. A null style for "c" gives the default style. A numeric 1 for
        // "b" does not count as an animated avatar; only true does.
        QCOMPARE(v->room->avatars().value("a"), std::optional<QString>("data:x"));
        QCOMPARE(v->room->styleFor("b").bubble_pattern, BubblePattern::dots);
        QCOMPARE(v->room->styleFor("c"), BubbleStyle{});
        QVERIFY(v->room->hasAnimatedAvatar("a"));
        QVERIFY(!v->room->hasAnimatedAvatar("b"));
        QVERIFY(DebugLog::asText().contains(QStringLiteral("[sig] joined room, members=[a, b, c]")));

        // Secrets never reach the log.
        QVERIFY(!DebugLog::asText().contains(kSecretCredential));
        QVERIFY(!DebugLog::asText().contains(kToken));
    }

    // The first createOffer fails. The failure for "a" is logged, but "b" still gets its offer,
    // and both connections exist.
    void failedOfferDoesNotStrandLaterMembers()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->engine.failNext(QStringLiteral("createOffer"), RtcError("OperationError", "boom"));
        v->deliver(roomInfo({"a", "b"}));
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 1);
        // The one offer that went out targets "b", so the failure for "a" did not stop the loop
        // over members.
        QCOMPARE(v->server.receivedOfType("offer")[0].value("target").toString(), QStringLiteral("b"));
        QCOMPARE(v->engine.connections().size(), 2);
        QVERIFY(DebugLog::asText().contains(QStringLiteral("offer to a failed: OperationError: boom")));
    }

    void peerLeftVariants_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("who");
        // The rows cover both leave message types, plus a name that was never in the room.
        QTest::newRow("peer-left") << "peer-left" << "a";
        QTest::newRow("peer-left-call") << "peer-left-call" << "a";
        QTest::newRow("unknown member") << "peer-left" << "zed";
    }
    void peerLeftVariants()
    {
        QFETCH(QString, type);
        QFETCH(QString, who);
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a"}));
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 1);
        // Gathering completes with no relay candidate, which raises relayFailed at once.
        v->connection(0)->setIceGatheringState(IceGatheringState::Complete); // no relay candidates
        QVERIFY(v->room->relayFailed());
        // Connected moves the state to relayed, but relayFailed stays set until the member leaves.
        v->connection(0)->setIceConnectionState(IceConnectionState::Connected);
        QCOMPARE(v->room->state(), RoomConnectionState::relayed);
        v->deliver({{"type", type}, {"username", who}});
        // Only "a" is a member. For "zed" nothing changes: the connection stays open, the state
        // stays relayed and the flag stays set.
        const bool known = who == QLatin1String("a");
        QCOMPARE(v->room->peers().isEmpty(), known);
        QTRY_COMPARE(v->connection(0)->isClosed(), known);
        QCOMPARE(v->room->state(), known ? RoomConnectionState::waitingForPeers : RoomConnectionState::relayed);
        // When the known member leaves, relayFailed is cleared along with its connection.
        QCOMPARE(v->room->relayFailed(), !known);
        // A second one for the same member changes nothing more.
        v->deliver({{"type", type}, {"username", who}});
        QCOMPARE(v->room->peers().isEmpty(), known);
    }

    void joinAndAutomaticQuality()
    {
        auto v = visit();
        // With max alone, the cap of 40 decides: 40 kbps. A second member makes a room of three,
        // which gives 32 kbps, announced as a downgrade.
        v->quality.setTier("max");
        QVERIFY(v->start());
        v->deliver(roomInfo({"a"}));
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 1);
        QCOMPARE(v->room->bitrateKbps(), 40);
        QVERIFY(!v->room->notice());
        v->deliver({{"type", "peer-joined"}, {"username", "b"}, {"animated_avatar", true}});
        QCOMPARE(v->room->peers(), (QStringList{"a", "b"}));
        QTRY_COMPARE(v->room->bitrateKbps(), 32);
        // The notice pairs autoChangeReason(3, 32) with the downgrade flag. consumeNotice returns
        // true and clears it.
        QCOMPARE(v->room->notice(), std::optional<RoomNotice>(RoomNotice{autoChangeReason(3, 32), true}));
        QVERIFY(v->room->consumeNotice());
        QVERIFY(!v->room->notice());
        // The new rate also reaches the existing sender: 32 kbps becomes 32000 bps.
        QCOMPARE(v->connection(0)->allSenders()[0]->parameters().encodings.value(0).maxBitrate, std::optional<int>(32000));
        QVERIFY(v->room->hasAnimatedAvatar("b"));
        // The join cue played exactly once for the one arrival.
        QCOMPARE(m_played.count("sfx/user_joined.wav"), 1);

        // Leaving brings the bitrate back up, announced as an upgrade.
        v->deliver({{"type", "peer-left"}, {"username", "b"}});
        QTRY_COMPARE(v->room->bitrateKbps(), 40);
        // The rise back to 40 is still a notice, but one flagged as an upgrade.
        QCOMPARE(v->room->notice()->isDowngrade, false);
    }

    void qualityRuleTable_data()
    {
        QTest::addColumn<QString>("tier");
        // Counts others only, so "4 to 5" means 3 others plus us before the late arrival.
        QTest::addColumn<int>("members");  // others in the room before the change
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::addColumn<bool>("noticed");
        // Balanced stays at 24 for a room of five. Max falls from 40 to 32 at three. Low falls
        // from 16 to 12 at eight. A notice is expected only when the rate changes.
        QTest::newRow("4 to 5 balanced stays") << "balanced" << 3 << 24 << 24 << false;
        QTest::newRow("2 to 3 max drops") << "max" << 1 << 40 << 32 << true;
        QTest::newRow("7 to 8 low drops") << "low" << 6 << 16 << 12 << true;
    }
    void qualityRuleTable()
    {
        QFETCH(QString, tier);
        QFETCH(int, members);
        QFETCH(int, before);
        QFETCH(int, after);
        QFETCH(bool, noticed);
        auto v = visit();
        v->quality.setTier(tier);
        QVERIFY(v->start());
        QStringList names;
        for (int i = 0; i < members; ++i)
            names.append(QStringLiteral("m%1").arg(i));
        v->deliver(roomInfo(names));
        QCOMPARE(v->room->bitrateKbps(), before);
        v->deliver({{"type", "peer-joined"}, {"username", "late"}});
        QTRY_COMPARE(v->room->bitrateKbps(), after);
        // Only whether a notice exists is compared, not its text or direction.
        QCOMPARE(bool(v->room->notice()), noticed);
    }

    void turningAutoOffRaisesWithoutNotice()
    {
        auto v = visit();
        v->quality.setTier("high");
        QVERIFY(v->start());
        // High tier with five others (a room of six) is limited to 20 kbps by the room-size rule.
        v->deliver(roomInfo({"a", "b", "c", "d", "e"}));
        QCOMPARE(v->room->bitrateKbps(), 20);
        // With automatic quality off, the tier's own 32 kbps applies, and a change made by the
        // user raises no notice.
        v->quality.setAuto(false);
        QTRY_COMPARE(v->room->bitrateKbps(), 32);
        QVERIFY(!v->room->notice());
    }

    void offersAndAnswers()
    {
        auto v = visit();
        QVERIFY(v->start());
        // The room is empty, so any connection below comes from the incoming offer alone.
        v->deliver(roomInfo({}));
        // An offer from a member whose arrival was not announced yet.
        v->deliver({{"type", "offer"}, {"from", "x"}, {"sdp", kRemoteOffer}});
        QTRY_COMPARE(v->server.receivedOfType("answer").size(), 1);
        const QJsonObject answer = v->server.receivedOfType("answer")[0];
        QCOMPARE(answer.value("target").toString(), QStringLiteral("x"));
        // The answer carries the default tier's 24 kbps as b=TIAS 24000.
        QVERIFY(answer.value("sdp").toString().contains(QStringLiteral("b=TIAS:24000")));
        QCOMPARE(v->room->peers(), QStringList{"x"});
        QVERIFY(DebugLog::asText().contains(QStringLiteral("[sig] <- offer from x")));
        // A second offer on the same connection (restart or screen share) is answered there.
        v->deliver({{"type", "offer"}, {"from", "x"}, {"sdp", kRemoteOffer}, {"renegotiate", true}});
        QTRY_COMPARE(v->server.receivedOfType("answer").size(), 2);
        // Still one connection: the renegotiation offer reused it instead of creating another.
        QCOMPARE(v->engine.connections().size(), 1);
        QVERIFY(DebugLog::asText().contains(QStringLiteral("[sig] renegotiation offer from x")));

        // An answer for nobody is ignored.
        v->deliver({{"type", "answer"}, {"from", "nobody"}, {"sdp", "v=0\r\n"}});
        // The unknown answer created nothing; the count is unchanged.
        QCOMPARE(v->engine.connections().size(), 1);
    }

    void candidateFilterBothWays()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a"}));
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 1);
        FakePeerConnection *pc = v->connection(0);
        // The answer is applied first, so candidates gathered below have a description to follow.
        v->deliver({{"type", "answer"}, {"from", "a"}, {"sdp", "v=0\r\n"}});
        QTRY_VERIFY(pc->remoteDescription());
        // The log is cleared so the counts below see only candidate lines.
        DebugLog::clear();
        // Host, server-reflexive and relay candidates are gathered. All three are logged as
        // gathered, the first two are dropped with a warning, and only the relay goes out.
        pc->emitIceCandidate("candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host");
        pc->emitIceCandidate("candidate:2 1 udp 1686052607 203.0.113.9 50001 typ srflx raddr 192.168.1.5 rport 50000");
        pc->emitIceCandidate("candidate:3 1 tcp 41885439 198.51.100.7 49152 typ relay raddr 203.0.113.9 rport 50001");
        const QString log = DebugLog::asText();
        QCOMPARE(log.count(QStringLiteral("a: gathered typ=")), 3);
        QCOMPARE(log.count(QStringLiteral("[warn] a: DROPPED non-relay candidate")), 2);
        QVERIFY(log.contains(QStringLiteral("[ice] a: gathered typ=relay proto=tcp raddr=203.0.113.9:50001")));
        // A host candidate has no raddr, so its log line ends right after the protocol.
        QVERIFY(log.contains(QStringLiteral("[ice] a: gathered typ=host proto=udp\n")));
        QTRY_COMPARE(v->server.receivedOfType("ice-candidate").size(), 1);
        const QJsonObject sent = v->server.receivedOfType("ice-candidate")[0];
        QCOMPARE(sent.value("target").toString(), QStringLiteral("a"));
        QVERIFY(sent.value("candidate").toObject().value("candidate").toString().contains(" typ relay"));
        // The sent candidate carries sdpMLineIndex 0 with its text.
        QCOMPARE(sent.value("candidate").toObject().value("sdpMLineIndex").toInt(), 0);

        // Gathering completes with one relay candidate, so the count is logged and relayFailed
        // stays false.
        pc->setIceGatheringState(IceGatheringState::Complete);
        QVERIFY(DebugLog::asText().contains(QStringLiteral("a: 1 relay candidate(s) ready")));
        QVERIFY(!v->room->relayFailed());
        // An empty candidate string is treated as the end-of-candidates marker and logged as such.
        pc->emitIceCandidate(QString());
        QVERIFY(DebugLog::asText().contains(QStringLiteral("a: end-of-candidates marker")));

        // Received: only relay candidates are added, and only with a blank before "typ".
        auto candidate = [](const QString &line) {
            return QJsonObject{{"type", "ice-candidate"}, {"from", "a"},
                               {"candidate", QJsonObject{{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
        };
        // Host and srflx are rejected but still logged with their type. "4002typ" lacks the blank
        // before "typ", so it is rejected too. The null candidate adds nothing. Of these, only
        // candidate 4 is added.
        v->deliver(candidate("candidate:1 1 udp 2122260223 10.0.0.2 4000 typ host"));
        v->deliver(candidate("candidate:2 1 udp 1 10.0.0.3 4001 typ srflx"));
        v->deliver(candidate("candidate:3 1 udp 1 10.0.0.4 4002typ relay"));
        v->deliver(candidate("candidate:4 1 udp 1 198.51.100.8 4003 typ relay"));
        v->deliver({{"type", "ice-candidate"}, {"from", "a"}, {"candidate", QJsonValue()}});
        // A sender with no connection here.
        v->deliver({{"type", "ice-candidate"}, {"from", "stranger"},
                    {"candidate", QJsonObject{{"candidate", "candidate:5 1 udp 1 198.51.100.9 4004 typ relay"}}}});
        // Exactly one candidate is added. The polling also gives the rejected ones time to have
        // been handled.
        QTRY_COMPARE(pc->addedCandidates().size(), 1);
        QVERIFY(pc->addedCandidates()[0].candidate.contains("198.51.100.8"));
        QCOMPARE(pc->addedCandidates()[0].sdpMid, QStringLiteral("0"));
        const QString received = DebugLog::asText();
        QVERIFY(received.contains(QStringLiteral("[sig] <- candidate from a typ=host")));
        QVERIFY(received.contains(QStringLiteral("[sig] <- candidate from a typ=srflx")));
        QVERIFY(!received.contains(QStringLiteral("candidate from stranger")));
    }

    void candidatesWaitForTheirDescription()
    {
        // Their candidate overtakes the handling of their offer, and ours is gathered before
        // our answer is out: each waits for the description it belongs to, none is lost.
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({}));
        // In manual mode, engine operations wait until resolveNext() runs them one by one, so the
        // test chooses the interleaving.
        v->engine.setManual(true);
        const QString relayLine = QStringLiteral("candidate:4 1 udp 1 198.51.100.8 4003 typ relay");
        v->deliver({{"type", "offer"}, {"from", "x"}, {"sdp", kRemoteOffer}});
        // This candidate arrives before x's offer has been applied to a connection, so it must be
        // held back.
        v->deliver({{"type", "ice-candidate"}, {"from", "x"},
                    {"candidate", QJsonObject{{"candidate", relayLine}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
        bool emitted = false;
        // At most 50 steps. Each step resolves one pending operation, or waits 20 ms if none is
        // pending. As soon as our local description exists, and before the answer is out, our own
        // candidate is emitted once.
        for (int i = 0; i < 50 && v->server.receivedOfType("answer").isEmpty(); ++i) {
            if (!v->engine.resolveNext())
                QTest::qWait(20);
            if (!emitted && v->connection(0) && v->connection(0)->localDescription()) {
                v->connection(0)->emitIceCandidate("candidate:9 1 udp 1 203.0.113.1 5000 typ relay");
                emitted = true;
            }
        }
        QVERIFY(emitted);
        QTRY_COMPARE(v->server.receivedOfType("answer").size(), 1);
        // Drains every remaining operation, so held candidates get applied.
        while (v->engine.resolveNext()) {
        }
        FakePeerConnection *pc = v->connection(0);
        QTRY_COMPARE(pc->addedCandidates().size(), 1);
        // The early remote candidate was kept, then added after the remote description, with its
        // text unchanged.
        QCOMPARE(pc->addedCandidates()[0].candidate, relayLine);
        QTRY_COMPARE(v->server.receivedOfType("ice-candidate").size(), 1);
        QStringList order;
        for (const QJsonObject &m : v->server.received())
            if (m.value("type") == "answer" || m.value("type") == "ice-candidate")
                order << m.value("type").toString();
        // Our candidate reached the service only after the answer, though it was gathered before
        // the answer was sent.
        QCOMPARE(order, (QStringList{"answer", "ice-candidate"}));
        // Restores automatic resolution for anything that runs during teardown.
        v->engine.setManual(false);
    }

    void iceRestartCollapsesAndLateTimersStaySilent()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a", "b"}));
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 2);
        // Cleared so that only restart offers are counted from here on.
        v->server.clearReceived();
        FakePeerConnection *a = v->connection(0);
        // Three disconnects in a row collapse into one pending restart, run after the 300
        // iceRestartMs delay.
        for (int i = 0; i < 3; ++i)
            a->setIceConnectionState(IceConnectionState::Disconnected);
        QCOMPARE(v->room->state(), RoomConnectionState::reconnecting);
        QTRY_COMPARE(a->iceRestartCount(), 1);
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 1);
        // 700 is more than twice the delay, so a second restart would have happened by now if one
        // had been scheduled.
        QTest::qWait(700);
        QCOMPARE(a->iceRestartCount(), 1);
        // The restart offer also carries the bandwidth lines.
        QVERIFY(v->server.receivedOfType("offer")[0].value("sdp").toString().contains("b=AS:"));

        // A pending restart for a member who then leaves, and one pending at dispose.
        FakePeerConnection *b = v->connection(1);
        // Failed puts the room in the failed state and schedules a restart for b.
        b->setIceConnectionState(IceConnectionState::Failed);
        QCOMPARE(v->room->state(), RoomConnectionState::failed);
        // b leaves before its timer fires, then a fails and the service is disposed. The 800 wait
        // outlasts the delay, yet neither timer restarts anything.
        v->deliver({{"type", "peer-left"}, {"username", "b"}});
        a->setIceConnectionState(IceConnectionState::Failed);
        v->room->dispose();
        QTest::qWait(800);
        QCOMPARE(b->iceRestartCount(), 0);
        QCOMPARE(a->iceRestartCount(), 1);
    }

    void chatOnceAndMessageCueThrottle()
    {
        auto v = visit();
        v->quality.setMessageSfx(true);
        QVERIFY(v->start());
        // Cleared after start, so only cues from the chat below are counted.
        m_played.clear();
        auto chat = [](int id, const QString &who) {
            return QJsonObject{{"type", "chat"}, {"id", id}, {"username", who}, {"content", "hi"}, {"created_at", 1.5}};
        };
        // The text is trimmed before sending and reply_to 7 travels with it. The whitespace-only
        // text is not sent at all.
        v->room->sendChat(QStringLiteral("  hello  "), 7);
        v->room->sendChat(QStringLiteral("   "));
        QTRY_COMPARE(v->server.receivedOfType("chat").size(), 1);
        QCOMPARE(v->server.receivedOfType("chat")[0].value("content").toString(), QStringLiteral("hello"));
        QCOMPARE(v->server.receivedOfType("chat")[0].value("reply_to").toInt(), 7);
        // The sent message is not added locally; it appears only when the service echoes it back.
        QCOMPARE(v->room->messages().size(), 0);

        // Four messages arrive while the clock is held, then moved by 2000 and 3001. The throttle
        // lets exactly two message cues through.
        v->deliver(chat(1, "me"));
        v->deliver(chat(2, "a"));
        m_clock += 2000;
        v->deliver(chat(3, "b"));
        m_clock += 3001;
        v->deliver(chat(4, "a"));
        QCOMPARE(v->room->messages().size(), 4);
        QCOMPARE(m_played.count("sfx/message.wav"), 2);
        // A fractional created_at is kept as a double.
        QCOMPARE(v->room->messages()[0].createdAt, 1.5);
    }

    void messageDeletionKeepsQuotedAuthor()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver({{"type", "chat"}, {"id", 10}, {"username", "a"}, {"content", "original"}, {"created_at", 1}});
        // Id 11.0 arrives as a JSON double and is read as the integer 11.
        v->deliver({{"type", "chat"}, {"id", 11.0}, {"username", "b"}, {"content", "reply"}, {"created_at", 2},
                    {"reply_to", 10}, {"reply_username", "a"}, {"reply_content", "original"}});
        // A deletion without an id is ignored: both messages remain.
        v->deliver({{"type", "message-deleted"}});
        QCOMPARE(v->room->messages().size(), 2);
        // Deleting the quoted message keeps the reply's replyTo and replyUsername but drops its
        // quoted content.
        v->deliver({{"type", "message-deleted"}, {"id", 10}});
        QCOMPARE(v->room->messages().size(), 1);
        const ChatMessage reply = v->room->messages()[0];
        QCOMPARE(reply.id, std::optional<qint64>(11));
        QCOMPARE(reply.replyTo, std::optional<qint64>(10));
        QCOMPARE(reply.replyUsername, std::optional<QString>("a"));
        QVERIFY(!reply.replyContent);
    }

    void deleteRights_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("author");
        QTest::addColumn<bool>("allowed");
        // The room: owner "o", moderators "m1" and "m2", plain member "p".
        QTest::newRow("own message as member") << "member" << "me" << true;
        QTest::newRow("member on member") << "member" << "p" << false;
        QTest::newRow("moderator on member") << "moderator" << "p" << true;
        QTest::newRow("moderator on moderator") << "moderator" << "m2" << false;
        QTest::newRow("moderator on owner") << "moderator" << "o" << false;
        QTest::newRow("owner on moderator") << "owner" << "m1" << true;
        QTest::newRow("owner on owner") << "owner" << "o" << false;
        QTest::newRow("admin on owner") << "admin" << "o" << true;
        QTest::newRow("unknown role on member") << "guest" << "p" << false;
        QTest::newRow("unknown role own") << "guest" << "me" << true;
    }
    void deleteRights()
    {
        QFETCH(QString, role);
        QFETCH(QString, author);
        QFETCH(bool, allowed);
        auto v = visit();
        QVERIFY(v->start());
        // The role comes from my_role, and "m1" and "m2" from the moderators array.
        v->deliver(roomInfo({}, {{"owner", "o"}, {"my_role", role}, {"moderators", QJsonArray{"m1", "m2"}}}));
        QCOMPARE(v->room->canDeleteMessageFrom(author), allowed);
        // Every role but "member" counts as moderating, including the unknown "guest".
        QCOMPARE(v->room->canModerate(), role != QLatin1String("member"));
        QCOMPARE(v->room->canGrantRoles(), role == QLatin1String("owner") || role == QLatin1String("admin"));
    }

    void malformedFramesAbandonOnlyThemselves()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({}, {{"owner", "o"}}));
        // Each frame lacks something its handler needs or is not a JSON object at all. The unknown
        // type carries an owner that must be ignored, and subscription-expired arrives with no
        // other fields.
        const QList<QString> bad = {
            "not json", "[1,2]", R"({"type":"room-info"})", R"({"type":"room-info","members":"a"})",
            R"({"type":"chat","username":"a","created_at":1})", R"({"type":"chat","username":"a","content":"x"})",
            R"({"type":"peer-joined"})", R"({"type":"offer","from":"a"})", R"({"type":"no-such-type","owner":"z"})",
            R"({"type":"subscription-expired"})"};
        for (const QString &frame : bad)
            v->server.sendRaw(frame);
        // One settle after the whole batch proves every bad frame was consumed without stopping
        // the reader.
        v->settle();
        // The owner is still "o", so the unknown frame's owner field changed nothing.
        QCOMPARE(v->room->owner(), std::optional<QString>("o"));
        QVERIFY(v->room->peers().isEmpty());
        QVERIFY(v->room->messages().isEmpty());
        QVERIFY(v->engine.connections().isEmpty());
        v->deliver({{"type", "peer-joined"}, {"username", "a"}});
        QCOMPARE(v->room->peers(), QStringList{"a"});
        // A valid frame after the bad ones is still handled. The new member puts the room into
        // connecting.
        QCOMPARE(v->room->state(), RoomConnectionState::connecting);
    }

    void endReasons_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<int>("reason");
        // -1 means graceSeconds must stay unset. Kicked and banned report 0, and a grace of 30.7
        // is truncated to 30.
        QTest::addColumn<int>("grace"); // -1: none
        QTest::newRow("kicked") << QJsonObject{{"type", "room-kicked"}} << int(RoomEndReason::kicked) << 0;
        QTest::newRow("banned") << QJsonObject{{"type", "room-banned"}} << int(RoomEndReason::banned) << 0;
        QTest::newRow("quota") << QJsonObject{{"type", "quota-exhausted"}, {"grace_seconds", 30.7}, {"seconds_until_reset", 100}}
                               << int(RoomEndReason::quotaExhausted) << 30;
        QTest::newRow("quota without grace") << QJsonObject{{"type", "quota-exhausted"}}
                                             << int(RoomEndReason::quotaExhausted) << 0;
        QTest::newRow("replaced") << QJsonObject{{"type", "session-replaced"}} << int(RoomEndReason::sessionReplaced) << -1;
    }
    void endReasons()
    {
        QFETCH(QJsonObject, message);
        QFETCH(int, reason);
        QFETCH(int, grace);
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(message);
        QCOMPARE(v->room->endReason(), std::optional<RoomEndReason>(RoomEndReason(reason)));
        // The -1 sentinel maps to an empty optional, anything else to that whole number.
        QCOMPARE(v->room->graceSeconds(), grace < 0 ? std::optional<int>() : std::optional<int>(grace));
    }

    void notices()
    {
        auto v = visit();
        QVERIFY(v->start());
        // join-blocked with no count or names gives the generic text. With names it uses the name,
        // and with count 3 it uses the number. Each consume clears the text.
        v->deliver({{"type", "join-blocked"}});
        QCOMPARE(v->room->consumeJoinBlocked(),
                 std::optional<QString>("یک نفر خواست وارد روم شه ولی چون داری استریم میکنی، روم پره."));
        v->deliver({{"type", "join-blocked"}, {"count", 1}, {"names", QJsonArray{"sara"}}});
        QCOMPARE(v->room->consumeJoinBlocked(),
                 std::optional<QString>("sara خواست وارد روم شه ولی چون داری استریم میکنی، روم پره."));
        v->deliver({{"type", "join-blocked"}, {"count", 3}});
        QCOMPARE(v->room->consumeJoinBlocked(),
                 std::optional<QString>("3 نفر خواستن وارد روم شن ولی چون داری استریم میکنی، روم پره."));
        // After the last consume, joinBlocked is empty.
        QVERIFY(!v->room->joinBlocked());
        // A known denial reason has its own text. Without a reason, the fallback text is used. An
        // admin alert's text is passed through unchanged.
        v->deliver({{"type", "mod-denied"}, {"reason", "target_is_admin"}});
        QCOMPARE(v->room->consumeModerationMessage(), std::optional<QString>("نمیتونی روی مدیر کل برنامه اقدامی انجام بدی."));
        v->deliver({{"type", "mod-denied"}});
        QCOMPARE(v->room->consumeModerationMessage(), std::optional<QString>("دسترسی کافی نداری."));
        v->deliver({{"type", "admin-alert"}, {"text", "سلام"}});
        QCOMPARE(v->room->consumeModerationMessage(), std::optional<QString>("سلام"));
        // 120.9 is truncated to 120, and secondsUntilReset stays unset because this frame has
        // none.
        v->deliver({{"type", "quota"}, {"remaining_seconds", 120.9}});
        QCOMPARE(v->room->remainingSeconds(), std::optional<int>(120));
        QVERIFY(!v->room->secondsUntilReset());
        // The warning level is stored and logged in seconds.
        v->deliver({{"type", "quota-warning"}, {"remaining_seconds", 60}, {"level", 60}});
        QCOMPARE(v->room->quotaWarningLevel(), std::optional<int>(60));
        QVERIFY(DebugLog::asText().contains("[sig] quota warning: 60s level"));
        // room-state replaces the moderator list and logs last_action as "by action target".
        v->deliver({{"type", "room-state"}, {"moderators", QJsonArray{"a"}},
                    {"last_action", QJsonObject{{"by", "o"}, {"action", "mod-grant"}, {"target", "a"}}}});
        QVERIFY(v->room->moderators().contains("a"));
        QVERIFY(DebugLog::asText().contains("[sig] mod: o mod-grant a"));

        // A moderation command is sent as a frame of its own type. "chat" is refused.
        // deleteMessage sends message_id.
        v->room->moderate("mod-kick", "a");
        v->room->moderate("chat", "a"); // not a moderation command: never sent
        v->room->deleteMessage(5);
        QTRY_COMPARE(v->server.receivedOfType("mod-kick").size(), 1);
        QTRY_COMPARE(v->server.receivedOfType("delete-message").size(), 1);
        QCOMPARE(v->server.receivedOfType("delete-message")[0].value("message_id").toInt(), 5);
        // Checked after the waits above, so a "chat" frame from moderate() would already have
        // arrived.
        QCOMPARE(v->server.receivedOfType("chat").size(), 0);
    }

    void muteDeafenAndRoomMutes()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a", "b"}));
        QTRY_COMPARE(v->engine.connections().size(), 2);
        const TrackEvent ta = v->connection(0)->emitTrack("audio", "sa");
        const TrackEvent tb = v->connection(1)->emitTrack("audio", "sb");
        // A per-member volume of 2.0 is applied to a's incoming track.
        v->volumes.setVolume("a", 2.0);
        QTRY_COMPARE(ta.track->volume(), 2.0);
        // The track of the first microphone stream opened by connect.
        const TrackPtr mic = v->engine.microphoneStreams().first()->audioTracks().first();

        m_played.clear();
        // Mute and unmute toggle the microphone track and play their cues in that order.
        v->room->toggleMute();
        QVERIFY(v->room->isMuted() && !mic->enabled());
        v->room->toggleMute();
        QVERIFY(mic->enabled());
        QCOMPARE(m_played, (QStringList{"sfx/mic_off.wav", "sfx/mic_on.wav"}));

        // Room-muted by a moderator: the microphone goes off, the mute button refuses.
        v->deliver({{"type", "room-state"}, {"muted", QJsonArray{"me", "b"}}});
        QVERIFY(!mic->enabled());
        QTRY_COMPARE(tb.track->volume(), 0.0);
        m_played.clear();
        v->room->toggleMute();
        QVERIFY(!v->room->isMuted());
        QCOMPARE(v->room->consumeModerationMessage(),
                 std::optional<QString>("توسط مدیر روم بیصدا شدی و نمیتونی خودت بازش کنی."));
        QVERIFY(m_played.isEmpty());

        // Deafening silences and disables a's track. Leaving the room's muted list turns the
        // microphone back on even while deafened.
        v->room->toggleDeafen();
        QTRY_COMPARE(ta.track->volume(), 0.0);
        QVERIFY(!ta.track->enabled());
        v->deliver({{"type", "room-state"}, {"muted", QJsonArray{"b"}}});
        QVERIFY(mic->enabled());
        // Undeafening restores a's 2.0, while b stays at 0 because b is still room-muted.
        v->room->toggleDeafen();
        QTRY_COMPARE(ta.track->volume(), 2.0);
        QVERIFY(ta.track->enabled());
        QCOMPARE(tb.track->volume(), 0.0);

        // A failing volume is logged and the others are still applied.
        static_cast<FakeTrack *>(ta.track.get())->failNextSetVolume(RtcError("OperationError", "sink gone"));
        v->room->togglePeerMute("a");
        QTRY_VERIFY(DebugLog::asText().contains("[warn] setVolume failed for a: OperationError: sink gone"));
    }

    void switchMicrophoneKeepsMuteRule()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a"}));
        QTRY_COMPARE(v->engine.connections().size(), 1);
        // Muted before the switch, so the new track starts disabled. The old track is ended, and
        // the sender now carries the new one.
        v->room->toggleMute();
        QVERIFY(await(v->room->switchInputDevice()));
        QCOMPARE(v->engine.microphoneStreams().size(), 2);
        const TrackPtr fresh = v->engine.microphoneStreams().last()->audioTracks().first();
        QVERIFY(!fresh->enabled());
        QVERIFY(v->engine.microphoneStreams().first()->audioTracks().first()->ended());
        QCOMPARE(v->connection(0)->allSenders()[0]->track(), fresh);
        QVERIFY(DebugLog::asText().contains("[init] microphone switched to default"));
        // A failed switch returns false, logs the error, and leaves the current track running.
        v->engine.failNext("getUserMedia", RtcError("NotFoundError", "unplugged"));
        QVERIFY(!await(v->room->switchInputDevice()));
        QVERIFY(DebugLog::asText().contains("[error] microphone switch failed: NotFoundError: unplugged"));
        QVERIFY(!fresh->ended());
    }

    void statistics()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a", "b"}));
        QTRY_COMPARE(v->engine.connections().size(), 2);
        FakePeerConnection *a = v->connection(0);
        FakePeerConnection *b = v->connection(1);
        auto pair = [](double rtt) {
            return report("candidate-pair", {{"state", "succeeded"}, {"currentRoundTripTime", rtt}});
        };
        // a reports an RTT of 0.1 s, an inbound level of 0.3 and a source level of 0.2. b reports
        // an outbound level of 0.6. The expected own level is b's 0.6.
        a->setStats({pair(0.1), report("inbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.3}}),
                     report("media-source", {{"kind", "audio"}, {"audioLevel", 0.2}})});
        b->setStats({report("outbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.6}})});
        await(v->room->_statsTick());
        // 0.1 s becomes 100 ms as the first sample.
        QCOMPARE(v->room->latencyMs(), std::optional<int>(100));
        QCOMPARE(v->room->peerLevels().value("a"), 0.3);
        QCOMPARE(v->room->myLevel(), 0.6);
        // A succeeded pair without a local relay candidate proves nothing.
        QCOMPARE(v->room->state(), RoomConnectionState::waitingForPeers);
        // Same stats again: the sample is still 100, so the average stays at 100.
        await(v->room->_statsTick());
        QCOMPARE(v->room->latencyMs(), std::optional<int>(100));
        // 0.2 s becomes 200 ms, and (3*100+200)/4 = 125. The local relay candidate proves
        // relaying, so the state becomes relayed.
        a->setStats({pair(0.2), report("local-candidate", {{"candidateType", "relay"}})});
        await(v->room->_statsTick());
        QCOMPARE(v->room->latencyMs(), std::optional<int>(125));
        QCOMPARE(v->room->state(), RoomConnectionState::relayed);

        // The best of two pairs is the sample.
        a->setStats({pair(0.09)});
        b->setStats({pair(0.04)});
        await(v->room->_statsTick());
        QCOMPARE(v->room->latencyMs(), std::optional<int>((3 * 125 + 40) / 4));
        // Connections whose statistics fail are skipped; the tick still completes.
        v->engine.failNext("getStats", RtcError("InvalidStateError", "closed"));
        v->engine.failNext("getStats", RtcError("InvalidStateError", "closed"));
        QSignalSpy ticks(v->room.get(), &VoiceRoomService::changed);
        await(v->room->_statsTick());
        QCOMPARE(ticks.count(), 1);
        QCOMPARE(v->room->latencyMs(), std::optional<int>((3 * 125 + 40) / 4));

        // While muted, the own level reads 0 whatever the source reports.
        b->setStats({report("media-source", {{"kind", "audio"}, {"audioLevel", 0.9}})});
        v->room->toggleMute();
        await(v->room->_statsTick());
        QCOMPARE(v->room->myLevel(), 0.0);

        // Leaving clears the latency.
        await(v->room->leave());
        QVERIFY(!v->room->latencyMs());
    }

    void watchdogOutcomes_data()
    {
        QTest::addColumn<bool>("members");
        QTest::addColumn<bool>("candidates");
        QTest::addColumn<bool>("relayed");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("flag");
        // Alone, it logs only that there is nothing to connect. Members with no relay candidate
        // raise relayFailed. With a candidate but no connected pair it logs the count. Once
        // relayed it logs nothing.
        QTest::newRow("alone") << false << false << false << "[init] alone in room; nothing to connect to yet" << false;
        QTest::newRow("no candidates")
            << true << false << false
            << "[error] 15s elapsed, still no relay candidates. coturn is unreachable from this network on turns:443." << true;
        QTest::newRow("candidates, no pair")
            << true << true << false
            << "[error] 15s elapsed with 1 relay candidate(s) but no connected pair. The other side may not be reaching coturn."
            << false;
        QTest::newRow("relayed") << true << true << true << "" << false;
    }
    void watchdogOutcomes()
    {
        QFETCH(bool, members);
        QFETCH(bool, candidates);
        QFETCH(bool, relayed);
        QFETCH(QString, line);
        QFETCH(bool, flag);
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo(members ? QStringList{"a"} : QStringList{}));
        if (members) {
            QTRY_COMPARE(v->engine.connections().size(), 1);
            if (candidates)
                v->connection(0)->emitIceCandidate("candidate:3 1 udp 1 198.51.100.7 49152 typ relay");
            if (relayed)
                v->connection(0)->setIceConnectionState(IceConnectionState::Connected);
        }
        DebugLog::clear();
        // The watchdog is called directly, since its timer is set to an hour.
        v->room->_onWatchdog();
        if (line.isEmpty())
            QVERIFY(DebugLog::lines().size() == 0);
        else
            QVERIFY2(DebugLog::asText().contains(line), qPrintable(DebugLog::asText()));
        QCOMPARE(v->room->relayFailed(), flag);
    }

    void screenShareRefusals_data()
    {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<QString>("error");
        QJsonArray five{"a", "b", "c", "d", "e"};
        // Refused because sharing is not allowed. Refused because "a" is already sharing. Refused
        // because five others make a room of six, over the default cap of 5.
        QTest::newRow("not allowed") << roomInfo({}) << "اشتراک صفحه فقط برای کاربران اشتراکیه.";
        QTest::newRow("someone else shares") << roomInfo({"a"}, {{"can_screenshare", true}, {"screenshare_sharer", "a"}})
                                             << "a داره صفحهاش رو به اشتراک میذاره.";
        QTest::newRow("room of 6 over cap 5") << roomInfo({"a", "b", "c", "d", "e"}, {{"can_screenshare", true}})
                                              << "روم بیش از 5 نفره. برای اشتراک صفحه باید کوچیکتر باشه.";
    }
    void screenShareRefusals()
    {
        QFETCH(QJsonObject, info);
        QFETCH(QString, error);
        auto v = visit();
        // Screen-share settings read the visit's own preferences.
        ScreenShareSettings share(v->prefs);
        QVERIFY(v->start());
        v->deliver(info);
        QVERIFY(!await(v->room->startScreenShare(&share, "screen:0")));
        QCOMPARE(v->room->consumeScreenShareError(), std::optional<QString>(error));
        // No display capture was ever requested for a refused share.
        QVERIFY(v->engine.displayStreams().isEmpty());
    }

    void screenShareRunsAndStops()
    {
        auto v = visit();
        ScreenShareSettings share(v->prefs);
        share.setSystemAudio(true);
        QVERIFY(v->start());
        // Four others make a room of five, within the default cap of 5.
        v->deliver(roomInfo({"a", "b", "c", "d"}, {{"can_screenshare", true}}));
        QTRY_COMPARE(v->server.receivedOfType("offer").size(), 4);
        v->server.clearReceived();
        QVERIFY(await(v->room->startScreenShare(&share, "screen:0")));
        QVERIFY(v->room->iAmSharing());
        // The platform gave no sound: the switch turns itself off.
        QVERIFY(!share.systemAudio() && !share.systemAudioSupported());
        QTRY_COMPARE(v->server.receivedOfType("screenshare-start").size(), 1);
        const auto offers = v->server.receivedOfType("offer");
        QCOMPARE(offers.size(), 4);
        // Each member gets a renegotiation offer flagged "renegotiate".
        QVERIFY(offers[0].value("renegotiate").toBool());
        QCOMPARE(v->connection(0)->allSenders().size(), 2);
        // The second sender carries video at 968000 bps, matching the logged ~968kbps for
        // 1280x720@15.
        QCOMPARE(v->connection(0)->allSenders()[1]->parameters().encodings.value(0).maxBitrate, std::optional<int>(968000));
        QVERIFY(DebugLog::asText().contains("[init] screen share started 1280x720@15 (~968kbps)"));
        QVERIFY(DebugLog::asText().contains("[sig] renegotiating with a for video"));

        const TrackPtr screen = v->engine.displayStreams().first()->videoTracks().first();
        // Stopping ends the screen track, clears the sharer, sends screenshare-stop and removes
        // the video sender.
        await(v->room->stopScreenShare());
        QVERIFY(screen->ended());
        QVERIFY(!v->room->sharer());
        QTRY_COMPARE(v->server.receivedOfType("screenshare-stop").size(), 1);
        QVERIFY(v->connection(0)->allSenders()[1]->removed());
    }

    void screenShareCancelledAndDenied()
    {
        auto v = visit();
        ScreenShareSettings share(v->prefs);
        QVERIFY(v->start());
        v->deliver(roomInfo({"a"}, {{"can_screenshare", true}}));
        QTRY_COMPARE(v->engine.connections().size(), 1);
        // NotAllowedError is reported as a cancellation. Any other error is reported with its name
        // and text.
        v->engine.failNext("getDisplayMedia", RtcError("NotAllowedError", "Permission denied by user"));
        QVERIFY(!await(v->room->startScreenShare(&share, "screen:0")));
        QCOMPARE(v->room->consumeScreenShareError(), std::optional<QString>("اشتراک صفحه لغو شد."));
        QVERIFY(DebugLog::asText().contains("[error] screen share failed: NotAllowedError"));

        v->engine.failNext("getDisplayMedia", RtcError("OperationError", "no X server"));
        QVERIFY(!await(v->room->startScreenShare(&share, "screen:0")));
        QCOMPARE(v->room->consumeScreenShareError(),
                 std::optional<QString>("اشتراک صفحه ممکن نشد: OperationError: no X server"));

        // The third attempt succeeds. A room_too_large denial then ends the local screen track and
        // quotes the cap of 4. already_sharing names the sharer, and an unknown reason gives the
        // generic text.
        QVERIFY(await(v->room->startScreenShare(&share, "screen:0")));
        const TrackPtr screen = v->engine.displayStreams().last()->videoTracks().first();
        v->deliver({{"type", "screenshare-denied"}, {"reason", "room_too_large"}, {"cap", 4}});
        QCOMPARE(v->room->consumeScreenShareError(),
                 std::optional<QString>("روم بیش از 4 نفره. برای اشتراک صفحه باید کوچیکتر باشه."));
        QVERIFY(screen->ended());
        v->deliver({{"type", "screenshare-denied"}, {"reason", "already_sharing"}, {"sharer", "a"}});
        QCOMPARE(v->room->consumeScreenShareError(),
                 std::optional<QString>("a داره صفحهاش رو به اشتراک میذاره. هر لحظه فقط یک نفر میتونه."));
        v->deliver({{"type", "screenshare-denied"}, {"reason", "weird"}});
        QCOMPARE(v->room->consumeScreenShareError(), std::optional<QString>("اشتراک صفحه ممکن نشد."));
    }

    void remoteScreenEndsWithState()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a"}));
        QTRY_COMPARE(v->engine.connections().size(), 1);
        // The service announces a as sharer before any video arrives. The video track then becomes
        // a remote screen.
        v->deliver({{"type", "screenshare-state"}, {"active", true}, {"sharer", "a"}});
        QCOMPARE(v->room->sharer(), std::optional<QString>("a"));
        const TrackEvent video = v->connection(0)->emitTrack("video", "screen");
        QCOMPARE(v->room->remoteScreens().size(), 1);
        // Inactive state clears the sharer and the remote screens, and ends the remote video
        // track.
        v->deliver({{"type", "screenshare-state"}, {"active", false}, {"sharer", "a"}});
        QVERIFY(!v->room->sharer());
        QVERIFY(v->room->remoteScreens().isEmpty());
        QVERIFY(video.track->ended());
    }

    void leaveAndSocketEnd()
    {
        auto v = visit();
        QVERIFY(v->start());
        v->deliver(roomInfo({"a"}));
        QTRY_COMPARE(v->engine.connections().size(), 1);
        // The service closing the socket: disconnected, and a later ICE event still applies.
        v->server.closeClient();
        QTRY_COMPARE(v->room->state(), RoomConnectionState::disconnected);
        v->connection(0)->setIceConnectionState(IceConnectionState::Connected);
        QCOMPARE(v->room->state(), RoomConnectionState::relayed);

        // A second visit in the same test, with its own preferences file and connections.
        auto w = visit();
        QVERIFY(w->start());
        w->deliver(roomInfo({"a"}));
        QTRY_COMPARE(w->engine.connections().size(), 1);
        QSignalSpy spy(w->room.get(), &VoiceRoomService::changed);
        // dispose sends leave-call, closes the connection and ends the microphone track. In 300 of
        // waiting it emits no change and does not set the disconnected state.
        w->room->dispose();
        QTRY_VERIFY(w->server.receivedOfType("leave-call").size() == 1);
        QTRY_VERIFY(w->connection(0)->isClosed());
        QVERIFY(w->engine.microphoneStreams().first()->audioTracks().first()->ended());
        QTest::qWait(300);
        QCOMPARE(spy.count(), 0);
        QVERIFY(w->room->state() != RoomConnectionState::disconnected);
    }
};

QTEST_GUILESS_MAIN(TstRoomController)
#include "tst_room_controller.moc"
