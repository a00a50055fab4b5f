// Screen and window sources on a real X server (Xvfb started by the test): the picker's list
// with thumbnails, and a window captured as VP8 through a local connection pair.
#include "rtc/gst/gst_engine.h"
#include "rtc_await.h"

#include <QFile>
#include <QSet>
#include <QProcess>
#include <QTest>

using namespace quavel::rtc;
using namespace quavel::rtc::gst;
using quavel::rtc::test::run;

// Starts a private Xvfb display, runs xeyes on it and builds one engine whose playback goes to a
// fakesink, and all three tests share that display, window and engine. The picker test polls
// desktopSources until the xeyes window shows up, then checks the screen entry, the window entry
// and a windows-only filter. The capture test requests that window by id through getDisplayMedia
// and sends it over a sending and a receiving connection in the same engine, handing candidates
// across by hand while it polls. Cleanup drops the engine first, then stops xeyes before the X
// server it draws on.
class TestRtcGstDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void listsScreensAndWindowsWithThumbnails();
    void capturedWindowReachesTheFarEnd();
    void unknownSourceIsRefused();

private:
    QProcess m_xvfb, m_client;
    std::unique_ptr<Engine> m_engine;
};

void TestRtcGstDesktop::initTestCase()
{
    // Zero means no display was found, which works because the search starts at 91; a number is
    // taken only when neither its socket nor its lock file exists, so a running server is never
    // reused.
    int display = 0;
    for (int n = 91; n < 120 && !display; ++n)
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            display = n;
    QVERIFY(display);
    // The 800x600 screen size is what the 120x90 screen thumbnail check relies on.
    m_xvfb.start("Xvfb", {QStringLiteral(":%1").arg(display), "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    QVERIFY2(m_xvfb.waitForStarted(5000), "Xvfb is installed by scripts/bootstrap.sh");
    // waitForStarted only shows that the process launched; the socket file appearing shows that
    // the server now accepts clients.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)), 10000);
    // xeyes inherits this environment when it starts, so DISPLAY has to be set before it.
    qputenv("DISPLAY", QStringLiteral(":%1").arg(display).toUtf8());
    m_client.start("xeyes", {"-geometry", "240x180+10+10"});
    QVERIFY(m_client.waitForStarted(5000));
    GstEngineOptions options;
    options.localAddresses = {"127.0.0.1"};
    options.playbackSinkOverride = "fakesink sync=true"; // no sound server here
    m_engine = createGstEngine(options);
}

void TestRtcGstDesktop::cleanupTestCase()
{
    m_engine.reset();
    // Each process gets 3 s to exit after terminate, then is killed and waited on for up to 2 s
    // more.
    for (QProcess *p : {&m_client, &m_xvfb}) {
        p->terminate();
        if (!p->waitForFinished(3000))
            p->kill();
        p->waitForFinished(2000);
    }
}

void TestRtcGstDesktop::listsScreensAndWindowsWithThumbnails()
{
    QList<DesktopSource> sources;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            sources = run(m_engine->desktopSources({}, QSize(160, 90)));
            // xeyes may not be mapped yet on the first call, so the listing is repeated until its
            // window appears.
            return std::any_of(sources.begin(), sources.end(), [](const DesktopSource &s) { return s.name == "xeyes"; });
        }(),
        10000);
    const auto screen = std::find_if(sources.begin(), sources.end(), [](const DesktopSource &s) { return s.id == "screen:0"; });
    QVERIFY(screen != sources.end());
    QCOMPARE(screen->type, DesktopSource::Type::Screen);
    QCOMPARE(screen->thumbnail.size(), QSize(120, 90)); // 800x600 kept in proportion
    const auto window = std::find_if(sources.begin(), sources.end(), [](const DesktopSource &s) { return s.name == "xeyes"; });
    QCOMPARE(window->type, DesktopSource::Type::Window);
    QVERIFY(window->id.startsWith("window:0x"));
    QVERIFY(!window->thumbnail.isNull());
    // The window thumbnail fits inside the requested 160x90 box rather than matching it exactly.
    QVERIFY(window->thumbnail.width() <= 160 && window->thumbnail.height() <= 90);

    // An empty type list at 661 returns screens and windows; naming Window here must leave every
    // screen out.
    const auto windowsOnly = run(m_engine->desktopSources({DesktopSource::Type::Window}, QSize(64, 64)));
    QVERIFY(std::none_of(windowsOnly.begin(), windowsOnly.end(), [](const DesktopSource &s) { return s.type == DesktopSource::Type::Screen; }));
}

void TestRtcGstDesktop::capturedWindowReachesTheFarEnd()
{
    const auto sources = run(m_engine->desktopSources({DesktopSource::Type::Window}, QSize(32, 32)));
    const auto window = std::find_if(sources.begin(), sources.end(), [](const DesktopSource &s) { return s.name == "xeyes"; });
    QVERIFY(window != sources.end());
    auto screen = run(m_engine->getDisplayMedia(
        {{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", window->id}}},
                               {"mandatory", QVariantMap{{"frameRate", 10}, {"maxWidth", 320}, {"maxHeight", 240}}}}},
         {"audio", false}}));
    QCOMPARE(screen->videoTracks().size(), 1);

    // A default Configuration has no ICE servers, so both sides use host candidates on 127.0.0.1.
    auto sending = run(m_engine->createPeerConnection({}));
    auto receiving = run(m_engine->createPeerConnection({}));
    QList<IceCandidate> toReceiving, toSending;
    QList<TrackEvent> tracks;
    connect(sending.get(), &PeerConnection::iceCandidate, this, [&](const IceCandidate &c) { if (!c.candidate.isEmpty()) toReceiving << c; });
    connect(receiving.get(), &PeerConnection::iceCandidate, this, [&](const IceCandidate &c) { if (!c.candidate.isEmpty()) toSending << c; });
    connect(receiving.get(), &PeerConnection::track, this, [&](const TrackEvent &e) { tracks << e; });
    sending->addTrack(screen->videoTracks().first(), screen);
    const auto offer = run(sending->createOffer());
    QVERIFY(offer.sdp.contains("VP8/90000"));
    run(sending->setLocalDescription(offer));
    run(receiving->setRemoteDescription(offer));
    const auto answer = run(receiving->createAnswer());
    run(receiving->setLocalDescription(answer));
    run(sending->setRemoteDescription(answer));
    // Each poll moves the queued candidates across; std::exchange empties the queue, so each
    // candidate is added once.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const auto &c : std::exchange(toReceiving, {}))
                run(receiving->addIceCandidate(c));
            for (const auto &c : std::exchange(toSending, {}))
                run(sending->addIceCandidate(c));
            return !tracks.isEmpty();
        }(),
        20000);
    QCOMPARE(tracks.first().track->kind(), QStringLiteral("video"));
    // The view gets decoded frames at the requested size (the window letterboxed into it).
    QList<QImage> frames;
    tracks.first().track->setFrameHandler([&](const QImage &f) { frames << f; });
    QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= 5, 20000);
    // 320x240 comes from the maxWidth and maxHeight requested at 686.
    QCOMPARE(frames.last().size(), QSize(320, 240));
    // Not a blank frame: xeyes draws black outlines on white.
    QSet<QRgb> colours;
    // Stepping by 8 samples 40 by 30, or 1200 pixels.
    for (int y = 0; y < 240; y += 8)
        for (int x = 0; x < 320; x += 8)
            colours.insert(frames.last().pixel(x, y));
    QVERIFY2(colours.size() > 1, "uniform frame");
    // The handler appends to a local list by reference, so it is cleared before that list goes out
    // of scope.
    tracks.first().track->setFrameHandler({});
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const auto &r : run(receiving->getStats()))
                if (r.type == "inbound-rtp" && r.value("kind") == "video" && r.value("packetsReceived").toLongLong() > 20)
                    return true;
            return false;
        }(),
        20000);
    run(sending->close());
    run(receiving->close());
    screen->videoTracks().first()->stop();
}

void TestRtcGstDesktop::unknownSourceIsRefused()
{
    // An unknown prefix, a window id that is not hex and an empty id must each fail; if no
    // exception is thrown, name stays empty and the comparison fails.
    for (const char *id : {"printer:1", "window:zz", ""}) {
        QString name;
        try {
            run(m_engine->getDisplayMedia({{"video", QVariantMap{{"deviceId", QVariantMap{{"exact", id}}}}}}));
        } catch (const RtcError &e) {
            name = e.name();
        }
        QCOMPARE(name, QStringLiteral("NotFoundError"));
    }
}

QTEST_GUILESS_MAIN(TestRtcGstDesktop)
#include "tst_rtc_gst_desktop.moc"
