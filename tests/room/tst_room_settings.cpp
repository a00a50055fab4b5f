// The settings services of a room visit, the diagnostic log and the cue throttle.
#include "audio_devices.h"
#include "await.h"
#include "debug_log.h"
#include "peer_volume.h"
#include "preferences.h"
#include "rtc/fake/fake_engine.h"
#include "screen_share.h"
#include "sound_fx.h"
#include "voice_quality.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using quavel::rtc::MediaDeviceInfo;
using quavel::rtc::fake::FakeEngine;

// Qt Test fixture for the room settings services. Each test builds its own Preferences through
// freshPrefs, so stored values never carry from one test to the next, while DebugLog and SoundFx
// are process-wide and are reset or restored inside the tests that use them.
class TstRoomSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Only ever grows, so every call to freshPrefs names a new file: the first is prefs-1.ini, the
    // second prefs-2.ini, all inside m_dir.
    int m_counter = 0;
    std::unique_ptr<Preferences> freshPrefs()
    {
        // The caller owns the returned Preferences; its file stays on disk until m_dir is
        // destroyed with the fixture, which lets a test reopen it by fileName.
        return std::make_unique<Preferences>(m_dir.filePath(QStringLiteral("prefs-%1.ini").arg(++m_counter)));
    }

private slots:
    // Each row pairs room sizes with the kbps expected at the same index. With max and automatic
    // quality, one or two members keep 40, the third brings 32, then it drops by 4 per member down
    // to 12 from eight members on.
    void effectiveBitrate_data()
    {
        QTest::addColumn<QString>("tier");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("max auto") << "max" << true << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}
                                  << QList<int>{40, 40, 32, 28, 24, 20, 16, 12, 12};
        // The saver tier already sits at 10, so automatic quality leaves it there at every size.
        QTest::newRow("saver auto") << "saver" << true << QList<int>{2, 5, 9} << QList<int>{10, 10, 10};
        // Manual mode ignores the room size: high stays at 32 even with twenty members.
        QTest::newRow("high manual") << "high" << false << QList<int>{2, 6, 20} << QList<int>{32, 32, 32};
        // An unknown tier behaves as balanced: 24 up to five members, 20 at six.
        QTest::newRow("unknown tier is balanced") << "ultra" << true << QList<int>{2, 5, 6} << QList<int>{24, 24, 20};
    }
    void effectiveBitrate()
    {
        QFETCH(QString, tier);
        QFETCH(bool, automatic);
        QFETCH(QList<int>, sizes);
        QFETCH(QList<int>, expected);
        auto prefs = freshPrefs();
        VoiceQualitySettings q(*prefs);
        q.setTier(tier);
        q.setAuto(automatic);
        // Compares index by index, so every row must list as many expected values as sizes.
        for (int i = 0; i < sizes.size(); ++i)
            QCOMPARE(q.effectiveBitrate(sizes[i]), expected[i]);
    }

    void qualityStoredAndEnforced()
    {
        auto prefs = freshPrefs();
        VoiceQualitySettings q(*prefs);
        q.load();
        QCOMPARE(q.tierId(), QStringLiteral("balanced"));
        // An empty file loads defaults: balanced tier, automatic quality, cues on, gain control
        // and message cue off.
        QVERIFY(q.isAuto() && q.sfxEnabled() && !q.autoGainControl() && !q.messageSfx());
        q.setTier(QStringLiteral("max"));
        q.setMessageSfx(true);
        // Written to disk here so that a second Preferences opened on the same file reads the new
        // values back.
        prefs->sync();

        Preferences again(prefs->fileName());
        VoiceQualitySettings loaded(again);
        loaded.load();
        QCOMPARE(loaded.tierId(), QStringLiteral("max"));
        QVERIFY(loaded.messageSfx());
        // Max is dropped back to balanced by enforceFreeTier.
        loaded.enforceFreeTier();
        QCOMPARE(loaded.tierId(), QStringLiteral("balanced"));

        // An unknown stored tier is left alone: it already behaves as balanced.
        loaded.setTier(QStringLiteral("legacy"));
        loaded.enforceFreeTier();
        QCOMPARE(loaded.tierId(), QStringLiteral("legacy"));
        // The unknown tier reports 24 kbps, matching the balanced figures in the effectiveBitrate
        // rows.
        QCOMPARE(loaded.tier().kbps, 24);
    }

    void figures()
    {
        // Alone in the room nothing is uploaded; with four members a 24 kbps tier gives 108.
        QCOMPARE(myUploadKbps(24, 1), 0.0);
        QCOMPARE(myUploadKbps(24, 4), 108.0);
        // The text strings below are compared character for character, Persian wording included,
        // so any change to that wording must be mirrored here.
        QCOMPARE(fmtKbps(23.5), QStringLiteral("24 Kbps"));
        QCOMPARE(fmtMbPerHour(24), QStringLiteral("11 MB/ساعت"));
        QCOMPARE(fmtMbPerHour(2400), QStringLiteral("1.03 GB/ساعت"));
        QCOMPARE(autoChangeReason(3, 32), QStringLiteral("روم به 3 نفر رسید — کیفیت روی 32 کیلوبیت تنظیم شد تا لگ نگیره."));
        QCOMPARE(voiceQualityTiers().size(), 5);
    }

    void peerVolumeSnapping()
    {
        auto prefs = freshPrefs();
        PeerVolumeSettings v(*prefs);
        // 0.97 is close enough to normal to snap to 1.0, and a volume at normal is not stored at
        // all, which is why the stored object stays empty.
        v.setVolume(QStringLiteral("a"), 0.97);
        QCOMPARE(v.volumeFor(QStringLiteral("a")), 1.0);
        QVERIFY(!v.anyCustomised());
        QCOMPARE(prefs->text(QStringLiteral("peer_volumes")).value_or(QString()), QStringLiteral("{}"));
        v.setVolume(QStringLiteral("b"), 1.04);
        QCOMPARE(v.volumeFor(QStringLiteral("b")), 1.04);
        // 7 is clamped to the 5.0 ceiling, which counts as boosted.
        v.setVolume(QStringLiteral("c"), 7);
        QCOMPARE(v.volumeFor(QStringLiteral("c")), 5.0);
        QVERIFY(v.isBoosted(QStringLiteral("c")));
        QCOMPARE(v.percentFor(QStringLiteral("b")), 104);
        QCOMPARE(PeerVolumeSettings::labelFor(1.5), QStringLiteral("150%"));

        // Mute and un-mute restore the earlier volume; a slider-zero restores normal.
        v.setVolume(QStringLiteral("d"), 1.5);
        // Muting remembers the volume before it, so the second toggle brings back 1.5.
        v.toggleMute(QStringLiteral("d"));
        QVERIFY(v.isMuted(QStringLiteral("d")));
        v.toggleMute(QStringLiteral("d"));
        QCOMPARE(v.volumeFor(QStringLiteral("d")), 1.5);
        // A slider at zero has no earlier volume to restore, so un-muting gives normal 1.0.
        v.setVolume(QStringLiteral("e"), 0);
        v.toggleMute(QStringLiteral("e"));
        QCOMPARE(v.volumeFor(QStringLiteral("e")), 1.0);

        const auto stored = QJsonDocument::fromJson(prefs->text(QStringLiteral("peer_volumes"))->toUtf8()).object();
        // Only b, c and d are kept: a and e ended at normal and are left out of the stored object.
        QCOMPARE(stored.keys(), (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
        v.resetAll();
        QVERIFY(!v.anyCustomised());
    }

    void peerVolumeLoad_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QVariantMap>("expected");
        // 2.5 lies within range and is kept; 9 is out of range and reads back as the default 1.0.
        QTest::newRow("out of range dropped") << R"({"a":2.5,"b":9})" << QVariantMap{{"a", 2.5}, {"b", 1.0}};
        QTest::newRow("not an object") << R"([1,2])" << QVariantMap{{"a", 1.0}};
        QTest::newRow("garbage") << "{{" << QVariantMap{{"a", 1.0}};
        // Loading stops at the text value, so c stays at 1.0 even though 3 would be valid.
        QTest::newRow("text value ends loading") << R"({"a":2,"b":"x","c":3})" << QVariantMap{{"a", 2.0}, {"c", 1.0}};
    }
    void peerVolumeLoad()
    {
        QFETCH(QString, stored);
        QFETCH(QVariantMap, expected);
        auto prefs = freshPrefs();
        prefs->setText(QStringLiteral("peer_volumes"), stored);
        PeerVolumeSettings v(*prefs);
        QSignalSpy spy(&v, &PeerVolumeSettings::changed);
        v.load();
        // Exactly one changed signal per load, whether the stored text was valid, partly valid or
        // unparsable.
        QCOMPARE(spy.count(), 1);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(v.volumeFor(it.key()), it.value().toDouble());
    }

    void screenShareFigures_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("kbps");
        // The figure rises with height and frame rate, from 200 kbps at 480 lines and 5 fps up to
        // 4000 at 1080 lines and 30 fps.
        QTest::newRow("480@5") << 480 << 5 << 200;
        QTest::newRow("480@30") << 480 << 30 << 861;
        QTest::newRow("720@15") << 720 << 15 << 968;
        QTest::newRow("720@30") << 720 << 30 << 1935;
        QTest::newRow("1080@20") << 1080 << 20 << 2903;
        QTest::newRow("1080@30") << 1080 << 30 << 4000;
    }
    void screenShareFigures()
    {
        QFETCH(int, height);
        QFETCH(int, fps);
        QFETCH(int, kbps);
        auto prefs = freshPrefs();
        ScreenShareSettings s(*prefs);
        s.setHeight(height);
        s.setFps(fps);
        QCOMPARE(s.bitrateKbps(), kbps);
    }

    void screenShareStoredValues()
    {
        auto prefs = freshPrefs();
        // A stored rate of 25 fps loads as 15, and a width of 1440 loads as a maximum height of
        // 720.
        prefs->setInteger(QStringLiteral("ss_fps"), 25);
        prefs->setInteger(QStringLiteral("ss_width"), 1440);
        ScreenShareSettings s(*prefs);
        s.load();
        QCOMPARE(s.frameRate(), 15);
        QCOMPARE(s.maxHeight(), 720);
        // With five members the upload is 4.4528 Mbps and counts as risky; alone it is zero.
        QVERIFY(qAbs(s.uploadMbps(5) - 4.4528) < 1e-9);
        QVERIFY(s.isUploadRisky(5));
        QCOMPARE(s.uploadMbps(1), 0.0);
        const QVariantMap c = s.mediaConstraintsFor(QStringLiteral("screen:0"));
        QCOMPARE(c.value("video").toMap().value("deviceId").toMap().value("exact").toString(), QStringLiteral("screen:0"));
        // A maximum height of 720 puts a 1280 maxWidth into the legacy mandatory block, next to
        // the exact device id.
        QCOMPARE(c.value("video").toMap().value("mandatory").toMap().value("maxWidth").toInt(), 1280);

        s.setSystemAudio(true);
        QSignalSpy spy(&s, &ScreenShareSettings::changed);
        // The second call changes nothing, so it emits no signal; the first also writes false to
        // ss_system_audio.
        s.markSystemAudioUnsupported();
        s.markSystemAudioUnsupported();
        QCOMPARE(spy.count(), 1);
        QVERIFY(!s.systemAudio() && !s.systemAudioSupported());
        QCOMPARE(prefs->boolean(QStringLiteral("ss_system_audio")), std::optional<bool>(false));
    }

    void bluetoothLabels_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("bluetooth");
        QTest::newRow("airpods") << "AirPods Pro" << true;
        QTest::newRow("jabra") << "Jabra Wireless" << true;
        QTest::newRow("realtek") << "Realtek Audio" << false;
        // BT counts only as a separate word followed by a blank; BTX does not.
        QTest::newRow("bt headset") << "BT Headset" << true;
        QTest::newRow("bt without blank") << "BTX Mic" << false;
    }
    void bluetoothLabels()
    {
        QFETCH(QString, label);
        QFETCH(bool, bluetooth);
        QCOMPARE((AudioDeviceInfo{QStringLiteral("x"), label}.looksBluetooth()), bluetooth);
    }

    void devicesListedAndConstraints()
    {
        auto prefs = freshPrefs();
        // The stored input id names a device the engine will not list.
        prefs->setText(QStringLiteral("audio_input_id"), QStringLiteral("gone"));
        prefs->setText(QStringLiteral("audio_output_id"), QStringLiteral("out1"));
        FakeEngine engine;
        engine.setDevices({{"audioinput", "abc", "", false},
                           {"audioinput", "bt", "Galaxy Buds", false},
                           {"audiooutput", "out1", "", false}});
        AudioDeviceSettings d(*prefs);
        d.setEngine(&engine);
        await(d.load());
        QCOMPARE(d.inputs().size(), 2);
        // Devices with an empty label get a generated label built from their id.
        QCOMPARE(d.inputs()[0].label, QStringLiteral("میکروفون abc"));
        QCOMPARE(d.outputs()[0].label, QStringLiteral("خروجی out1"));
        // A vanished device falls back for this run only.
        QVERIFY(!d.inputId());
        QCOMPARE(prefs->text(QStringLiteral("audio_input_id")), std::optional<QString>(QStringLiteral("gone")));
        QCOMPARE(d.outputId(), std::optional<QString>(QStringLiteral("out1")));
        QVERIFY(d.anyBluetooth());
        QVERIFY(d.speakerphone());

        // With no input selected, deviceId is left out; six optional entries follow, starting with
        // the highpass filter.
        QVariantMap c = d.audioConstraints(false, true, true, true, true);
        QVERIFY(!c.contains("deviceId"));
        QVariantList optional = c.value("optional").toList();
        QCOMPARE(optional.size(), 6);
        QCOMPARE(optional.first().toMap().firstKey(), QStringLiteral("googHighpassFilter"));

        d.setInput(QStringLiteral("bt"));
        QVERIFY(d.bluetoothInputSelected());
        c = d.audioConstraints(true, false, false, false, false);
        QCOMPARE(c.value("deviceId").toString(), QStringLiteral("bt"));
        optional = c.value("optional").toList();
        // Selecting an input adds a seventh optional entry carrying its sourceId.
        QCOMPARE(optional.size(), 7);
        QCOMPARE(optional.last().toMap().value("sourceId").toString(), QStringLiteral("bt"));
        QCOMPARE(c.value("autoGainControl").toBool(), true);

        d.setInput(std::nullopt);
        // Clearing the input removes the key instead of storing an empty value.
        QVERIFY(!prefs->contains(QStringLiteral("audio_input_id")));

        d.setOutput(QStringLiteral("out1"));
        // QTRY is used because the chosen output reaches the engine later, not before setOutput
        // returns.
        QTRY_COMPARE(engine.selectedAudioOutput(), QStringLiteral("out1"));

        // A failed enumeration empties both lists but keeps the saved output id.
        engine.failNext(QStringLiteral("enumerateDevices"), quavel::rtc::RtcError("NotAllowedError", "no"));
        await(d.refresh());
        QVERIFY(d.inputs().isEmpty() && d.outputs().isEmpty());
        QCOMPARE(d.outputId(), std::optional<QString>(QStringLiteral("out1")));
    }

    void debugLogRing()
    {
        DebugLog::clear();
        QCOMPARE(DebugLog::asText(), QString());
        for (int i = 1; i <= 401; ++i)
            DebugLog::add(QStringLiteral("line %1").arg(i), QStringLiteral("sig"));
        const QStringList lines = DebugLog::lines();
        QCOMPARE(lines.size(), 400);
        QVERIFY(lines.first().endsWith(QStringLiteral("[sig] line 2")));
        QVERIFY(lines.last().endsWith(QStringLiteral("[sig] line 401")));
        DebugLog::add(QStringLiteral("untagged"));
        // An untagged line gets the ice tag after a millisecond timestamp.
        static const QRegularExpression format(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[ice\\] untagged$"));
        QVERIFY2(format.match(DebugLog::lines().last()).hasMatch(), qPrintable(DebugLog::lines().last()));
        // asText joins lines with newlines and no trailing one: 400 lines give 399.
        QVERIFY(!DebugLog::asText().endsWith(QLatin1Char('\n')));
        QCOMPARE(DebugLog::asText().count(QLatin1Char('\n')), 399);
        QSignalSpy spy(DebugLog::instance(), &DebugLog::linesChanged);
        DebugLog::clear();
        // Clearing emits linesChanged once.
        QCOMPARE(spy.count(), 1);
        QVERIFY(DebugLog::lines().isEmpty());
    }

    void joinCueThrottle_data()
    {
        QTest::addColumn<qint64>("gap");
        QTest::addColumn<int>("cues");
        QTest::newRow("3 s apart") << qint64(3000) << 1;
        // A second join less than 5000 ms after the first plays no cue; at exactly 5000 ms it
        // plays again.
        QTest::newRow("just under 5 s") << qint64(4999) << 1;
        QTest::newRow("5 s apart") << qint64(5000) << 2;
        QTest::newRow("6 s apart") << qint64(6000) << 2;
    }
    void joinCueThrottle()
    {
        QFETCH(qint64, gap);
        QFETCH(int, cues);
        qint64 clock = 100000;
        QStringList played;
        // Injected clock and player make the throttle deterministic and are reset to nullptr
        // afterwards, so later tests get the defaults back.
        SoundFx::setClock([&] { return clock; });
        SoundFx::setPlayer([&](const QString &asset) {
            played.append(asset);
            return true;
        });
        // Clears throttle state left over from earlier rows.
        SoundFx::resetJoinThrottle();
        SoundFx::userJoined();
        clock += gap;
        SoundFx::userJoined();
        QCOMPARE(played.size(), cues);
        QCOMPARE(played.first(), QStringLiteral("sfx/user_joined.wav"));
        SoundFx::setClock(nullptr);
        SoundFx::setPlayer(nullptr);
    }

    void cueAssetsShipped()
    {
        for (const char *name : {"mic_on", "mic_off", "message", "user_joined", "quality_up", "quality_down"}) {
            QFile file(QStringLiteral(":/sfx/%1.wav").arg(QLatin1String(name)));
            QVERIFY2(file.open(QIODevice::ReadOnly), name);
            const QByteArray head = file.read(12);
            // The first 12 bytes of a WAV file are the RIFF header, with WAVE at offset 8.
            QVERIFY(head.startsWith("RIFF") && head.endsWith("WAVE"));
        }
    }
};

QTEST_GUILESS_MAIN(TstRoomSettings)
#include "tst_room_settings.moc"
