// End to end, all real: the reference service, coturn and three quavel-bot members in one
// room on loopback. Everything is started here and stopped at the end.
#include "live_stack.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>

class TstRoomE2e : public QObject
{
    Q_OBJECT

    // Our own loopback address, so the fixed relay ports never meet another relay.
    std::unique_ptr<LiveStack> m_stack;

private slots:
    void initTestCase()
    {
        m_stack = std::make_unique<LiveStack>(QStringLiteral("127.0.0.31"));
        const QString error = m_stack->start();
        if (error.contains(QLatin1String("not installed")))
            QSKIP(qPrintable(error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanupTestCase() { m_stack.reset(); }

    void threeMembersTalkChatAndAreModerated()
    {
        const QString ownerToken = m_stack->login("alice");
        QVERIFY(!ownerToken.isEmpty());
        QVERIFY(!m_stack->login("bob").isEmpty());
        QVERIFY(!m_stack->login("carol").isEmpty());
        const QJsonObject group = m_stack->rest("POST", "/api/groups", {{"name", "e2e room"}, {"is_public", true}}, ownerToken);
        const int groupId = group.value("id").toInt();
        QVERIFY2(groupId > 0, QJsonDocument(group).toJson().constData());
        const QString id = QString::number(groupId);

        // alice (owner) arrives first with the top tier and automatic quality, so carol's
        // arrival lowers her bitrate; later she chats, room-mutes bob, kicks bob, bans carol.
        auto alice = m_stack->bot("alice", {"--group", id, "--tone", "440", "--record", m_stack->filePath("alice.wav"), "--tier",
                                   "max", "--seconds", "60", "--chat", "hello from alice", "--after", "20",
                                   "--moderate", "mod-mute:bob@30", "--moderate", "mod-kick:bob@45",
                                   "--moderate", "mod-ban:carol@50"},
                         "alice");
        QTest::qWait(3000);
        auto bob = m_stack->bot("bob", {"--group", id, "--tone", "660", "--record", m_stack->filePath("bob.wav"), "--seconds", "90"},
                       "bob");
        QTest::qWait(5000);
        auto carol = m_stack->bot("carol", {"--group", id, "--tone", "880", "--record", m_stack->filePath("carol.wav"), "--seconds",
                                   "90"},
                         "carol");

        for (QProcess *p : {alice.get(), bob.get(), carol.get()})
            QVERIFY(p->waitForFinished(150000));
        const auto aliceOut = m_stack->botLines("alice"), bobOut = m_stack->botLines("bob"), carolOut = m_stack->botLines("carol");
        const QString logs = m_stack->botLog("alice") + m_stack->botLog("bob") + m_stack->botLog("carol");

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
            const double strength = LiveStack::toneStrength(m_stack->filePath(h.who + ".wav"), h.from, h.to, h.hz);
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
