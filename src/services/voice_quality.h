#pragma once

#include <QList>
#include <QObject>
#include <QString>

class Preferences;

// One voice quality tier the user can pick: an Opus bitrate with its texts.
struct VoiceQualityTier {
    QString id;
    QString label;
    QString englishLabel;
    int kbps = 0;
    QString description;
    QString icon; // Material icon name
    bool premium = false;
};

// The five tiers, cheapest first.
const QList<VoiceQualityTier> &voiceQualityTiers();
// The tier with that id; an unknown id gives "balanced".
const VoiceQualityTier &tierById(const QString &id);
// The notice shown when the room size changed the bitrate.
QString autoChangeReason(int roomSize, int kbps);
// What the user uploads in a mesh: one copy of the voice per other member, plus overhead.
double myUploadKbps(int kbps, int roomSize);
QString fmtKbps(double value);
QString fmtMbPerHour(double kbps);

// Voice tier, automatic quality, microphone processing and sound-cue switches; stored in
// the preferences on every change.
class VoiceQualitySettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString tierId READ tierId WRITE setTier NOTIFY changed)
    Q_PROPERTY(bool auto READ isAuto WRITE setAuto NOTIFY changed)
    Q_PROPERTY(bool sfxEnabled READ sfxEnabled WRITE setSfxEnabled NOTIFY changed)
    Q_PROPERTY(bool echoCancellation READ echoCancellation WRITE setEchoCancellation NOTIFY changed)
    Q_PROPERTY(bool noiseSuppression READ noiseSuppression WRITE setNoiseSuppression NOTIFY changed)
    Q_PROPERTY(bool autoGainControl READ autoGainControl WRITE setAutoGainControl NOTIFY changed)
    Q_PROPERTY(bool highPassFilter READ highPassFilter WRITE setHighPassFilter NOTIFY changed)
    Q_PROPERTY(bool micSfx READ micSfx WRITE setMicSfx NOTIFY changed)
    Q_PROPERTY(bool messageSfx READ messageSfx WRITE setMessageSfx NOTIFY changed)
    Q_PROPERTY(bool typingNoiseDetection READ typingNoiseDetection WRITE setTypingNoiseDetection NOTIFY changed)

public:
    explicit VoiceQualitySettings(Preferences &prefs, QObject *parent = nullptr);

    void load();

    QString tierId() const { return m_tierId; }
    const VoiceQualityTier &tier() const { return tierById(m_tierId); }
    bool isAuto() const { return m_auto; }
    bool sfxEnabled() const { return m_sfxEnabled; }
    bool echoCancellation() const { return m_echoCancellation; }
    bool noiseSuppression() const { return m_noiseSuppression; }
    bool autoGainControl() const { return m_autoGainControl; }
    bool highPassFilter() const { return m_highPassFilter; }
    bool micSfx() const { return m_micSfx; }
    bool messageSfx() const { return m_messageSfx; }
    bool typingNoiseDetection() const { return m_typingNoiseDetection; }

    void setTier(const QString &id);
    void setAuto(bool value);
    void setSfxEnabled(bool value);
    void setEchoCancellation(bool value);
    void setNoiseSuppression(bool value);
    void setAutoGainControl(bool value);
    void setHighPassFilter(bool value);
    void setMicSfx(bool value);
    void setMessageSfx(bool value);
    void setTypingNoiseDetection(bool value);

    // The bitrate in kbps for a room of `roomSize` members, counting the user.
    int effectiveBitrate(int roomSize) const;
    // Falls back to the best free tier when a premium tier is chosen.
    void enforceFreeTier();

signals:
    void changed();

private:
    void changedAndSave();
    Preferences &m_prefs;
    QString m_tierId = QStringLiteral("balanced");
    bool m_auto = true;
    bool m_sfxEnabled = true;
    bool m_echoCancellation = true;
    bool m_noiseSuppression = true;
    bool m_autoGainControl = false;
    bool m_highPassFilter = true;
    bool m_micSfx = true;
    bool m_messageSfx = false;
    bool m_typingNoiseDetection = true;
};
