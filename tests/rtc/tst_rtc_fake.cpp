// The fake engine that room-controller tests drive: standard state rules, scripted
// failures, step-by-step completion, and events delivered through the interface's signals.
#include "rtc/fake/fake_engine.h"
#include "rtc/rtc_helpers.h"

#include "rtc_await.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace quavel::rtc;
using namespace quavel::rtc::fake;

using quavel::rtc::test::run;

namespace {
// Runs the task to completion and returns the name of the RtcError it threw, or an empty string if
// it finished. Other exceptions pass through to the test.
QString errorName(QCoro::Task<void> &&task)
{
    try {
        run(std::move(task));
    } catch (const RtcError &e) {
        return e.name();
    }
    return {};
}
} // namespace

// Each slot builds its own FakeEngine, so no scripted failure, device list or call log carries
// over between tests.
class TestRtcFake : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void offerAnswerBetweenTwoConnections();
    void iceRestartChangesCredentials();
    void refusesOutOfOrderSignalling();
    void scriptedFailuresQueuePerOperation();
    void manualModeWaitsForTheTest();
    void eventsReachListeners();
    void sendersAndTracks();
    void mediaAndDevices();
};

void TestRtcFake::offerAnswerBetweenTwoConnections()
{
    FakeEngine engine;
    auto config = Configuration::fromVariant({{"iceTransportPolicy", "relay"}, {"bundlePolicy", "max-bundle"}});
    auto a = run(engine.createPeerConnection(config));
    auto b = run(engine.createPeerConnection({}));
    auto mic = run(engine.getUserMedia({{"audio", true}, {"video", false}}));
    a->addTrack(mic->audioTracks().first(), mic);

    const auto offer = run(a->createOffer());
    QCOMPARE(offer.type, SdpType::Offer);
    QVERIFY(offer.sdp.contains("m=audio"));
    QVERIFY(offer.sdp.contains("a=rtpmap:111 opus/48000/2"));
    run(a->setLocalDescription(offer));
    run(b->setRemoteDescription(offer));
    const auto answer = run(b->createAnswer());
    QCOMPARE(answer.type, SdpType::Answer);
    QCOMPARE(sdpMediaCount(answer.sdp), sdpMediaCount(offer.sdp));
    run(b->setLocalDescription(answer));
    run(a->setRemoteDescription(answer));
    QCOMPARE(a->remoteDescription(), answer);
    QCOMPARE(b->localDescription(), answer);

    auto fa = engine.connections().at(0);
    QCOMPARE(fa->configuration().iceTransportPolicy, IceTransportPolicy::Relay);
    // The call log names connections pc1, pc2 and so on in creation order, and records each call's
    // argument in parentheses.
    QCOMPARE(engine.calls(), (QStringList{"createPeerConnection", "createPeerConnection", "getUserMedia", "pc1.addTrack(audio)",
                                          "pc1.createOffer", "pc1.setLocalDescription(offer)", "pc2.setRemoteDescription(offer)",
                                          "pc2.createAnswer", "pc2.setLocalDescription(answer)", "pc1.setRemoteDescription(answer)"}));
}

void TestRtcFake::iceRestartChangesCredentials()
{
    FakeEngine engine;
    auto pc = run(engine.createPeerConnection({}));
    // Two plain offers must reuse the ICE ufrag and password, while an offer with iceRestart set
    // must change both and bump the restart counter.
    const auto first = sdpTransportIdentity(run(pc->createOffer()).sdp);
    const auto again = sdpTransportIdentity(run(pc->createOffer()).sdp);
    const auto restart = sdpTransportIdentity(run(pc->createOffer(OfferOptions{true})).sdp);
    QCOMPARE(again, first);
    QVERIFY(restart.iceUfrag != first.iceUfrag);
    QVERIFY(restart.icePwd != first.icePwd);
    QCOMPARE(engine.connections().first()->iceRestartCount(), 1);
    QVERIFY(engine.calls().contains("pc1.createOffer(iceRestart)"));
}

void TestRtcFake::refusesOutOfOrderSignalling()
{
    FakeEngine engine;
    auto pc = run(engine.createPeerConnection({}));
    // createAnswer yields a description rather than void, so it is wrapped in a void coroutine to
    // fit errorName. A fresh connection has no remote offer, so an answer is refused.
    QCOMPARE(errorName([&]() -> QCoro::Task<void> { co_await pc->createAnswer(); }()), QStringLiteral("InvalidStateError"));
    QCOMPARE(errorName(pc->setRemoteDescription({SdpType::Answer, "v=0\r\n"})), QStringLiteral("InvalidStateError"));
    // A candidate before any remote description is also a state error.
    QCOMPARE(errorName(pc->addIceCandidate({"candidate:1 1 UDP 1 127.0.0.1 5000 typ relay", "0", 0})), QStringLiteral("InvalidStateError"));
    // An offer that does not parse as SDP fails with OperationError rather than a state error.
    QCOMPARE(errorName(pc->setRemoteDescription({SdpType::Offer, "garbage"})), QStringLiteral("OperationError"));

    run(pc->close());
    run(pc->close()); // idempotent
    QCOMPARE(pc->iceConnectionState(), IceConnectionState::Closed);
    QCOMPARE(errorName([&]() -> QCoro::Task<void> { co_await pc->createOffer(); }()), QStringLiteral("InvalidStateError"));
    auto mic = run(engine.getUserMedia({{"audio", true}}));
    // addTrack is synchronous and throws directly, without going through run.
    QVERIFY_THROWS_EXCEPTION(RtcError, pc->addTrack(mic->tracks().first(), mic));
}

void TestRtcFake::scriptedFailuresQueuePerOperation()
{
    FakeEngine engine;
    // failNext queues per operation name, and each call of that operation takes the oldest entry.
    engine.failNext("createOffer", RtcError("OperationError", "first"));
    engine.failNext("createOffer", RtcError("OperationError", "second"));
    engine.failNext("addTrack", RtcError("InvalidAccessError", "no"));
    auto pc = run(engine.createPeerConnection({}));
    auto offerError = [&]() -> QString {
        try {
            run(pc->createOffer());
        } catch (const RtcError &e) {
            return e.message();
        }
        return {};
    };
    QCOMPARE(offerError(), QStringLiteral("first"));
    QCOMPARE(offerError(), QStringLiteral("second"));
    // Both queued createOffer failures have been used up, so the third call succeeds and yields an
    // empty message.
    QCOMPARE(offerError(), QString());
    auto mic = run(engine.getUserMedia({{"audio", true}}));
    QVERIFY_THROWS_EXCEPTION(RtcError, pc->addTrack(mic->tracks().first(), mic));
    QVERIFY(pc->addTrack(mic->tracks().first(), mic)); // the failure was one-shot
    // The error text carries the standard name, which the room searches for.
    QCOMPARE(QString::fromUtf8(RtcError("NotAllowedError", "Permission denied").what()),
             QStringLiteral("NotAllowedError: Permission denied"));
}

void TestRtcFake::manualModeWaitsForTheTest()
{
    FakeEngine engine;
    // In manual mode each operation stays pending until the test calls resolveNext or rejectNext.
    engine.setManual(true);
    QStringList order;
    PeerConnectionPtr pc;
    auto flow = [&]() -> QCoro::Task<void> {
        pc = co_await engine.createPeerConnection({});
        order << "created";
        try {
            co_await pc->createOffer();
            order << "offered";
        } catch (const RtcError &e) {
            order << "offer failed: " + e.name();
        }
    };
    // Calling flow() runs it up to its first co_await, which leaves createPeerConnection as the
    // only pending operation.
    auto task = flow();
    QCOMPARE(order, QStringList{});
    QCOMPARE(engine.pendingOperations().size(), 1);
    QCOMPARE(engine.pendingOperations().first()->name(), QStringLiteral("createPeerConnection"));
    // Resolving resumes the coroutine before resolveNext returns, so "created" is recorded and
    // createOffer is already queued.
    QVERIFY(engine.resolveNext());
    QCOMPARE(order, QStringList{"created"});
    QCOMPARE(engine.pendingOperations().first()->name(), QStringLiteral("pc1.createOffer"));
    QVERIFY(engine.rejectNext(RtcError("OperationError", "x")));
    QCOMPARE(order, (QStringList{"created", "offer failed: OperationError"}));
    // resolveNext returns false when nothing is pending.
    QVERIFY(!engine.resolveNext());
    QVERIFY(task.isReady());
}

void TestRtcFake::eventsReachListeners()
{
    FakeEngine engine;
    auto pc = run(engine.createPeerConnection({}));
    auto fake = engine.connections().first();
    QSignalSpy candidates(pc.get(), &PeerConnection::iceCandidate);
    QSignalSpy gathering(pc.get(), &PeerConnection::iceGatheringStateChanged);
    QSignalSpy ice(pc.get(), &PeerConnection::iceConnectionStateChanged);
    QSignalSpy tracks(pc.get(), &PeerConnection::track);

    // The empty candidate on the next line stands for end-of-candidates, and it is still delivered
    // as a signal.
    fake->emitIceCandidate("candidate:1 1 UDP 5 127.0.0.21 49200 typ relay raddr 127.0.0.1 rport 9", "0", 0);
    fake->emitIceCandidate({});
    fake->setIceGatheringState(IceGatheringState::Complete);
    fake->setIceConnectionState(IceConnectionState::Disconnected);
    const TrackEvent video = fake->emitTrack("video", "screen");
    // The false argument delivers the track without any stream, as the last check below confirms.
    const TrackEvent bare = fake->emitTrack("audio", {}, false);

    QCOMPARE(candidates.size(), 2);
    QCOMPARE(candidates[0][0].value<IceCandidate>().sdpMLineIndex, 0);
    QVERIFY(candidates[1][0].value<IceCandidate>().candidate.isEmpty());
    QCOMPARE(gathering[0][0].value<IceGatheringState>(), IceGatheringState::Complete);
    QCOMPARE(ice[0][0].value<IceConnectionState>(), IceConnectionState::Disconnected);
    QCOMPARE(pc->iceConnectionState(), IceConnectionState::Disconnected);
    QCOMPARE(tracks.size(), 2);
    QCOMPARE(tracks[0][0].value<TrackEvent>().streams.first()->id(), QStringLiteral("screen"));
    QCOMPARE(video.track->kind(), QStringLiteral("video"));
    QVERIFY(video.track->isRemote());
    QList<QSize> frames;
    video.track->setFrameHandler([&](const QImage &f) { frames << f.size(); });
    // Pushing a frame on the fake track calls the handler synchronously, so frames is filled by
    // the time the next line runs.
    std::static_pointer_cast<FakeTrack>(video.track)->pushFrame(QImage(64, 36, QImage::Format_RGB32));
    QCOMPARE(frames, QList<QSize>{QSize(64, 36)});
    QVERIFY(bare.streams.isEmpty());

    StatsReport r;
    r.type = "candidate-pair";
    r.values["state"] = "succeeded";
    // getStats returns exactly the reports scripted with setStats.
    fake->setStats({r});
    QCOMPARE(run(pc->getStats()).first().value("state").toString(), QStringLiteral("succeeded"));
}

void TestRtcFake::sendersAndTracks()
{
    FakeEngine engine;
    auto pc = run(engine.createPeerConnection({}));
    auto mic = run(engine.getUserMedia({{"audio", true}}));
    auto screen = run(engine.getDisplayMedia({{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "screen:0"}}}}}}));
    auto sender = pc->addTrack(mic->tracks().first(), mic);
    // A second sender for the same track is refused.
    QVERIFY_THROWS_EXCEPTION(RtcError, pc->addTrack(mic->tracks().first(), mic)); // one sender per track

    QVERIFY(sender->parameters().encodings.isEmpty());
    RtpParameters p;
    // setParameters stores the structure, and parameters() returns it unchanged.
    p.encodings.append(RtpEncodingParameters{true, 16000, 1.0, 1, "low"});
    run(sender->setParameters(p));
    QCOMPARE(sender->parameters(), p);

    auto newMic = run(engine.getUserMedia({{"audio", true}}));
    run(sender->replaceTrack(newMic->tracks().first()));
    QCOMPARE(sender->track(), newMic->tracks().first());
    // replaceTrack refuses a video track on an audio sender with TypeError.
    QCOMPARE(errorName(sender->replaceTrack(screen->videoTracks().first())), QStringLiteral("TypeError"));

    auto videoSender = pc->addTrack(screen->videoTracks().first(), screen);
    QVERIFY(run(pc->createOffer()).sdp.contains("m=video"));
    pc->removeTrack(videoSender);
    // removeTrack flags the sender as removed but keeps it in allSenders, where the video sender
    // is second.
    QVERIFY(engine.connections().first()->allSenders().at(1)->removed());

    // Local tracks have no playback volume; remote audio does, clamped to 0..5.
    QCOMPARE(errorName(mic->tracks().first()->setVolume(0.5)), QStringLiteral("InvalidStateError"));
    auto remote = engine.connections().first()->emitTrack("audio");
    // A volume of 9 is stored as 5, the upper bound.
    run(remote.track->setVolume(9));
    QCOMPARE(remote.track->volume(), 5.0);
    mic->tracks().first()->setEnabled(false);
    QVERIFY(!mic->tracks().first()->enabled());
    mic->tracks().first()->stop();
    QVERIFY(mic->tracks().first()->ended());
}

void TestRtcFake::mediaAndDevices()
{
    FakeEngine engine;
    // The fake reports exactly these devices, and getUserMedia resolves deviceId against them to
    // find the track label.
    engine.setDevices({{"audioinput", "vmic", "Headset mic", true}, {"audiooutput", "spk", "Speakers", true}});
    QCOMPARE(run(engine.enumerateDevices()).size(), 2);

    const QVariantMap audio{{"deviceId", "vmic"}, {"echoCancellation", false}};
    auto mic = run(engine.getUserMedia({{"audio", audio}, {"video", false}}));
    QCOMPARE(mic->tracks().first()->label(), QStringLiteral("Headset mic"));
    // The engine keeps the last constraints passed in unchanged, so tests can check what the room
    // asked for.
    QCOMPARE(engine.lastUserMediaConstraints().value("audio").toMap(), audio);
    QCOMPARE(engine.microphoneStreams().size(), 1);

    QString name;
    try {
        // A deviceId that is not in the device list fails with NotFoundError.
        run(engine.getUserMedia({{"audio", QVariantMap{{"deviceId", "gone"}}}}));
    } catch (const RtcError &e) {
        name = e.name();
    }
    QCOMPARE(name, QStringLiteral("NotFoundError"));

    // A scripted failure applies to getUserMedia the same way it does to connection operations.
    engine.failNext("getUserMedia", RtcError("NotAllowedError", "Permission denied"));
    QVERIFY_THROWS_EXCEPTION(RtcError, run(engine.getUserMedia({{"audio", true}})));

    run(engine.selectAudioOutput("spk"));
    QCOMPARE(engine.selectedAudioOutput(), QStringLiteral("spk"));

    DesktopSource screen{"screen:0", "Screen 1", DesktopSource::Type::Screen, {}};
    DesktopSource window{"window:7", "Editor", DesktopSource::Type::Window, {}};
    engine.setDesktopSources({screen, window});
    // Only the window source matches the requested type.
    QCOMPARE(run(engine.desktopSources({DesktopSource::Type::Window}, {160, 90})).size(), 1);
    const QVariantMap share{{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", "window:7"}}}}}, {"audio", true}};
    auto captured = run(engine.getDisplayMedia(share));
    QCOMPARE(captured->videoTracks().size(), 1);
    QVERIFY(captured->audioTracks().isEmpty()); // no system audio unless the test grants it
    engine.setDisplayAudioAvailable(true);
    // Once display audio is made available, the same request also yields an audio track.
    QCOMPARE(run(engine.getDisplayMedia(share))->audioTracks().size(), 1);
}

QTEST_GUILESS_MAIN(TestRtcFake)
#include "tst_rtc_fake.moc"
