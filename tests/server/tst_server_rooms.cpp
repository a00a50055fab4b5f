// Room signalling over WSS with several members against a real service: membership,
// forwarding, chat, moderation, screen sharing, replaced sessions and the quota meter.
#include "service_fixture.h"

#include <QSslSocket>
#include <QTest>

// Qt Test runs the private slots in declaration order against one service started in initTestCase.
// The slots share its accounts, tokens and public room, so a slot may rely on state an earlier one
// left. restartKeepsRoomData expects bob still a moderator and carol still muted from
// moderationRanks, and screenShare uses the "dave2" token as sessionReplaced leaves it.
class RoomsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    // The running server; stopped and started again in restartKeepsRoomData and destroyed in
    // cleanupTestCase.
    std::unique_ptr<Service> m_service;
    // REST client bound to the port the service had when it was made, so it is rebuilt after a
    // restart.
    std::unique_ptr<Api> m_api;
    // Tokens keyed by user name, plus extra keys for further sessions of dave; join() and the
    // Member constructors look tokens up by these keys, not by account name.
    QHash<QString, QString> m_tokens;
    qint64 m_group = 0;  // public group owned by alice

    // Opens a room socket with the token stored under user, into group or, when group is 0, into
    // the shared public room. A socket that does not open only logs a warning, and the Member is
    // still returned. An unknown key yields an empty token.
    std::unique_ptr<Member> join(const QString &user, qint64 group = 0)
    {
        auto m = std::make_unique<Member>(m_service->port(), group ? group : m_group, m_tokens.value(user));
        if (!m->waitOpen())
            qWarning() << user << "could not open the room socket";
        return m;
    }
    // Sets or ends a subscription of the given length through the admin endpoint as root;
    // subscriptionEndsDuringVisit passes 0 days to end one mid-visit. A failed QCOMPARE here
    // returns from this helper only, and the calling slot carries on.
    void grantDays(const QString &user, int days)
    {
        QCOMPARE(m_api->post("/api/admin/subscription", {{"username", user}, {"days", days}, {"note", QJsonValue()}},
                             m_tokens["root"]).status, 200);
    }
    // Turns a JSON array of strings into a QStringList. A value that is not an array gives an
    // empty list, so a comparison with QStringList() also passes when the field is missing.
    // Entries that are not strings become empty strings.
    static QStringList names(const QJsonValue &v)
    {
        QStringList out;
        for (const QJsonValue &n : v.toArray())
            out << n.toString();
        return out;
    }

private slots:
    // One service serves the whole run, with a certificate from a test CA in the temporary
    // directory, an admin account, five registered users and a public group owned by alice.
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QVERIFY(setUpTestCa(m_tmp.filePath("certs")));
        m_service = std::make_unique<Service>(m_tmp.filePath("data"), m_tmp.filePath("certs"));
        // These room settings are asserted later: a screenshare cap of 3 in room-info and
        // screenshare-denied, and a grace of 1 second in quotaMeter's quota-exhausted frame.
        QVERIFY(m_service->start("[rooms]\nscreenshare_cap=3\n[quota]\ngrace_seconds=1\n"));
        const QString rootPassword = m_service->createAdmin("root");
        m_api = std::make_unique<Api>(m_service->port());
        m_tokens["root"] = m_api->login("root", rootPassword);
        for (const char *u : {"alice", "bob", "carol", "dave", "quinn"})
            m_tokens[u] = m_api->registerAndLogin(u);
        const Reply g = m_api->post("/api/groups", {{"name", "Room"}, {"is_public", true}}, m_tokens["alice"]);
        QCOMPARE(g.status, 201);
        m_group = qint64(g.obj().value("id").toDouble());
    }

    // Stops the service while the temporary directory with its data and certificates still exists.
    void cleanupTestCase() { m_service.reset(); }

    void refusedConnections()
    {
        // An unknown token ends the socket with close code 1008, the WebSocket policy-violation
        // code.
        Member badToken(m_service->port(), m_group, "forged");
        QVERIFY(badToken.waitClosed());
        QCOMPARE(badToken.closeCode(), 1008);

        // A group id the test never created ends the socket with 4004.
        Member noGroup(m_service->port(), 987654, m_tokens["bob"]);
        QVERIFY(noGroup.waitClosed());
        QCOMPARE(noGroup.closeCode(), 4004);

        // dave owns this private group and bob is not in it, so bob's socket ends with 4003.
        const Reply priv = m_api->post("/api/groups", {{"name", "Closed"}, {"is_public", false}}, m_tokens["dave"]);
        const qint64 closed = qint64(priv.obj().value("id").toDouble());
        Member outsider(m_service->port(), closed, m_tokens["bob"]);
        QVERIFY(outsider.waitClosed());
        QCOMPARE(outsider.closeCode(), 4003);
        // An administrator enters any group.
        auto root = join("root", closed);
        // root is given the admin role even in dave's private group.
        QCOMPARE(root->next("room-info").value("my_role").toString(), QString("admin"));
    }

    void membershipForwardingAndChat()
    {
        auto alice = join("alice");
        // room-info lists the others present, not the receiver, so alice, alone in the room, sees
        // an empty list.
        const QJsonObject first = alice->next("room-info");
        QCOMPARE(names(first.value("members")), QStringList());
        QCOMPARE(first.value("owner").toString(), QString("alice"));
        QCOMPARE(first.value("my_role").toString(), QString("owner"));
        // alice has no subscription yet; screenShare grants her one before it expects true.
        QCOMPARE(first.value("can_screenshare"), QJsonValue(false));
        QCOMPARE(first.value("screenshare_cap").toInt(), 3);
        // isNull is false for a missing key, so the field must be present as JSON null; the same
        // holds for avatar, bob's bubble style and reply_to below.
        QVERIFY(first.value("screenshare_sharer").isNull());
        const QJsonObject quota = alice->next("quota");
        // 3600 seconds is the free allowance at this point; quotaMeter lowers it to 2 and then
        // sets it back to 3600.
        QCOMPARE(quota.value("remaining_seconds").toInt(), 3600);

        auto bob = join("bob");
        // Each member already present hears of the newcomer; bob has set no avatar.
        const QJsonObject joined = alice->next("peer-joined");
        QCOMPARE(joined.value("username").toString(), QString("bob"));
        QVERIFY(joined.value("avatar").isNull());
        QCOMPARE(joined.value("animated_avatar"), QJsonValue(false));
        auto carol = join("carol");
        const QJsonObject info = carol->next("room-info");
        // carol's list holds the two who joined before her.
        QCOMPARE(names(info.value("members")), QStringList({"alice", "bob"}));
        QCOMPARE(info.value("my_role").toString(), QString("member"));
        QVERIFY(info.value("avatars").toObject().contains("bob"));
        QVERIFY(info.value("bubble_styles").toObject().value("bob").isNull());
        QCOMPARE(bob->next("peer-joined").value("username").toString(), QString("carol"));
        // dave is in no room. The count covers the three open sockets of this room, and first()
        // finds Room because dave's group is private.
        QCOMPARE(m_api->get("/api/groups/public", m_tokens["dave"]).arr().first().toObject().value("online_count").toInt(), 3);

        // "from" is the authenticated sender, whatever the frame claims.
        bob->send({{"type", "offer"}, {"target", "alice"}, {"from", "carol"}, {"sdp", "v=0 bob"}, {"renegotiate", true}});
        // The offer reaches only its target, with "from" set to bob despite the frame's claim and
        // the "target" field removed.
        const QJsonObject offer = alice->next("offer");
        QCOMPARE(offer.value("from").toString(), QString("bob"));
        QCOMPARE(offer.value("sdp").toString(), QString("v=0 bob"));
        QVERIFY(!offer.contains("target"));
        // The candidate object is forwarded unchanged, and only to carol.
        const QJsonObject cand {{"candidate", "candidate:1 1 udp 1 10.0.0.1 3478 typ relay"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
        alice->send({{"type", "ice-candidate"}, {"target", "carol"}, {"candidate", cand}});
        QCOMPARE(carol->next("ice-candidate").value("candidate").toObject(), cand);
        QVERIFY(bob->none("ice-candidate"));
        // A target not in the room gets the frame delivered to nobody: neither alice nor bob
        // receives it within 100 ms.
        carol->send({{"type", "answer"}, {"target", "nobody-here"}, {"sdp", "x"}});
        QVERIFY(alice->none("answer", 100) && bob->none("answer", 100));

        // Chat is trimmed, persisted and echoed to everyone, sender included.
        alice->send({{"type", "chat"}, {"content", "  salam  "}});
        // The sender's own echo carries the trimmed text and the fields the server sets.
        const QJsonObject line = alice->next("chat");
        QCOMPARE(line.value("content").toString(), QString("salam"));
        QCOMPARE(line.value("username").toString(), QString("alice"));
        // Only rules out a missing, zero or small timestamp.
        QVERIFY(line.value("created_at").toDouble() > 1.7e9);
        QVERIFY(line.value("reply_to").isNull());
        // All three copies carry the same stored id.
        QCOMPARE(bob->next("chat").value("id"), line.value("id"));
        QCOMPARE(carol->next("chat").value("id"), line.value("id"));
        // Content that is blank after trimming is neither echoed nor stored, which is why the
        // history below holds two lines.
        bob->send({{"type", "chat"}, {"content", "   "}});
        QVERIFY(bob->none("chat"));
        // The server fills in the quoted author and text from the stored line named by reply_to.
        bob->send({{"type", "chat"}, {"content", "reply"}, {"reply_to", line.value("id")}});
        const QJsonObject reply = carol->next("chat");
        QCOMPARE(reply.value("reply_to"), line.value("id"));
        QCOMPARE(reply.value("reply_username").toString(), QString("alice"));
        QCOMPARE(reply.value("reply_content").toString(), QString("salam"));

        // Read over REST by dave, who is not in the room; salam and the reply make 2.
        const Reply history = m_api->get(QString("/api/groups/%1/messages").arg(m_group), m_tokens["dave"]);
        QCOMPARE(history.arr().size(), 2);
        QCOMPARE(history.arr()[0].toObject().value("content").toString(), QString("salam"));
        QCOMPARE(history.arr()[1].toObject().value("reply_username").toString(), QString("alice"));

        // A member cannot delete the owner's line; the owner can delete a member's. The
        // quoting reply keeps its author but loses the quoted text.
        bob->send({{"type", "delete-message"}, {"message_id", line.value("id")}});
        // The refusal goes back to bob alone, and the line stays.
        QCOMPARE(bob->next("mod-denied").value("reason").toString(), QString("insufficient_rank"));
        QVERIFY(alice->none("message-deleted"));
        // The deletion of carol's own line is announced to every member, its author included.
        carol->send({{"type", "chat"}, {"content", "mine"}});
        const QJsonObject own = carol->next("chat");
        carol->send({{"type", "delete-message"}, {"message_id", own.value("id")}});
        QCOMPARE(alice->next("message-deleted").value("id"), own.value("id"));
        QCOMPARE(carol->next("message-deleted").value("id"), own.value("id"));
        // The quoted line is removed, while bob's reply to it stays.
        alice->send({{"type", "delete-message"}, {"message_id", line.value("id")}});
        QCOMPARE(carol->next("message-deleted").value("id"), line.value("id"));
        // salam and mine are gone, which leaves bob's reply: 3 stored lines minus 2 deletions.
        const QJsonArray after = m_api->get(QString("/api/groups/%1/messages").arg(m_group), m_tokens["dave"]).arr();
        QCOMPARE(after.size(), 1);
        QCOMPARE(after[0].toObject().value("reply_username").toString(), QString("alice"));
        QVERIFY(after[0].toObject().value("reply_content").isNull());

        // leave-call keeps the socket open and sends peer-left-call to the others. Closing the
        // socket, as bob.reset() does below, sends peer-left instead.
        carol->send({{"type", "leave-call"}});
        QCOMPARE(alice->next("peer-left-call").value("username").toString(), QString("carol"));
        QCOMPARE(bob->next("peer-left-call").value("username").toString(), QString("carol"));
        bob.reset();
        QCOMPARE(alice->next("peer-left").value("username").toString(), QString("bob"));
    }

    // The room starts with these three, since the previous slot's members were destroyed with
    // their scope. bob's moderator role and carol's mute set here are checked again after the
    // restart.
    void moderationRanks()
    {
        auto alice = join("alice");
        auto bob = join("bob");
        auto carol = join("carol");
        // Every member receives a room-state frame with the full moderator list and the action
        // that produced it.
        alice->send({{"type", "mod-grant"}, {"target", "bob"}});
        const QJsonObject state = carol->next("room-state");
        QCOMPARE(names(state.value("moderators")), QStringList({"bob"}));
        QCOMPARE(state.value("last_action").toObject(),
                 QJsonObject({{"by", "alice"}, {"action", "grant"}, {"target", "bob"}}));
        // alice and bob receive the same broadcast.
        QVERIFY(!alice->next("room-state").isEmpty() && !bob->next("room-state").isEmpty());

        // Each row is one refused action: who sends it, the frame type, the target and the reason
        // expected in mod-denied.
        struct Refusal { Member *actor; const char *type; const char *target; const char *reason; };
        const QList<Refusal> refusals {
            {carol.get(), "mod-mute", "bob", "insufficient_rank"},     // member acts on a moderator
            {bob.get(), "mod-kick", "alice", "insufficient_rank"},     // moderator acts on the owner
            {bob.get(), "mod-grant", "carol", "insufficient_rank"},    // only owners and admins grant
            {alice.get(), "mod-ban", "root", "target_is_admin"},
            {alice.get(), "mod-kick", "dave", "not_in_room"},
            {alice.get(), "mod-mute", "nobody", "unknown_target"},
        };
        // Each refusal answers the actor only; afterwards alice must receive no room-state, so
        // none of these actions changed the room.
        for (const Refusal &r : refusals) {
            r.actor->send({{"type", r.type}, {"target", r.target}});
            QCOMPARE(r.actor->next("mod-denied").value("reason").toString(), QString(r.reason));
        }
        QVERIFY(alice->none("room-state", 100));

        // A moderator may act on a plain member.
        bob->send({{"type", "mod-mute"}, {"target", "carol"}});
        QCOMPARE(names(alice->next("room-state").value("muted")), QStringList({"carol"}));

        // Kick: told, closed, and the others see the member leave; a kick is not a ban.
        bob->send({{"type", "mod-kick"}, {"target", "carol"}});
        // carol is told of the kick before her socket closes.
        QVERIFY(carol->next("room-kicked").contains("type"));
        QVERIFY(carol->waitClosed());
        QCOMPARE(alice->next("peer-left").value("username").toString(), QString("carol"));
        // A kick is not a ban, so carol can rejoin at once, and the mute set before the kick is
        // still in force.
        carol = join("carol");
        QCOMPARE(names(carol->next("room-info").value("muted")), QStringList({"carol"}));

        alice->send({{"type", "mod-ban"}, {"target", "carol"}});
        QVERIFY(carol->next("room-banned").contains("type"));
        QVERIFY(carol->waitClosed());
        // The newest room-state bob holds lists the ban.
        QCOMPARE(names(bob->latest("room-state").value("bans")), QStringList({"carol"}));
        // A banned user who reconnects gets a room-banned frame and then close code 4003, the same
        // code an outsider of a private group gets.
        Member banned(m_service->port(), m_group, m_tokens["carol"]);
        QVERIFY(banned.waitClosed());
        QCOMPARE(banned.closeCode(), 4003);
        QVERIFY(!banned.next("room-banned").isEmpty());

        // An administrator outranks the owner.
        auto root = join("root");
        // The unban shows as an empty ban list.
        root->send({{"type", "mod-unban"}, {"target", "carol"}});
        QCOMPARE(names(alice->latest("room-state").value("bans")), QStringList());
        // The admin kicks the owner herself.
        root->send({{"type", "mod-kick"}, {"target", "alice"}});
        QVERIFY(alice->next("room-kicked").contains("type"));
        // After the unban carol can enter again.
        carol = join("carol");
        QVERIFY(!carol->next("room-info").isEmpty());
    }

    // A new socket for an account already in the room replaces the older one. The service counts
    // these forced kicks per day and sets sharing_suspected once the day's counts trip its rule.
    void sessionReplaced()
    {
        auto alice = join("alice");
        auto first = join("dave");
        QCOMPARE(alice->next("peer-joined").value("username").toString(), QString("dave"));
        // A second session of dave, kept under the key dave2.
        m_tokens["dave2"] = m_api->login("dave", "secret-pass", "android");
        auto second = std::make_unique<Member>(m_service->port(), m_group, m_tokens["dave2"]);
        QVERIFY(second->waitOpen());
        // The replaced socket is told and closed; alice then sees dave leave and come back.
        QVERIFY(first->next("session-replaced").contains("type"));
        QVERIFY(first->waitClosed());
        QCOMPARE(alice->next("peer-left").value("username").toString(), QString("dave"));
        QCOMPARE(alice->next("peer-joined").value("username").toString(), QString("dave"));
        // By the time the new session gets room-info, the old one is gone, so only alice is
        // listed.
        QCOMPARE(names(second->next("room-info").value("members")), QStringList({"alice"}));

        // The checks run only on dave's entry in the account list.
        for (const QJsonValue &v : m_api->get("/api/admin/accounts", m_tokens["root"]).obj().value("accounts").toArray()) {
            const QJsonObject a = v.toObject();
            if (a.value("username").toString() == "dave") {
                QCOMPARE(a.value("forced_kicks_today"), QJsonValue(1));
                QCOMPARE(a.value("online"), QJsonValue(true));
                QCOMPARE(a.value("sharing_suspected"), QJsonValue(false));  // one replacement is normal
            }
        }

        // Two more replacements, and a login from a second address: the sharing rule trips.
        for (int i = 0; i < 2; ++i) {
            // join("dave2") opens another socket with the same session token. Each one replaces
            // the one before, which takes the forced kicks to 1 + 2 = 3.
            auto again = join("dave2");
            QVERIFY(!second->next("session-replaced").isEmpty());
            second = std::move(again);
        }
        QSslSocket other;
        QVERIFY(other.bind(QHostAddress("127.0.0.2"), 0));  // a second loopback source address
        other.connectToHostEncrypted("localhost", m_service->port());
        QVERIFY(other.waitForEncrypted(5000));
        const QByteArray login = "{\"username\":\"dave\",\"password\":\"secret-pass\",\"platform\":\"linux\"}";
        // A raw HTTP/1.1 request over TLS. The reply is gathered until its body holds a token,
        // within 5 seconds.
        other.write("POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
                    + QByteArray::number(login.size()) + "\r\nConnection: close\r\n\r\n" + login);
        QByteArray answer;
        QVERIFY(QTest::qWaitFor([&] {
            answer += other.readAll();
            return answer.contains("\"token\"");
        }, 5000));
        QVERIFY(answer.startsWith("HTTP/1.1 200"));
        // Stays false if dave is not listed, so the check below then fails.
        bool suspected = false;
        for (const QJsonValue &v : m_api->get("/api/admin/accounts", m_tokens["root"]).obj().value("accounts").toArray()) {
            const QJsonObject a = v.toObject();
            if (a.value("username").toString() == "dave") {
                // Three forced kicks and two addresses today trip the rule, where one kick alone
                // did not.
                QCOMPARE(a.value("forced_kicks_today"), QJsonValue(3));
                QCOMPARE(a.value("distinct_ips_today"), QJsonValue(2));
                suspected = a.value("sharing_suspected").toBool();
            }
        }
        QVERIFY(suspected);

        // Revoking the session from another device ends its visit at once.
        m_tokens["dave3"] = m_api->login("dave", "secret-pass", "web");
        const QJsonObject sessions = m_api->get("/api/sessions", m_tokens["dave3"]).obj();
        const QJsonArray list = sessions.value("sessions").toArray();
        // Stays 0 if no android session is listed; the list also holds the linux and web sessions.
        qint64 androidId = 0;
        for (const QJsonValue &v : list)
            if (v.toObject().value("platform").toString() == "android")
                androidId = qint64(v.toObject().value("id").toDouble());
        // dave revokes the android session from the web one.
        QCOMPARE(m_api->post("/api/sessions/revoke", {{"session_id", androidId}}, m_tokens["dave3"]).status, 200);
        QVERIFY(second->waitClosed());
        // A revoked token ends the room socket with 1008, as a forged one does.
        QCOMPARE(second->closeCode(), 1008);
        QCOMPARE(alice->next("peer-left").value("username").toString(), QString("dave"));
        // The android token is dead now, so dave2 takes the web token that screenShare uses.
        m_tokens["dave2"] = m_tokens["dave3"];
    }

    void screenShare()
    {
        auto bob = join("bob");
        bob->send({{"type", "screenshare-start"}});
        // bob has no subscription.
        QCOMPARE(bob->next("screenshare-denied").value("reason").toString(), QString("not_subscribed"));

        grantDays("alice", 30);
        auto alice = join("alice");
        // alice joined after the grant, so room-info already allows sharing.
        QCOMPARE(alice->next("room-info").value("can_screenshare"), QJsonValue(true));
        auto root = join("root");  // room of 3 = the test cap
        alice->send({{"type", "screenshare-start"}});
        // The start is broadcast to all members with the sharer's name.
        const QJsonObject on = bob->next("screenshare-state");
        QCOMPARE(on.value("active"), QJsonValue(true));
        QCOMPARE(on.value("sharer").toString(), QString("alice"));
        QCOMPARE(root->next("screenshare-state").value("active"), QJsonValue(true));
        root->send({{"type", "screenshare-start"}});
        // A second sharer is refused while a share is active, and is told who is sharing.
        const QJsonObject busy = root->next("screenshare-denied");
        QCOMPARE(busy.value("reason").toString(), QString("already_sharing"));
        QCOMPARE(busy.value("sharer").toString(), QString("alice"));

        // A newcomer would push the shared room over the cap: refused, and the sharer is told.
        Member dave(m_service->port(), m_group, m_tokens["dave2"]);
        // During a share the room may hold at most the cap. bob, alice and root make 3 and dave
        // would be the fourth, so his socket ends with 4009.
        QVERIFY(dave.waitClosed());
        QCOMPARE(dave.closeCode(), 4009);
        const QJsonObject blocked = alice->next("join-blocked");
        // Only the sharer is told who was turned away.
        QCOMPARE(blocked.value("count").toInt(), 1);
        QCOMPARE(names(blocked.value("names")), QStringList({"dave"}));
        QVERIFY(bob->none("join-blocked", 50));

        alice->send({{"type", "screenshare-stop"}});
        // With the share stopped, dave can join, which makes 4 members.
        QCOMPARE(bob->next("screenshare-state").value("active"), QJsonValue(false));
        QCOMPARE(root->next("screenshare-state").value("active"), QJsonValue(false));
        auto dave2 = std::make_unique<Member>(m_service->port(), m_group, m_tokens["dave2"]);
        QVERIFY(dave2->waitOpen());
        alice->send({{"type", "screenshare-start"}});
        // Starting a share in a room of 4 is refused, since that exceeds the cap of 3.
        const QJsonObject large = alice->next("screenshare-denied");
        QCOMPARE(large.value("reason").toString(), QString("room_too_large"));
        QCOMPARE(large.value("cap").toInt(), 3);

        // The sharer leaving ends the share for everyone.
        dave2.reset();
        // The room is back to 3 members, so the next start is accepted.
        QCOMPARE(alice->next("peer-left").value("username").toString(), QString("dave"));
        alice->send({{"type", "screenshare-start"}});
        QCOMPARE(root->next("screenshare-state").value("active"), QJsonValue(true));
        QCOMPARE(bob->next("screenshare-state").value("active"), QJsonValue(true));
        alice.reset();
        // The closing frame still names the sharer who left.
        const QJsonObject off = bob->next("screenshare-state");
        QCOMPARE(off.value("active"), QJsonValue(false));
        QCOMPARE(off.value("sharer").toString(), QString("alice"));
    }

    // Cancelling a subscription mid-visit: told at once, free allowance, no more sharing.
    void subscriptionEndsDuringVisit()
    {
        // A 7-day grant made before carol joins gives her sharing and an allowance well above the
        // free 3600 seconds.
        grantDays("carol", 7);
        auto carol = join("carol");
        QCOMPARE(carol->next("room-info").value("can_screenshare"), QJsonValue(true));
        QVERIFY(carol->next("quota").value("remaining_seconds").toInt() > 21000);
        // The end of the subscription reaches carol while she is connected, followed by a new
        // quota frame.
        grantDays("carol", 0);
        QVERIFY(!carol->next("subscription-expired").isEmpty());
        const int free = carol->next("quota").value("remaining_seconds").toInt();
        // She is back on the free allowance, less what she has already used today.
        QVERIFY(free > 3000 && free <= 3600);
        carol->send({{"type", "screenshare-start"}});
        QCOMPARE(carol->next("screenshare-denied").value("reason").toString(), QString("not_subscribed"));
    }

    void quotaMeter()
    {
        // Lowers the free allowance to 2 seconds so that quinn runs out within the test.
        QCOMPARE(m_api->post("/api/admin/quota-settings", {{"free_daily_seconds", 2}}, m_tokens["root"]).status, 200);
        auto quinn = join("quinn");
        QCOMPARE(quinn->next("quota").value("remaining_seconds").toInt(), 2);
        const QJsonObject warning = quinn->next("quota-warning");
        QCOMPARE(warning.value("level").toInt(), 60);  // the smallest level crossed, once
        QVERIFY(quinn->none("quota-warning", 10));
        // After the 2 seconds run out, quinn gets the 1-second grace set in initTestCase, and then
        // the socket closes with 4002.
        const QJsonObject spent = quinn->next("quota-exhausted", 4000);
        QCOMPARE(spent.value("grace_seconds").toInt(), 1);
        QVERIFY(spent.value("seconds_until_reset").toInt() > 0);
        QVERIFY(quinn->waitClosed(4000));
        QCOMPARE(quinn->closeCode(), 4002);

        // The REST view agrees: nothing left, and at least the 2 seconds used.
        const QJsonObject status = m_api->get("/api/quota", m_tokens["quinn"]).obj();
        QCOMPARE(status.value("exhausted"), QJsonValue(true));
        QCOMPARE(status.value("remaining_seconds"), QJsonValue(0));
        QVERIFY(status.value("used_seconds_today").toInt() >= 2);

        Member again(m_service->port(), m_group, m_tokens["quinn"]);
        QVERIFY(again.waitClosed());
        QCOMPARE(again.closeCode(), 4002);
        // Entering while exhausted is refused at once, with no grace.
        QCOMPARE(again.next("quota-exhausted").value("grace_seconds").toInt(), 0);

        // Administrators are never metered out.
        auto root = join("root");
        // root's remaining allowance is null rather than a number.
        QVERIFY(root->next("quota").value("remaining_seconds").isNull());

        // The reset lets quinn back in with the full 2 seconds.
        QCOMPARE(m_api->post("/api/admin/reset-quota", {{"username", "quinn"}}, m_tokens["root"]).status, 200);
        auto back = join("quinn");
        QCOMPARE(back->next("quota").value("remaining_seconds").toInt(), 2);
        // quinn leaves before the 2 seconds run out, and the allowance goes back to 3600.
        back.reset();
        QCOMPARE(m_api->post("/api/admin/quota-settings", {{"free_daily_seconds", 3600}}, m_tokens["root"]).status, 200);
    }

    // Restart: accounts, history, roles and usage come back from the database.
    void restartKeepsRoomData()
    {
        // A line sent before the stop must be in the history read after the restart.
        auto alice = join("alice");
        alice->send({{"type", "chat"}, {"content", "before restart"}});
        QVERIFY(!alice->next("chat").isEmpty());
        alice.reset();
        m_service->stop();
        // Started again without the [quota] section.
        QVERIFY(m_service->start("[rooms]\nscreenshare_cap=3\n"));
        // A new client for the port of the restarted service.
        m_api = std::make_unique<Api>(m_service->port());
        const QJsonArray history = m_api->get(QString("/api/groups/%1/messages").arg(m_group), m_tokens["bob"]).arr();
        QCOMPARE(history.last().toObject().value("content").toString(), QString("before restart"));
        auto bob = join("bob");
        const QJsonObject info = bob->next("room-info");
        // bob's role and carol's mute were set in moderationRanks.
        QCOMPARE(info.value("my_role").toString(), QString("moderator"));
        QCOMPARE(names(info.value("muted")), QStringList({"carol"}));
        // The quota reset zeroed the allowance count, but the talk time itself is kept.
        QCOMPARE(m_api->get("/api/quota", m_tokens["quinn"]).obj().value("used_seconds_today").toInt(), 0);
        // The admin account list still shows quinn's recorded time, unlike /api/quota.
        for (const QJsonValue &v : m_api->get("/api/admin/accounts", m_tokens["root"]).obj().value("accounts").toArray())
            if (v.toObject().value("username").toString() == "quinn")
                QVERIFY(v.toObject().value("used_seconds_today").toInt() >= 2);
    }
};

// Builds main around a QCoreApplication without a GUI. The .moc include supplies the meta-object
// code for the Q_OBJECT class defined in this .cpp.
QTEST_GUILESS_MAIN(RoomsTest)
#include "tst_server_rooms.moc"
