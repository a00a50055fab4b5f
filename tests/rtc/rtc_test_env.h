// What the engine's end-to-end tests need around them, all started and stopped by the test
// on loopback: a throw-away CA and server certificate (openssl CLI), coturn with long-term
// credentials, a TLS-only front for turns:, and a private PulseAudio with virtual
// microphones and speakers.
#pragma once

#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>

#include <memory>

namespace quavel::rtc::test {

class RtcTestEnv
{
public:
    /// Address of our own coturn, so fixed ports never collide with another relay on 127.0.0.1.
    static constexpr const char *kRelayIp = "127.0.0.21";
    static constexpr int kTurnPort = 8443;

    RtcTestEnv();
    ~RtcTestEnv();

    /// Each returns an error text, empty on success.
    QString missingTools() const;
    QString makeCertificates();
    QString startCoturn(const QString &user, const QString &credential);
    /// A TLS-only front (it never accepts plain TCP) forwarding to coturn's TCP port.
    QString startTlsFront();
    /// PulseAudio with sinks spk_a/spk_b and microphones vmic_a/vmic_b fed by micfeed_a/b.
    /// Sets PULSE_SERVER for this process.
    QString startPulse(const QByteArray &extraModules = {});
    /// Plays a sine of `amplitude` (0..1) into a feed sink, looping, until stopTone().
    QString playTone(const QString &feedSink, double frequency, double amplitude);
    void stopTone();
    /// RMS level in dBFS of what plays on a sink, measured from its monitor over `ms`.
    double sinkLevelDb(const QString &sink, int ms = 1200);

    quint16 tlsFrontPort() const { return m_front ? m_front->serverPort() : 0; }
    QSslCertificate caCertificate() const { return m_ca; }
    QString dir() const { return m_dir.path(); }
    /// Last lines coturn printed, for failure messages.
    QString coturnLog() const;

private:
    QString run(const QString &program, const QStringList &args);

    QTemporaryDir m_dir;
    QSslCertificate m_ca, m_cert;
    QSslKey m_key;
    std::unique_ptr<QProcess> m_coturn, m_pulse, m_tone;
    std::unique_ptr<QSslServer> m_front;
    QString m_pulseServer;
};

} // namespace quavel::rtc::test
