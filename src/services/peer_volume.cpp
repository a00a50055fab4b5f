/*
 * Keeps a playback volume for each user between 0 and 5, where 1.0 is the default, and stores it
 * in Preferences as a compact JSON object. `load()` rebuilds the map from that text, and each
 * setter emits `changed()` and saves at once. `save()` writes only volumes that differ from 1.0,
 * so users not listed read as 1.0. `toggleMute` remembers the volume before muting only for the
 * current run.
 */
#include "peer_volume.h"

#include "preferences.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {
const QString kVolumes = QStringLiteral("peer_volumes");
}

PeerVolumeSettings::PeerVolumeSettings(Preferences &prefs, QObject *parent) : QObject(parent), m_prefs(prefs) {}

void PeerVolumeSettings::load()
{
    _volumes.clear();
    // Missing or unparsable text is not an object, so every user reads as 1.0.
    const QString stored = m_prefs.text(kVolumes).value_or(QString());
    const QJsonDocument doc = QJsonDocument::fromJson(stored.toUtf8());
    if (doc.isObject()) {
        const QJsonObject object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // A value of the wrong kind means the stored text is not ours: stop trusting it there.
            if (!it.value().isDouble())
                break;
            const double v = it.value().toDouble();
            // Values outside 0–5 are skipped, and those users fall back to 1.0.
            if (v >= 0.0 && v <= 5.0)
                _volumes.insert(it.key(), v);
        }
    }
    emit changed();
}

double PeerVolumeSettings::volumeFor(const QString &user) const
{
    return _volumes.value(user, 1.0);
}

int PeerVolumeSettings::percentFor(const QString &user) const
{
    // Rounded, so 1.254 gives 125.
    return int(std::lround(volumeFor(user) * 100));
}

bool PeerVolumeSettings::isMuted(const QString &user) const
{
    // The small tolerances here and below absorb floating-point error around 0 and 1.
    return volumeFor(user) <= 0.001;
}

bool PeerVolumeSettings::isBoosted(const QString &user) const
{
    return volumeFor(user) > 1.001;
}

bool PeerVolumeSettings::anyCustomised() const
{
    return std::any_of(_volumes.begin(), _volumes.end(), [](double v) { return std::abs(v - 1.0) > 0.001; });
}

void PeerVolumeSettings::setVolume(const QString &user, double value)
{
    double v = std::clamp(value, 0.0, 5.0);
    // Snaps values near the default, so 1.03 becomes 1.0 and is left out of the next save.
    if (std::abs(v - 1.0) < 0.04)
        v = 1.0;
    _volumes.insert(user, v);
    emit changed();
    save();
}

void PeerVolumeSettings::toggleMute(const QString &user)
{
    if (isMuted(user)) {
        // Unmuting restores the remembered volume, or 1.0 when nothing usable was remembered.
        double restore = _beforeMute.value(user, 1.0);
        if (restore <= 0.001)
            restore = 1.0;
        setVolume(user, restore);
    } else {
        _beforeMute.insert(user, volumeFor(user));
        setVolume(user, 0);
    }
}

void PeerVolumeSettings::reset(const QString &user)
{
    setVolume(user, 1.0);
}

void PeerVolumeSettings::resetAll()
{
    _volumes.clear();
    _beforeMute.clear();
    emit changed();
    save();
}

QString PeerVolumeSettings::labelFor(double value)
{
    // For example, 0.5 gives "50%".
    return QStringLiteral("%1%").arg(qint64(std::llround(value * 100)));
}

void PeerVolumeSettings::save()
{
    QJsonObject object;
    for (auto it = _volumes.begin(); it != _volumes.end(); ++it)
        if (std::abs(it.value() - 1.0) > 0.001)
            object.insert(it.key(), it.value());
    // Written in compact form, as `load()` parses it.
    m_prefs.setText(kVolumes, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}
