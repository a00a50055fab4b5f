/*
 * Keeps the screen-share height, frame rate and system-audio flag. Each value is forced into a
 * fixed allowed set both when read from preferences and when set, and all three are written back
 * after every change. Width, bitrate and upload figures are derived on demand from the current
 * height and frame rate.
 */
#include "screen_share.h"

#include "preferences.h"

#include <algorithm>
#include <cmath>

namespace {
// The key says width for historical reasons; it has always held the height.
const QString kHeight = QStringLiteral("ss_width");
const QString kFps = QStringLiteral("ss_fps");
const QString kAudio = QStringLiteral("ss_system_audio");

int allowedHeight(qint64 v)
{
    // A stored or requested height other than 480, 720 or 1080 snaps to 720, so a corrupted
    // preference still yields a supported size.
    return (v == 480 || v == 720 || v == 1080) ? int(v) : 720;
}

int allowedFps(qint64 v)
{
    return (v == 5 || v == 10 || v == 15 || v == 20 || v == 30) ? int(v) : 15;
}
} // namespace

ScreenShareSettings::ScreenShareSettings(Preferences &prefs, QObject *parent) : QObject(parent), m_prefs(prefs) {}

void ScreenShareSettings::load()
{
    // Defaults apply twice: value_or covers a missing or unreadable key, and allowedHeight covers
    // an unsupported stored number.
    m_maxHeight = allowedHeight(m_prefs.integer(kHeight).value_or(720));
    m_frameRate = allowedFps(m_prefs.integer(kFps).value_or(15));
    m_systemAudio = m_prefs.boolean(kAudio).value_or(false);
    emit changed();
}

int ScreenShareSettings::width() const
{
    if (m_maxHeight == 480)
        return 854;
    if (m_maxHeight == 1080)
        return 1920;
    return 1280;
}

int ScreenShareSettings::bitrateKbps() const
{
    // At 720 lines, 1280 wide and 15 fps this gives 720*1280*15*0.07/1000 ≈ 968 kbps. 1080p at 30
    // fps gives about 4355 and is clamped to 4000; 480 at 5 fps gives 143 and is raised to 200.
    const double raw = double(m_maxHeight) * width() * m_frameRate * 0.07 / 1000;
    return std::clamp(int(std::lround(raw)), 200, 4000);
}

void ScreenShareSettings::setHeight(int value)
{
    m_maxHeight = allowedHeight(value);
    emit changed();
    save();
}

void ScreenShareSettings::setFps(int value)
{
    m_frameRate = allowedFps(value);
    emit changed();
    save();
}

void ScreenShareSettings::setSystemAudio(bool value)
{
    m_systemAudio = value;
    emit changed();
    save();
}

void ScreenShareSettings::markSystemAudioUnsupported()
{
    // Only the first call has any effect. Later calls return early, with no signal or save, and
    // nothing sets the flag back to true.
    if (!m_systemAudioSupported)
        return;
    m_systemAudioSupported = false;
    m_systemAudio = false;
    emit changed();
    save();
}

double ScreenShareSettings::uploadMbps(int roomSize) const
{
    // Counts one stream per other member, never negative and capped at 99, scaled by 1.15. Five
    // members at 968 kbps give 4*968*1.15/1000 ≈ 4.45 Mbps, above the 3.0 risk line.
    return std::min(std::max(roomSize - 1, 0), 99) * bitrateKbps() * 1.15 / 1000;
}

bool ScreenShareSettings::isUploadRisky(int roomSize) const
{
    return uploadMbps(roomSize) > 3.0;
}

double ScreenShareSettings::serverGbPerHour(int roomSize) const
{
    // Megabits per second times 3600 seconds, divided by 8 for megabytes and by 1024 for
    // gigabytes.
    return uploadMbps(roomSize) * 3600 / 8 / 1024;
}

QVariantMap ScreenShareSettings::mediaConstraintsFor(const QString &sourceId) const
{
    // The device is matched exactly, and the frame rate and size limits sit under "mandatory";
    // audio is a plain true or false.
    return {
        {QStringLiteral("video"),
         QVariantMap{{QStringLiteral("deviceId"), QVariantMap{{QStringLiteral("exact"), sourceId}}},
                     {QStringLiteral("mandatory"), QVariantMap{{QStringLiteral("frameRate"), m_frameRate},
                                                               {QStringLiteral("maxWidth"), width()},
                                                               {QStringLiteral("maxHeight"), m_maxHeight}}}}},
        {QStringLiteral("audio"), m_systemAudio},
    };
}

void ScreenShareSettings::save()
{
    m_prefs.setInteger(kHeight, m_maxHeight);
    m_prefs.setInteger(kFps, m_frameRate);
    m_prefs.setBoolean(kAudio, m_systemAudio);
}
