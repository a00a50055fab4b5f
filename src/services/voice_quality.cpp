/*
 * Holds the table of voice quality tiers, helpers that format bandwidth figures, and
 * VoiceQualitySettings, which mirrors ten preference keys in its member fields. load reads every
 * key, falls back to a default for each missing one, and emits changed once at the end. Each
 * setter stores its field, emits changed and writes all ten keys back, so after any setter the
 * stored preferences match the object. effectiveBitrate combines the chosen tier with the room
 * size when automatic quality is on.
 */
#include "voice_quality.h"

#include "preferences.h"

#include <algorithm>
#include <cmath>

namespace {
// Preference keys. load and changedAndSave must use the same constant for each field, or a saved
// value would not be read back.
const QString kTier = QStringLiteral("voice_quality_tier");
const QString kAuto = QStringLiteral("voice_quality_auto");
const QString kSfx = QStringLiteral("voice_quality_sfx");
const QString kEcho = QStringLiteral("voice_echo_cancel");
const QString kNoise = QStringLiteral("voice_noise_suppress");
const QString kGain = QStringLiteral("voice_auto_gain");
const QString kHighPass = QStringLiteral("voice_high_pass");
const QString kMicSfx = QStringLiteral("voice_mic_sfx");
const QString kMessageSfx = QStringLiteral("voice_message_sfx");
const QString kTyping = QStringLiteral("voice_typing_noise");
} // namespace

const QList<VoiceQualityTier> &voiceQualityTiers()
{
    // Ordered by bitrate, from 10 up to 48 kbps. tierById falls back to index 2 and
    // enforceFreeTier takes the last non-premium entry, so both depend on this order.
    static const QList<VoiceQualityTier> tiers = {
        {QStringLiteral("saver"), QStringLiteral("کممصرف"), QStringLiteral("Data saver"), 10,
         QStringLiteral("صدا قابل فهم ولی فشرده. برای اینترنت ضعیف یا حجم کم."), QStringLiteral("battery_saver"), false},
        {QStringLiteral("low"), QStringLiteral("اقتصادی"), QStringLiteral("Economy"), 16,
         QStringLiteral("کیفیت تلفنی خوب. مصرف خیلی کم."), QStringLiteral("signal_cellular_alt_2_bar"), false},
        {QStringLiteral("balanced"), QStringLiteral("متعادل"), QStringLiteral("Balanced"), 24,
         QStringLiteral("بهترین تعادل بین کیفیت و حجم. پیشنهاد ما."), QStringLiteral("balance"), false},
        {QStringLiteral("high"), QStringLiteral("پرکیفیت"), QStringLiteral("High"), 32,
         QStringLiteral("صدای شفاف و طبیعی. برای وایفای مناسبه."), QStringLiteral("equalizer"), true},
        {QStringLiteral("max"), QStringLiteral("حداکثر"), QStringLiteral("Maximum"), 48,
         QStringLiteral("بالاترین کیفیت ممکن. فقط برای رومهای کمجمعیت روی وایفای."), QStringLiteral("hd"), true},
    };
    return tiers;
}

const VoiceQualityTier &tierById(const QString &id)
{
    const auto &tiers = voiceQualityTiers();
    for (const auto &tier : tiers)
        if (tier.id == id)
            return tier;
    // An unknown or empty id returns index 2, the balanced entry, so tier() always yields a valid
    // tier.
    return tiers[2];
}

QString autoChangeReason(int roomSize, int kbps)
{
    return QStringLiteral("روم به %1 نفر رسید — کیفیت روی %2 کیلوبیت تنظیم شد تا لگ نگیره.").arg(roomSize).arg(kbps);
}

double myUploadKbps(int kbps, int roomSize)
{
    // The count of other members is clamped to 0..999, so a room of 1 or fewer gives 0. Example:
    // 24 kbps in a room of 5 gives 24 × 4 × 1.5 = 144.
    return double(kbps) * std::min(std::max(roomSize - 1, 0), 999) * 1.5;
}

QString fmtKbps(double value)
{
    // Rounds to the nearest whole number, so 143.6 is shown as "144 Kbps".
    return QStringLiteral("%1 Kbps").arg(qint64(std::llround(value)));
}

QString fmtMbPerHour(double kbps)
{
    // Converts kilobits per second to megabytes per hour: × 3600 seconds, ÷ 8 bits, ÷ 1024.
    // Example: 144 kbps gives 518400 / 8 / 1024 ≈ 63.3, shown as 63 MB. From 1024 MB upward,
    // reached at about 2331 kbps, the figure switches to GB with two decimals.
    const double mb = kbps * 3600 / 8 / 1024;
    if (mb >= 1024)
        return QString::number(mb / 1024, 'f', 2) + QStringLiteral(" GB/ساعت");
    return QString::number(qint64(std::llround(mb))) + QStringLiteral(" MB/ساعت");
}

VoiceQualitySettings::VoiceQualitySettings(Preferences &prefs, QObject *parent) : QObject(parent), m_prefs(prefs) {}

void VoiceQualitySettings::load()
{
    // These defaults match the member initialisers, so a missing key gives the same state as a
    // freshly built object.
    m_tierId = m_prefs.text(kTier).value_or(QStringLiteral("balanced"));
    m_auto = m_prefs.boolean(kAuto).value_or(true);
    m_sfxEnabled = m_prefs.boolean(kSfx).value_or(true);
    m_echoCancellation = m_prefs.boolean(kEcho).value_or(true);
    m_noiseSuppression = m_prefs.boolean(kNoise).value_or(true);
    m_autoGainControl = m_prefs.boolean(kGain).value_or(false);
    m_highPassFilter = m_prefs.boolean(kHighPass).value_or(true);
    m_micSfx = m_prefs.boolean(kMicSfx).value_or(true);
    m_messageSfx = m_prefs.boolean(kMessageSfx).value_or(false);
    m_typingNoiseDetection = m_prefs.boolean(kTyping).value_or(true);
    emit changed();
}

void VoiceQualitySettings::changedAndSave()
{
    // Emitted before the writes, with every field already updated. There is no equality check, so
    // setting an unchanged value still notifies and rewrites all ten keys.
    emit changed();
    m_prefs.setText(kTier, m_tierId);
    m_prefs.setBoolean(kAuto, m_auto);
    m_prefs.setBoolean(kSfx, m_sfxEnabled);
    m_prefs.setBoolean(kEcho, m_echoCancellation);
    m_prefs.setBoolean(kNoise, m_noiseSuppression);
    m_prefs.setBoolean(kGain, m_autoGainControl);
    m_prefs.setBoolean(kHighPass, m_highPassFilter);
    m_prefs.setBoolean(kMicSfx, m_micSfx);
    m_prefs.setBoolean(kMessageSfx, m_messageSfx);
    m_prefs.setBoolean(kTyping, m_typingNoiseDetection);
}

void VoiceQualitySettings::setTier(const QString &id) { m_tierId = id; changedAndSave(); }
void VoiceQualitySettings::setAuto(bool value) { m_auto = value; changedAndSave(); }
void VoiceQualitySettings::setSfxEnabled(bool value) { m_sfxEnabled = value; changedAndSave(); }
void VoiceQualitySettings::setEchoCancellation(bool value) { m_echoCancellation = value; changedAndSave(); }
void VoiceQualitySettings::setNoiseSuppression(bool value) { m_noiseSuppression = value; changedAndSave(); }
void VoiceQualitySettings::setAutoGainControl(bool value) { m_autoGainControl = value; changedAndSave(); }
void VoiceQualitySettings::setHighPassFilter(bool value) { m_highPassFilter = value; changedAndSave(); }
void VoiceQualitySettings::setMicSfx(bool value) { m_micSfx = value; changedAndSave(); }
void VoiceQualitySettings::setMessageSfx(bool value) { m_messageSfx = value; changedAndSave(); }
void VoiceQualitySettings::setTypingNoiseDetection(bool value) { m_typingNoiseDetection = value; changedAndSave(); }

int VoiceQualitySettings::effectiveBitrate(int roomSize) const
{
    const int chosen = tier().kbps;
    // With auto off, the tier's own bitrate is used whatever the room size.
    if (!m_auto)
        return chosen;
    // In a mesh each member uploads its voice once per other member, so the cap falls as
    // the room grows.
    int cap = 12;
    // Example: tier high (32) in a room of 5 gives min(24, 32) = 24. From 8 members on the cap is
    // 12. A room of 2 or fewer allows up to 40, which is above every tier except max.
    if (roomSize <= 2)
        cap = 40;
    else if (roomSize == 3)
        cap = 32;
    else if (roomSize == 4)
        cap = 28;
    else if (roomSize == 5)
        cap = 24;
    else if (roomSize == 6)
        cap = 20;
    else if (roomSize == 7)
        cap = 16;
    return std::min(cap, chosen);
}

void VoiceQualitySettings::enforceFreeTier()
{
    const auto &tiers = voiceQualityTiers();
    bool chosenIsPremium = false;
    for (const auto &t : tiers)
        if (t.id == m_tierId)
            chosenIsPremium = t.premium;
    // An id that matches no tier counts as free and is left unchanged.
    if (!chosenIsPremium)
        return;
    QString lastFree;
    // Takes the last non-premium tier in table order, which is balanced with the current table.
    // setTier then saves it and notifies.
    for (const auto &t : tiers)
        if (!t.premium)
            lastFree = t.id;
    setTier(lastFree);
}
