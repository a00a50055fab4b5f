// The development TURN relay made by scripts/coturn-dev.sh: TLS on 443 with the dev CA,
// and long-term credentials equal to the client's TURN settings (an Allocate over UDP
// 8443 succeeds with them and is refused with anything else). Each run uses its own
// loopback address, since the relay's ports are fixed.
#include "service_fixture.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

namespace {

// STUN magic cookie from RFC 5389. stun() writes it right after the length field in every header
// it builds, and the HMAC input repeats it.
constexpr quint32 kMagic = 0x2112A442;

// Encodes big-endian, the network byte order STUN uses; for example be16(0x1234) yields the bytes
// 0x12 then 0x34.
QByteArray be16(quint16 v)
{
    const char bytes[2] = {char(v >> 8), char(v & 0xff)};
    return QByteArray(bytes, 2);
}
// Splits the value into its high and low halves, so kMagic becomes be16(0x2112) followed by
// be16(0xA442).
QByteArray be32(quint32 v) { return be16(quint16(v >> 16)) + be16(quint16(v & 0xffff)); }

// Builds a type-length-value attribute whose length field holds the unpadded value size; the
// result is then zero-padded to a 4-byte boundary, so a 5-byte value gives 4 + 5 = 9 bytes, padded
// to 12.
QByteArray attr(quint16 type, const QByteArray &value)
{
    QByteArray out = be16(type) + be16(quint16(value.size())) + value;
    while (out.size() % 4)
        out.append('\0');
    return out;
}

// A STUN/TURN message; with a key, MESSAGE-INTEGRITY is appended (RFC 5389 15.4).
QByteArray stun(quint16 type, const QByteArray &txid, QByteArray attrs, const QByteArray &key = {})
{
    if (!key.isEmpty()) {
        // The header used for the HMAC already counts the 24-byte MESSAGE-INTEGRITY attribute that
        // is still to be appended (4 header bytes plus a 20-byte SHA-1), because the MAC must
        // cover a length that includes it.
        const QByteArray header = be16(type) + be16(quint16(attrs.size() + 24)) + be32(kMagic) + txid;
        const QByteArray mac = QMessageAuthenticationCode::hash(header + attrs, key, QCryptographicHash::Sha1);
        attrs += attr(0x0008, mac);
    }
    // With a key, attr(0x0008, mac) added exactly 24 bytes, so this length equals the one inside
    // the MAC; without a key it counts the given attributes only.
    return be16(type) + be16(quint16(attrs.size())) + be32(kMagic) + txid + attrs;
}

// Keeps only the message type and the attributes by type; the transaction id and length field are
// dropped.
struct Parsed {
    quint16 type = 0;
    QHash<quint16, QByteArray> attrs;
};

Parsed parse(const QByteArray &m)
{
    Parsed p;
    // Anything shorter than the 20-byte header, including the empty reply on a timeout, leaves
    // type 0, which fails every type comparison in the tests.
    if (m.size() < 20)
        return p;
    auto u16 = [&](int at) { return quint16((quint8(m[at]) << 8) | quint8(m[at + 1])); };
    p.type = u16(0);
    // Walks the attributes after the header and stops once fewer than 4 bytes remain for another
    // attribute header.
    for (int at = 20; at + 4 <= m.size();) {
        const quint16 t = u16(at), len = u16(at + 2);
        // mid() truncates a value whose declared length runs past the end; a repeated attribute
        // type overwrites the earlier value.
        p.attrs.insert(t, m.mid(at + 4, len));
        // Skips the padding the same way attr() adds it: a length of 5 rounds to (5 + 3) / 4 * 4 =
        // 8, so the cursor advances 12.
        at += 4 + ((len + 3) / 4) * 4;
    }
    return p;
}

}  // namespace

// One relay process serves every test function; initTestCase picks m_ip and starts the relay, and
// all later slots talk to that address.
class RelayTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    QProcess m_relay;
    QString m_ip;
    const QString m_user = QStringLiteral("quavel");
    // Reaches the script only through the environment; initTestCase checks that this text never
    // appears in the generated configuration.
    const QString m_credential = QStringLiteral("Zx9!q@W#e4$r5%t6^y7&u8*i9(o0)p-+=A");

    // Sends one request to UDP 8443 and returns an empty Parsed when no reply arrives within 3
    // seconds; it reads only the first pending datagram.
    Parsed exchange(QUdpSocket &udp, const QByteArray &msg)
    {
        udp.writeDatagram(msg, QHostAddress(m_ip), 8443);
        if (!udp.waitForReadyRead(3000))
            return {};
        QByteArray reply(int(udp.pendingDatagramSize()), '\0');
        udp.readDatagram(reply.data(), reply.size());
        return parse(reply);
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("turnserver").isEmpty())
            QSKIP("coturn is not installed");
        if (::geteuid() != 0)
            QSKIP("the relay's port 443 needs root");
        QVERIFY(m_tmp.isValid());
        QVERIFY(setUpTestCa(m_tmp.filePath("certs")));
        // A loopback address of its own whose relay ports are free.
        for (int attempt = 0; attempt < 20 && m_ip.isEmpty(); ++attempt) {
            const QString ip = QStringLiteral("127.0.%1.%2").arg(QRandomGenerator::global()->bounded(1, 250))
                                   .arg(QRandomGenerator::global()->bounded(2, 250));
            // The probe listeners live only for this iteration, so both ports are free again
            // before the relay starts; an address is taken only when both 443 and 8443 bind.
            QTcpServer tcp443, tcp8443;
            if (tcp443.listen(QHostAddress(ip), 443) && tcp8443.listen(QHostAddress(ip), 8443))
                m_ip = ip;
        }
        QVERIFY(!m_ip.isEmpty());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUAVEL_TURN_USER", m_user);
        env.insert("QUAVEL_TURN_CREDENTIAL", m_credential);
        m_relay.setProcessEnvironment(env);
        m_relay.setProcessChannelMode(QProcess::MergedChannels);
        m_relay.start(QStringLiteral(QUAVEL_SOURCE_DIR "/scripts/coturn-dev.sh"),
                      {m_tmp.filePath("turn"), m_tmp.filePath("certs"), m_ip});
        QVERIFY(m_relay.waitForStarted());
        // Polls a TCP connect with a 100 ms timeout for up to 10 seconds; the relay counts as up
        // once 443 accepts.
        const bool up = QTest::qWaitFor([this] {
            QTcpSocket s;
            s.connectToHost(m_ip, 443);
            return s.waitForConnected(100);
        }, 10000);
        // On a failed start, the script's merged stdout and stderr become the failure message.
        QVERIFY2(up, m_relay.readAll().constData());
        // The generated file holds the derived key, never the credential itself.
        QFile conf(m_tmp.filePath("turn/turnserver.conf"));
        QVERIFY(conf.open(QIODevice::ReadOnly));
        const QByteArray text = conf.readAll();
        // The user line must hold the name followed by a hex key marked by "0x".
        QVERIFY(text.contains("user=" + m_user.toUtf8() + ":0x"));
        QVERIFY(!text.contains(m_credential.toUtf8()));
    }

    void cleanupTestCase()
    {
        // Asks the relay to exit, kills it after 5 seconds without exit, then waits again so the
        // process is reaped.
        if (m_relay.state() != QProcess::NotRunning) {
            m_relay.terminate();
            if (!m_relay.waitForFinished(5000))
                m_relay.kill();
            m_relay.waitForFinished(2000);
        }
    }

    void tlsOn443WithTheDevCa()
    {
        QSslSocket tls;
        // The dev certificate names localhost; verification stays on, against that name.
        tls.setPeerVerifyName("localhost");
        tls.connectToHostEncrypted(m_ip, 443);
        QVERIFY2(tls.waitForEncrypted(5000), qPrintable(tls.errorString()));
        QVERIFY(tls.sslHandshakeErrors().isEmpty());
    }

    void allocateWithTheClientCredential_data()
    {
        QTest::addColumn<QString>("credential");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("client's credential") << m_credential << true;
        QTest::newRow("wrong credential") << QString("not-the-credential") << false;
    }

    void allocateWithTheClientCredential()
    {
        QFETCH(QString, credential);
        QFETCH(bool, accepted);
        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress(m_ip), 0));
        // The 4-byte value is the protocol byte followed by three reserved zero bytes.
        const QByteArray transport = attr(0x0019, QByteArray("\x11\0\0\0", 4));  // REQUESTED-TRANSPORT: UDP

        // First Allocate without credentials: the relay answers 401 with its realm and nonce.
        const Parsed challenge = exchange(udp, stun(0x0003, QByteArray(12, 'a'), transport));
        // 0x0113 is the Allocate error response; 0x0014 is REALM and 0x0015 is NONCE, both needed
        // to sign the second request.
        QCOMPARE(challenge.type, quint16(0x0113));
        const QByteArray realm = challenge.attrs.value(0x0014), nonce = challenge.attrs.value(0x0015);
        QVERIFY(!realm.isEmpty() && !nonce.isEmpty());

        // Long-term credential key as MD5 of "username:realm:password"; a wrong credential gives a
        // different key, so the relay's MESSAGE-INTEGRITY check fails.
        const QByteArray key = QCryptographicHash::hash(m_user.toUtf8() + ':' + realm + ':' + credential.toUtf8(),
                                                        QCryptographicHash::Md5);
        // Repeats USERNAME, REALM and NONCE from the challenge, and a different transaction id
        // ('b' repeated 12 times) keeps the second request apart from the first.
        const QByteArray attrs = transport + attr(0x0006, m_user.toUtf8()) + attr(0x0014, realm) + attr(0x0015, nonce);
        const Parsed reply = exchange(udp, stun(0x0003, QByteArray(12, 'b'), attrs, key));
        if (accepted) {
            QCOMPARE(reply.type, quint16(0x0103));              // Allocate success
            QVERIFY(reply.attrs.contains(0x0016));              // XOR-RELAYED-ADDRESS
        } else {
            // A refused credential gets the same error type as the unauthenticated challenge.
            QCOMPARE(reply.type, quint16(0x0113));              // Allocate error
        }
    }
};

QTEST_GUILESS_MAIN(RelayTest)
#include "tst_server_relay.moc"
