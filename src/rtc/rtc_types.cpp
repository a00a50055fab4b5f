#include "rtc_constraints.h"
#include "rtc_engine.h"
#include "rtc_types.h"

namespace quavel::rtc {

QString toText(IceConnectionState state)
{
    switch (state) {
    case IceConnectionState::New: return QStringLiteral("new");
    case IceConnectionState::Checking: return QStringLiteral("checking");
    case IceConnectionState::Connected: return QStringLiteral("connected");
    case IceConnectionState::Completed: return QStringLiteral("completed");
    case IceConnectionState::Failed: return QStringLiteral("failed");
    case IceConnectionState::Disconnected: return QStringLiteral("disconnected");
    case IceConnectionState::Closed: return QStringLiteral("closed");
    }
    return {};
}

QString toText(IceGatheringState state)
{
    switch (state) {
    case IceGatheringState::New: return QStringLiteral("new");
    case IceGatheringState::Gathering: return QStringLiteral("gathering");
    case IceGatheringState::Complete: return QStringLiteral("complete");
    }
    return {};
}

QString toText(SdpType type)
{
    return type == SdpType::Offer ? QStringLiteral("offer") : QStringLiteral("answer");
}

std::optional<SdpType> sdpTypeFromString(const QString &text)
{
    if (text == QLatin1String("offer"))
        return SdpType::Offer;
    if (text == QLatin1String("answer"))
        return SdpType::Answer;
    return std::nullopt;
}

Configuration Configuration::fromVariant(const QVariantMap &map)
{
    Configuration config;
    for (const QVariant &entry : map.value(QStringLiteral("iceServers")).toList()) {
        const QVariantMap server = entry.toMap();
        IceServer ice;
        const QVariant urls = server.value(QStringLiteral("urls"));
        if (urls.typeId() == QMetaType::QString)
            ice.urls = QStringList{urls.toString()};
        else
            ice.urls = urls.toStringList();
        ice.username = server.value(QStringLiteral("username")).toString();
        ice.credential = server.value(QStringLiteral("credential")).toString();
        config.iceServers.append(ice);
    }
    const QString policy = map.value(QStringLiteral("iceTransportPolicy")).toString();
    if (policy == QLatin1String("relay"))
        config.iceTransportPolicy = IceTransportPolicy::Relay;
    const QString bundle = map.value(QStringLiteral("bundlePolicy")).toString();
    if (bundle == QLatin1String("max-bundle"))
        config.bundlePolicy = BundlePolicy::MaxBundle;
    else if (bundle == QLatin1String("max-compat"))
        config.bundlePolicy = BundlePolicy::MaxCompat;
    return config;
}

RtcError::RtcError(QString name, QString message)
    : m_name(std::move(name)), m_message(std::move(message)), m_what(text().toUtf8())
{
}

MediaStream::MediaStream(QString id, QList<TrackPtr> tracks)
    : m_id(std::move(id)), m_tracks(std::move(tracks))
{
}

QList<TrackPtr> MediaStream::audioTracks() const
{
    QList<TrackPtr> out;
    for (const auto &t : m_tracks)
        if (t->kind() == QLatin1String("audio"))
            out.append(t);
    return out;
}

QList<TrackPtr> MediaStream::videoTracks() const
{
    QList<TrackPtr> out;
    for (const auto &t : m_tracks)
        if (t->kind() == QLatin1String("video"))
            out.append(t);
    return out;
}

void MediaStream::addTrack(const TrackPtr &track)
{
    if (!m_tracks.contains(track))
        m_tracks.append(track);
}

void MediaStream::removeTrack(const TrackPtr &track)
{
    m_tracks.removeAll(track);
}

namespace {
// Reads a constraint that may be a plain value or {"exact"/"ideal": value}.
QVariant constraintValue(const QVariant &v)
{
    if (v.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = v.toMap();
        if (m.contains(QStringLiteral("exact")))
            return m.value(QStringLiteral("exact"));
        return m.value(QStringLiteral("ideal"));
    }
    return v;
}
} // namespace

AudioConstraints AudioConstraints::fromVariant(const QVariant &audio)
{
    AudioConstraints c;
    if (audio.typeId() != QMetaType::QVariantMap)
        return c;
    const QVariantMap m = audio.toMap();

    // Legacy entries first, so the standard keys below override them.
    for (const QVariant &opt : m.value(QStringLiteral("optional")).toList()) {
        const QVariantMap o = opt.toMap();
        for (auto it = o.begin(); it != o.end(); ++it) {
            const QString &k = it.key();
            if (k == QLatin1String("googHighpassFilter"))
                c.highPassFilter = it.value().toBool();
            else if (k == QLatin1String("googNoiseSuppression"))
                c.noiseSuppression = it.value().toBool();
            else if (k == QLatin1String("googEchoCancellation"))
                c.echoCancellation = it.value().toBool();
            else if (k == QLatin1String("googAutoGainControl"))
                c.autoGainControl = it.value().toBool();
            else if (k == QLatin1String("googTypingNoiseDetection"))
                c.typingNoiseDetection = it.value().toBool();
            else if (k == QLatin1String("sourceId"))
                c.deviceId = it.value().toString();
        }
    }
    auto readBool = [&](const char *key, bool &out) {
        const QVariant v = constraintValue(m.value(QLatin1String(key)));
        if (v.isValid())
            out = v.toBool();
    };
    readBool("echoCancellation", c.echoCancellation);
    readBool("noiseSuppression", c.noiseSuppression);
    readBool("autoGainControl", c.autoGainControl);
    const QVariant channels = constraintValue(m.value(QStringLiteral("channelCount")));
    if (channels.isValid() && channels.toInt() > 0)
        c.channelCount = channels.toInt();
    const QVariant device = constraintValue(m.value(QStringLiteral("deviceId")));
    if (device.isValid() && !device.toString().isEmpty())
        c.deviceId = device.toString();
    return c;
}

DisplayConstraints DisplayConstraints::fromVariant(const QVariantMap &request)
{
    DisplayConstraints c;
    const QVariantMap video = request.value(QStringLiteral("video")).toMap();
    c.sourceId = constraintValue(video.value(QStringLiteral("deviceId"))).toString();
    const QVariantMap mandatory = video.value(QStringLiteral("mandatory")).toMap();
    auto readInt = [&](const char *key, int &out) {
        QVariant v = mandatory.value(QLatin1String(key));
        if (!v.isValid())
            v = constraintValue(video.value(QLatin1String(key)));
        if (v.isValid() && v.toInt() > 0)
            out = v.toInt();
    };
    readInt("frameRate", c.frameRate);
    readInt("maxWidth", c.maxWidth);
    readInt("maxHeight", c.maxHeight);
    const QVariant audio = request.value(QStringLiteral("audio"));
    c.audio = audio.typeId() == QMetaType::QVariantMap || audio.toBool();
    return c;
}

} // namespace quavel::rtc
