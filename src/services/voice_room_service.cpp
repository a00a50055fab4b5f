/*
 * Runs one member's side of a voice room: a websocket carries JSON signalling frames, and a full
 * mesh of peer connections carries audio and screen video, all forced through TURN relays. connect
 * opens the socket and the microphone, queuing frames until the microphone is ready, then replays
 * them through _onMessage. _onMessage updates room state and starts the offer, answer and
 * candidate coroutines. A per-user SignallingGate counter holds outgoing candidates and queues
 * incoming ones while a negotiation is in progress. Timers drive ICE restarts, a connection
 * watchdog and stats polling. Every change is published through notify, which falls silent after
 * dispose.
 */
#include "voice_room_service.h"

#include "app_config.h"
#include "audio_devices.h"
#include "debug_log.h"
#include "peer_volume.h"
#include "screen_share.h"
#include "sound_fx.h"
#include "voice_quality.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cmath>

using namespace quavel::rtc;

namespace {

// A frame whose required member is missing or of the wrong type: its handling stops.
struct MalformedFrame {
};

// Throws MalformedFrame when the key is absent or not a string. The catch at the end of _onMessage
// then abandons the rest of that frame's handling.
QString requiredText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        throw MalformedFrame{};
    return v.toString();
}

// Absent, null or non-string values all give nullopt, so a sender cannot crash parsing by sending
// a number where text is expected.
std::optional<QString> optionalText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// Numbers may come as integers or reals; ids, seconds and counts are truncated.
std::optional<qint64> optionalInt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    // Only JSON numbers are accepted. Truncation goes toward zero: 3.9 becomes 3 and -2.5 becomes
    // -2. Non-finite values are refused before the cast, so they never reach qint64.
    const double d = v.toDouble();
    if (!std::isfinite(d))
        return std::nullopt;
    return qint64(std::trunc(d));
}

std::optional<int> optionalInt32(const QJsonObject &o, const char *key)
{
    const auto v = optionalInt(o, key);
    if (!v)
        return std::nullopt;
    // Out-of-range values saturate instead of wrapping: 5e9 becomes INT_MAX.
    return int(std::clamp<qint64>(*v, INT_MIN, INT_MAX));
}

// A non-array value gives an empty list. Non-string items are skipped, so ["a", 1, "b"] gives a
// and b.
QStringList nameList(const QJsonValue &v)
{
    QStringList names;
    if (!v.isArray())
        return names;
    for (const QJsonValue &item : v.toArray())
        if (item.isString())
            names.append(item.toString());
    return names;
}

QString errorText(std::exception_ptr error)
{
    // RtcError is caught first so its own text is used. Any other std::exception gives what(), and
    // anything else gives a fixed text.
    try {
        std::rethrow_exception(error);
    } catch (const RtcError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString candidateTyp(const QString &line)
{
    static const QRegularExpression re(QStringLiteral("typ (\\w+)"));
    const auto m = re.match(line);
    // Pulls the candidate type word, for example "relay" from "... typ relay raddr ...". It falls
    // back to "?" so log lines always have a value.
    return m.hasMatch() ? m.captured(1) : QStringLiteral("?");
}

RtpParameters withMaxBitrate(RtpParameters parameters, int kbps)
{
    // A sender with no encodings gets one default encoding; otherwise the limit below would apply
    // to nothing.
    if (parameters.encodings.isEmpty()) {
        RtpEncodingParameters encoding;
        encoding.active = true;
        encoding.numTemporalLayers = 1;
        encoding.scaleResolutionDownBy = 1.0;
        encoding.priority = QStringLiteral("low");
        parameters.encodings.append(encoding);
    }
    for (auto &encoding : parameters.encodings)
        encoding.maxBitrate = kbps * 1000;
    return parameters;
}

} // namespace

RoomEnvironment RoomEnvironment::fromConfig(const AppConfig &config, Engine *engine)
{
    // Copies only the host, port and TURN credentials. The watchdog, ICE restart and stats
    // intervals keep whatever values RoomEnvironment starts with.
    RoomEnvironment env;
    env.engine = engine;
    env.serviceHost = config.serviceHost;
    env.servicePort = config.servicePort;
    env.turnUser = config.turnUser;
    env.turnCredential = config.turnCredential;
    return env;
}

VoiceRoomService::VoiceRoomService(AudioDeviceSettings *audio, int groupId, const QString &username,
                                   VoiceQualitySettings *quality, const QString &token, PeerVolumeSettings *volumes,
                                   RoomEnvironment environment, QObject *parent)
    : QObject(parent), m_audio(audio), m_quality(quality), m_volumes(volumes), m_env(std::move(environment)),
      m_groupId(groupId), m_username(username), m_token(token)
{
    // Either settings object may be null. Then bitrate follows neither the tier preference nor the
    // per-peer volumes.
    if (m_quality)
        QObject::connect(m_quality, &VoiceQualitySettings::changed, this, &VoiceRoomService::_onQualityPrefsChanged);
    if (m_volumes)
        QObject::connect(m_volumes, &PeerVolumeSettings::changed, this, &VoiceRoomService::_applyAllVolumes);
}

VoiceRoomService::~VoiceRoomService() = default;

void VoiceRoomService::notify()
{
    // After dispose, leave still runs and may call notify; its changes are then not emitted.
    if (!_disposed)
        emit changed();
}

QVariantMap VoiceRoomService::_rtcConfig() const
{
    const QString host = m_env.serviceHost;
    // Three TURN addresses on the service host, one TLS-over-TCP and two plain. The relay
    // transport policy makes the engine gather only relay candidates, which the candidate handlers
    // also enforce.
    return {
        {QStringLiteral("iceServers"),
         QVariantList{QVariantMap{
             {QStringLiteral("urls"), QStringList{QStringLiteral("turns:%1:443?transport=tcp").arg(host),
                                                  QStringLiteral("turn:%1:8443?transport=tcp").arg(host),
                                                  QStringLiteral("turn:%1:8443?transport=udp").arg(host)}},
             {QStringLiteral("username"), m_env.turnUser},
             {QStringLiteral("credential"), m_env.turnCredential},
         }}},
        {QStringLiteral("iceTransportPolicy"), QStringLiteral("relay")},
        {QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan")},
        {QStringLiteral("iceCandidatePoolSize"), 0},
        {QStringLiteral("bundlePolicy"), QStringLiteral("max-bundle")},
        {QStringLiteral("rtcpMuxPolicy"), QStringLiteral("require")},
    };
}

// ---------------------------------------------------------------- lifecycle

QCoro::Task<void> VoiceRoomService::connect()
{
    // Once set, the flag makes later calls return at once, so a second call cannot open a second
    // socket or microphone.
    if (m_connectStarted)
        co_return;
    m_connectStarted = true;
    // Every await below can outlive the object. self is checked after each one before any member
    // is touched.
    QPointer<VoiceRoomService> self(this);

    m_state = RoomConnectionState::waitingForPeers;
    notify();

    // The token goes into the address as the service expects it; the address is never logged.
    _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Frames can arrive before the microphone is open. _onFrame queues them while m_reading is
    // false.
    QObject::connect(_socket, &QWebSocket::textMessageReceived, this, &VoiceRoomService::_onFrame);
    QObject::connect(_socket, &QWebSocket::disconnected, this, &VoiceRoomService::_handleSocketClosed);
    // Both this error slot and disconnected may fire for one failure. _handleSocketClosed
    // tolerates the second call.
    QObject::connect(_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError) {
                         // The error text names the failure, never the address with its token.
                         DebugLog::add(QStringLiteral("socket error: %1").arg(_socket->errorString()),
                                       QStringLiteral("error"));
                         _handleSocketClosed();
                     });
    _socket->open(QUrl(QStringLiteral("wss://%1:%2/ws/%3?token=%4")
                           .arg(m_env.serviceHost)
                           .arg(m_env.servicePort)
                           .arg(m_groupId)
                           .arg(m_token)));

    QVariantMap audio;
    // Without either the device or quality settings, audio stays empty and the request falls back
    // to plain audio: true.
    if (m_audio && m_quality)
        audio = m_audio->audioConstraints(m_quality->autoGainControl(), m_quality->echoCancellation(),
                                          m_quality->highPassFilter(), m_quality->noiseSuppression(),
                                          m_quality->typingNoiseDetection());
    StreamPtr stream;
    // Built outside the co_await: GCC 12 miscompiles string literals in an awaited call's arguments.
    QVariantMap request;
    request.insert(QStringLiteral("audio"), audio.isEmpty() ? QVariant(true) : QVariant(audio));
    request.insert(QStringLiteral("video"), false);
    // On failure the error is logged and rethrown to the awaiting caller. m_reading stays false,
    // so later frames keep queuing and nothing is replayed.
    try {
        stream = co_await m_env.engine->getUserMedia(request);
    } catch (...) {
        if (self)
            DebugLog::add(QStringLiteral("microphone failed: %1").arg(errorText(std::current_exception())),
                          QStringLiteral("error"));
        throw;
    }
    if (!self)
        co_return;
    // A dispose that happened while the microphone was opening leaves nothing to own the stream.
    // Its tracks are stopped so the device is released.
    if (_disposed) {
        for (const auto &track : stream->tracks())
            track->stop();
        co_return;
    }
    _localStream = stream;
    // Applies the mute state before any peer connection adds these tracks, so a member who was
    // muted early never sends sound.
    _applyMicState();

    if (m_audio)
        co_await m_audio->applyOutput();
    if (!self || _disposed)
        co_return;

    // m_peers is normally still empty here, because frames are queued, so this usually computes
    // for a room of one. room-info recomputes it. Without quality settings the current value is
    // kept.
    m_bitrateKbps = m_quality ? m_quality->effectiveBitrate(int(m_peers.size()) + 1) : m_bitrateKbps;

    // Draining below is synchronous, so setting the flag first cannot let a new frame overtake the
    // queued ones.
    m_reading = true;
    SoundFx::resetJoinThrottle();
    DebugLog::add(QStringLiteral("connecting: relay-only via turns:%1:443").arg(m_env.serviceHost),
                  QStringLiteral("init"));

    // The single-shot timer is reused. It is stopped and restarted, so only one watchdog check is
    // pending.
    if (_watchdog)
        _watchdog->stop();
    else {
        _watchdog = new QTimer(this);
        _watchdog->setSingleShot(true);
        QObject::connect(_watchdog, &QTimer::timeout, this, &VoiceRoomService::_onWatchdog);
    }
    _watchdog->start(m_env.watchdogMs);
    _startStatsPolling();
    notify();

    // Frames that arrived while the microphone was opening, in arrival order.
    const QStringList pending = std::exchange(m_pendingFrames, QStringList());
    for (const QString &frame : pending) {
        // Handling a frame emits changed, and a slot may delete this object, so liveness is
        // checked before each frame.
        if (!self)
            co_return;
        _onMessage(frame);
    }
}

QCoro::Task<void> VoiceRoomService::leave()
{
    // Teardown order: timers and pending candidates, the leave-call frame, peer connections,
    // screen share, the microphone, then the socket. left is emitted last.
    QPointer<VoiceRoomService> self(this);
    if (_statsTimer)
        _statsTimer->stop();
    if (_watchdog)
        _watchdog->stop();
    m_latencyMs.reset();

    for (QTimer *timer : std::as_const(_iceRestartTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    _iceRestartTimers.clear();
    _heldCandidates.clear();
    _pendingCandidates.clear();

    // Teardown continues even if sending the leave-call frame throws.
    try {
        _send(QJsonObject{{QStringLiteral("type"), QStringLiteral("leave-call")}});
    } catch (...) {
    }

    // Taken out first so nothing started meanwhile finds a half-closed connection, and so
    // the closing finishes even if the owner deletes us while we wait.
    const QHash<QString, PeerConnectionPtr> connections = std::exchange(_connections, QHash<QString, PeerConnectionPtr>());
    _audioSenders.clear();
    _screenSenders.clear();
    for (const auto &connection : connections) {
        try {
            co_await connection->close();
        } catch (...) {
        }
    }
    // The connections are already out of the maps, so an owner that deleted us during the closes
    // only skips the local cleanup below.
    if (!self)
        co_return;

    _stopScreenShareLocal();
    m_remoteScreens.clear();

    if (_localStream) {
        for (const auto &track : _localStream->tracks())
            track->stop();
        _localStream.reset();
    }
    m_reading = false;
    // left is emitted only after the socket has fully disconnected, through a one-shot connection.
    // If no socket is open, it is emitted at once.
    if (_socket && _socket->state() != QAbstractSocket::UnconnectedState) {
        QObject::connect(_socket, &QWebSocket::disconnected, this, &VoiceRoomService::left, Qt::SingleShotConnection);
        _socket->close();
    } else {
        emit left();
    }
}

void VoiceRoomService::dispose()
{
    // Runs only once. Later calls do nothing.
    if (_disposed)
        return;
    _disposed = true;
    // Disconnects the preference signals so no bitrate or volume work starts during teardown.
    if (m_quality)
        QObject::disconnect(m_quality, nullptr, this, nullptr);
    if (m_volumes)
        QObject::disconnect(m_volumes, nullptr, this, nullptr);
    // Starts leave without awaiting it. Its notify calls are silenced by _disposed, but left is
    // still emitted.
    leave();
}

void VoiceRoomService::_handleSocketClosed()
{
    if (_disposed)
        return;
    // Logs the close code only on the first close. The repeated call that error and disconnected
    // can cause finds the state already disconnected and only sets it again.
    if (_socket && m_state != RoomConnectionState::disconnected)
        DebugLog::add(QStringLiteral("socket closed: code=%1 %2").arg(int(_socket->closeCode())).arg(_socket->closeReason()),
                      QStringLiteral("sig"));
    m_state = RoomConnectionState::disconnected;
    notify();
}

// ---------------------------------------------------------------- signalling

void VoiceRoomService::_send(const QJsonObject &message)
{
    // Without a socket the message is silently dropped.
    if (!_socket)
        return;
    _socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void VoiceRoomService::_onFrame(const QString &frame)
{
    // The socket is read only once the microphone is open; earlier frames wait their turn.
    if (!m_reading) {
        m_pendingFrames.append(frame);
        return;
    }
    _onMessage(frame);
}

void VoiceRoomService::_onMessage(const QString &frame)
{
    // Frames that are not a JSON object are ignored. A frame with an unknown type passes through
    // every branch and changes nothing.
    const QJsonDocument doc = QJsonDocument::fromJson(frame.toUtf8());
    if (!doc.isObject())
        return;
    const QJsonObject m = doc.object();
    const QString type = m.value(QLatin1String("type")).toString();
    const QString sig = QStringLiteral("sig");

    try {
        if (type == QLatin1String("room-info")) {
            // room-info must carry a members array. Otherwise the whole frame is dropped before
            // any state is replaced.
            const QJsonValue membersValue = m.value(QLatin1String("members"));
            if (!membersValue.isArray())
                throw MalformedFrame{};
            const QStringList members = nameList(membersValue);
            DebugLog::add(QStringLiteral("joined room, members=[%1]").arg(members.join(QStringLiteral(", "))), sig);
            m_owner = optionalText(m, "owner");
            m_sharer = optionalText(m, "screenshare_sharer");
            // Screen sharing is allowed only when the field is the boolean true; a string or
            // number counts as false.
            m_canScreenShare = m.value(QLatin1String("can_screenshare")).toBool(false) &&
                               m.value(QLatin1String("can_screenshare")).isBool();
            // A missing or non-numeric cap defaults to 5 members.
            m_screenShareCap = optionalInt32(m, "screenshare_cap").value_or(5);
            m_myRole = optionalText(m, "my_role").value_or(QStringLiteral("member"));
            _applyModerationSets(m);
            _applyRoomMutes();
            // The peer list is rebuilt from the frame with duplicates removed. Avatars, styles and
            // animated flags below are merged into earlier entries, not replaced.
            m_peers.clear();
            for (const QString &name : members)
                if (!m_peers.contains(name))
                    m_peers.append(name);
            const QJsonObject avatars = m.value(QLatin1String("avatars")).toObject();
            for (auto it = avatars.begin(); it != avatars.end(); ++it)
                m_avatars.insert(it.key(), it.value().isString() ? std::optional<QString>(it.value().toString())
                                                                 : std::nullopt);
            const QJsonObject styles = m.value(QLatin1String("bubble_styles")).toObject();
            for (auto it = styles.begin(); it != styles.end(); ++it)
                _bubbleStyles.insert(it.key(), BubbleStyle::fromJson(it.value().toObject()));
            const QJsonObject animated = m.value(QLatin1String("animated_avatars")).toObject();
            for (auto it = animated.begin(); it != animated.end(); ++it) {
                if (it.value().isBool() && it.value().toBool())
                    _animatedAvatars.insert(it.key());
                else
                    _animatedAvatars.remove(it.key());
            }
            // The bitrate is only stored here. The offers started below use it to shape their SDP
            // and apply it to their senders.
            if (m_quality)
                m_bitrateKbps = m_quality->effectiveBitrate(int(m_peers.size()) + 1);
            if (m_peers.isEmpty()) {
                m_state = RoomConnectionState::waitingForPeers;
                DebugLog::add(QStringLiteral("room is empty — waiting for someone else to join"),
                              QStringLiteral("init"));
            }
            notify();
            // The joining member makes the offers, to every member listed, and only here.
            _offerToMembers(m_peers);
        } else if (type == QLatin1String("peer-joined")) {
            // A missing username drops the frame. No offer is made here: the newcomer offers
            // through its own room-info.
            const QString name = requiredText(m, "username");
            DebugLog::add(QStringLiteral("%1 joined").arg(name), sig);
            if (m_quality && m_quality->sfxEnabled())
                SoundFx::userJoined();
            if (!m_peers.contains(name))
                m_peers.append(name);
            // The first peer moves the state from waiting to connecting. Later peers leave the
            // state as it is.
            if (m_state == RoomConnectionState::waitingForPeers)
                m_state = RoomConnectionState::connecting;
            m_avatars.insert(name, optionalText(m, "avatar"));
            _bubbleStyles.insert(name, BubbleStyle::fromJson(m.value(QLatin1String("bubble_style")).toObject()));
            if (m.value(QLatin1String("animated_avatar")).isBool() && m.value(QLatin1String("animated_avatar")).toBool())
                _animatedAvatars.insert(name);
            else
                _animatedAvatars.remove(name);
            _reevaluateAutoQuality();
            notify();
        } else if (type == QLatin1String("peer-left") || type == QLatin1String("peer-left-call")) {
            // Both kinds of leave frame remove the peer and close its connection.
            _removePeer(requiredText(m, "username"));
        } else if (type == QLatin1String("offer")) {
            const QString from = requiredText(m, "from");
            const QString sdp = requiredText(m, "sdp");
            DebugLog::add(QStringLiteral("<- offer from %1").arg(from), sig);
            _handleOffer(from, sdp);
        } else if (type == QLatin1String("answer")) {
            const QString from = requiredText(m, "from");
            const QString sdp = requiredText(m, "sdp");
            DebugLog::add(QStringLiteral("<- answer from %1").arg(from), sig);
            _handleAnswer(from, sdp);
        } else if (type == QLatin1String("ice-candidate")) {
            // The candidate value is passed as it is; _handleCandidate checks its shape.
            _handleCandidate(requiredText(m, "from"), m.value(QLatin1String("candidate")));
        } else if (type == QLatin1String("screenshare-state")) {
            const bool active = m.value(QLatin1String("active")).isBool() && m.value(QLatin1String("active")).toBool();
            // Any value other than active: true clears the sharer. Every remote screen video track
            // is then stopped and forgotten.
            m_sharer = active ? optionalText(m, "sharer") : std::nullopt;
            if (!m_sharer) {
                for (const auto &stream : std::as_const(m_remoteScreens))
                    if (stream)
                        for (const auto &track : stream->videoTracks())
                            track->stop();
                m_remoteScreens.clear();
            }
            notify();
        } else if (type == QLatin1String("screenshare-denied")) {
            const QString reason = m.value(QLatin1String("reason")).toString();
            // Each known reason gets its own message. Any other reason gets a generic one. The
            // local capture is stopped in every case.
            if (reason == QLatin1String("not_subscribed"))
                m_screenShareError = QStringLiteral("اشتراک صفحه فقط برای کاربران اشتراکیه.");
            else if (reason == QLatin1String("already_sharing"))
                m_screenShareError = QStringLiteral("%1 داره صفحهاش رو به اشتراک میذاره. هر لحظه فقط یک نفر میتونه.")
                                         .arg(optionalText(m, "sharer").value_or(QString()));
            else if (reason == QLatin1String("room_too_large"))
                m_screenShareError = QStringLiteral("روم بیش از %1 نفره. برای اشتراک صفحه باید کوچیکتر باشه.")
                                         .arg(optionalInt(m, "cap").value_or(m_screenShareCap));
            else
                m_screenShareError = QStringLiteral("اشتراک صفحه ممکن نشد.");
            _stopScreenShareLocal();
            notify();
        } else if (type == QLatin1String("join-blocked")) {
            // A missing count means one blocked member. The first name is shown, with a fallback
            // word when no names came.
            const qint64 n = optionalInt(m, "count").value_or(1);
            if (n == 1) {
                const QStringList names = nameList(m.value(QLatin1String("names")));
                m_joinBlocked = QStringLiteral("%1 خواست وارد روم شه ولی چون داری استریم میکنی، روم پره.")
                                    .arg(names.isEmpty() ? QStringLiteral("یک نفر") : names.first());
            } else {
                m_joinBlocked = QStringLiteral("%1 نفر خواستن وارد روم شن ولی چون داری استریم میکنی، روم پره.").arg(n);
            }
            notify();
        } else if (type == QLatin1String("message-deleted")) {
            // A frame without a numeric id is ignored. Messages without an id never match, because
            // nullopt never equals a value.
            const auto id = optionalInt(m, "id");
            if (!id)
                return;
            m_messages.removeIf([&](const ChatMessage &message) { return message.id == id; });
            // Replies to the deleted message stay in the list but lose their quoted content.
            for (auto &message : m_messages)
                if (message.replyTo == id)
                    message.replyContent.reset();
            notify();
        } else if (type == QLatin1String("room-state")) {
            _applyModerationSets(m);
            _applyRoomMutes();
            // last_action is only logged. The moderation sets above have already been replaced.
            const QJsonValue last = m.value(QLatin1String("last_action"));
            if (last.isObject()) {
                const QJsonObject a = last.toObject();
                DebugLog::add(QStringLiteral("mod: %1 %2 %3")
                                  .arg(a.value(QLatin1String("by")).toString(), a.value(QLatin1String("action")).toString(),
                                       a.value(QLatin1String("target")).toString()),
                              sig);
            }
            notify();
        } else if (type == QLatin1String("mod-denied")) {
            m_moderationMessage = m.value(QLatin1String("reason")).toString() == QLatin1String("target_is_admin")
                                      ? QStringLiteral("نمیتونی روی مدیر کل برنامه اقدامی انجام بدی.")
                                      : QStringLiteral("دسترسی کافی نداری.");
            notify();
        } else if (type == QLatin1String("admin-alert")) {
            m_moderationMessage = requiredText(m, "text");
            notify();
        } else if (type == QLatin1String("room-kicked")) {
            // Being kicked or banned gives no grace time, unlike an exhausted quota.
            m_endReason = RoomEndReason::kicked;
            m_graceSeconds = 0;
            notify();
        } else if (type == QLatin1String("room-banned")) {
            m_endReason = RoomEndReason::banned;
            m_graceSeconds = 0;
            notify();
        } else if (type == QLatin1String("quota")) {
            // A missing field resets the stored value to nullopt instead of keeping the old
            // number.
            m_remainingSeconds = optionalInt32(m, "remaining_seconds");
            m_secondsUntilReset = optionalInt32(m, "seconds_until_reset");
            notify();
        } else if (type == QLatin1String("quota-warning")) {
            m_remainingSeconds = optionalInt32(m, "remaining_seconds");
            m_quotaWarningLevel = optionalInt32(m, "level");
            DebugLog::add(QStringLiteral("quota warning: %1s level")
                              .arg(m_quotaWarningLevel ? QString::number(*m_quotaWarningLevel) : QStringLiteral("?")),
                          sig);
            notify();
        } else if (type == QLatin1String("quota-exhausted")) {
            m_endReason = RoomEndReason::quotaExhausted;
            // Grace defaults to 0 seconds when the frame omits it.
            m_graceSeconds = optionalInt32(m, "grace_seconds").value_or(0);
            m_secondsUntilReset = optionalInt32(m, "seconds_until_reset");
            DebugLog::add(QStringLiteral("daily quota exhausted"), sig);
            notify();
        } else if (type == QLatin1String("subscription-expired")) {
            // Carries no data here, only a refresh for listeners.
            notify();
        } else if (type == QLatin1String("session-replaced")) {
            m_endReason = RoomEndReason::sessionReplaced;
            DebugLog::add(QStringLiteral("session replaced by another device"), sig);
            notify();
        } else if (type == QLatin1String("chat")) {
            ChatMessage message;
            message.username = requiredText(m, "username");
            message.content = requiredText(m, "content");
            // created_at must be a number, or the message is dropped whole.
            const QJsonValue created = m.value(QLatin1String("created_at"));
            if (!created.isDouble())
                throw MalformedFrame{};
            message.createdAt = created.toDouble();
            message.id = optionalInt(m, "id");
            message.replyTo = optionalInt(m, "reply_to");
            message.replyUsername = optionalText(m, "reply_username");
            message.replyContent = optionalText(m, "reply_content");
            // Only others' messages make a sound, and only when both the general and the message
            // sound switches are on.
            if (message.username != m_username && m_quality && m_quality->sfxEnabled() && m_quality->messageSfx()) {
                const qint64 now = SoundFx::now();
                // Throttles the sound: a message within 3000 units of SoundFx::now() after the
                // last sound stays silent, but is still added below.
                if (!_lastMessageSoundAt || now - *_lastMessageSoundAt > 3000) {
                    SoundFx::message();
                    _lastMessageSoundAt = now;
                }
            }
            m_messages.append(message);
            notify();
        }
    } catch (const MalformedFrame &) {
        // Only this frame is abandoned; the visit goes on.
    }
}

void VoiceRoomService::_applyModerationSets(const QJsonObject &m)
{
    // A missing or non-array field gives an empty set, so each call fully replaces all three sets.
    auto toSet = [](const QJsonValue &v) {
        const QStringList names = nameList(v);
        return QSet<QString>(names.begin(), names.end());
    };
    m_moderators = toSet(m.value(QLatin1String("moderators")));
    m_roomMuted = toSet(m.value(QLatin1String("muted")));
    m_bans = toSet(m.value(QLatin1String("bans")));
}

// ---------------------------------------------------------------- commands

void VoiceRoomService::sendChat(const QString &text, std::optional<qint64> replyTo)
{
    // Whitespace-only text is not sent. Nothing is appended to m_messages here; the list grows
    // only from incoming chat frames and prependMessages.
    const QString content = text.trimmed();
    if (content.isEmpty())
        return;
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("chat")}, {QStringLiteral("content"), content}};
    if (replyTo)
        message.insert(QStringLiteral("reply_to"), *replyTo);
    _send(message);
}

void VoiceRoomService::deleteMessage(qint64 id)
{
    // The local list is not changed here; a message-deleted frame removes the message.
    _send({{QStringLiteral("type"), QStringLiteral("delete-message")}, {QStringLiteral("message_id"), id}});
}

void VoiceRoomService::moderate(const QString &type, const QString &target)
{
    // Any type outside this list is silently ignored.
    static const QStringList allowed = {QStringLiteral("mod-grant"), QStringLiteral("mod-revoke"),
                                        QStringLiteral("mod-mute"),  QStringLiteral("mod-unmute"),
                                        QStringLiteral("mod-kick"),  QStringLiteral("mod-ban"),
                                        QStringLiteral("mod-unban")};
    // Only the moderation commands travel through here, never an arbitrary message type.
    if (!allowed.contains(type))
        return;
    _send({{QStringLiteral("type"), type}, {QStringLiteral("target"), target}});
}

// Each consume method returns the stored value and clears it, so each notice is handed out once.
std::optional<RoomNotice> VoiceRoomService::consumeNotice() { return std::exchange(m_notice, std::nullopt); }
std::optional<QString> VoiceRoomService::consumeJoinBlocked() { return std::exchange(m_joinBlocked, std::nullopt); }
std::optional<QString> VoiceRoomService::consumeScreenShareError() { return std::exchange(m_screenShareError, std::nullopt); }
std::optional<QString> VoiceRoomService::consumeModerationMessage() { return std::exchange(m_moderationMessage, std::nullopt); }

void VoiceRoomService::prependMessages(const QList<ChatMessage> &history)
{
    // A message that arrived live while the history was loading is in both: keep the live
    // one. Messages without an id cannot be matched and all stay.
    QSet<qint64> live;
    // Example: live ids are 5 and 6 and history has ids 3, 4 and 5. The result is 3, 4, then the
    // live 5 and 6.
    for (const ChatMessage &m : std::as_const(m_messages))
        if (m.id)
            live.insert(*m.id);
    QList<ChatMessage> merged;
    merged.reserve(history.size() + m_messages.size());
    for (const ChatMessage &m : history)
        if (!m.id || !live.contains(*m.id))
            merged.append(m);
    m_messages = merged + m_messages;
    notify();
}

// ---------------------------------------------------------------- queries

int VoiceRoomService::_rank(const QString &role) const
{
    // admin 3, owner 2, moderator 1; any other role, including unknown ones, is 0.
    if (role == QLatin1String("admin"))
        return 3;
    if (role == QLatin1String("owner"))
        return 2;
    if (role == QLatin1String("moderator"))
        return 1;
    return 0;
}

// Any role other than member counts, including unknown role strings.
bool VoiceRoomService::canModerate() const { return m_myRole != QLatin1String("member"); }

bool VoiceRoomService::canGrantRoles() const
{
    return m_myRole == QLatin1String("owner") || m_myRole == QLatin1String("admin");
}

bool VoiceRoomService::iAmRoomMuted() const { return m_roomMuted.contains(m_username); }
bool VoiceRoomService::iAmSharing() const { return m_sharer == m_username; }

// Own messages can always be deleted.
bool VoiceRoomService::canDeleteMessageFrom(const QString &author) const
{
    if (author == m_username)
        return true;
    if (m_myRole == QLatin1String("member"))
        return false;
    // An author's rank comes only from owner and moderator data, so it is at most 2. Example: a
    // moderator (1) cannot delete another moderator's message (1 > 1 is false), while an owner (2)
    // can.
    const int authorRank = (m_owner == author) ? 2 : m_moderators.contains(author) ? 1 : 0;
    return _rank(m_myRole) > authorRank;
}

BubbleStyle VoiceRoomService::styleFor(const QString &user) const { return _bubbleStyles.value(user, BubbleStyle{}); }
bool VoiceRoomService::hasAnimatedAvatar(const QString &user) const { return _animatedAvatars.contains(user); }

// ---------------------------------------------------------------- mesh

bool VoiceRoomService::_isRelayCandidate(const QString &line)
{
    // Matches the candidate type word " typ relay". Empty lines, such as the end-of-candidates
    // marker, never match.
    return !line.isEmpty() && line.contains(QLatin1String(" typ relay"));
}

QCoro::Task<void> VoiceRoomService::_offerToMembers(QStringList members)
{
    QPointer<VoiceRoomService> self(this);
    for (const QString &user : members) {
        // Stops offering once the object is gone or disposed; the remaining members are skipped.
        if (!self || _disposed)
            co_return;
        try {
            co_await _createPeerConnection(user, true);
        } catch (...) {
            // One member's failure must not leave the members after it without an offer:
            // they never offer to a newcomer themselves.
            if (self)
                DebugLog::add(QStringLiteral("offer to %1 failed: %2").arg(user, errorText(std::current_exception())),
                              QStringLiteral("error"));
        }
    }
}

// Marks a negotiation in progress with one user for as long as it lives. Nested gates for the same
// user add up in a counter. The QPointer lets a gate outlive the service without touching it.
struct VoiceRoomService::SignallingGate {
    SignallingGate(VoiceRoomService *room, QString who) : room(room), user(std::move(who)) { room->_beginSignalling(user); }
    ~SignallingGate()
    {
        if (room)
            room->_endSignalling(user);
    }
    SignallingGate(const SignallingGate &) = delete;
    SignallingGate &operator=(const SignallingGate &) = delete;
    QPointer<VoiceRoomService> room;
    QString user;
};

void VoiceRoomService::_beginSignalling(const QString &user)
{
    _signalling[user] += 1;
}

void VoiceRoomService::_endSignalling(const QString &user)
{
    // Only the last gate to close for a user flushes; earlier ones just decrement.
    if (--_signalling[user] > 0)
        return;
    _signalling.remove(user);
    // Both queues are taken out of the maps even when the flush below is skipped, so candidates
    // for a vanished connection are dropped.
    const QList<QJsonObject> held = _heldCandidates.take(user);
    QList<IceCandidate> pending = _pendingCandidates.take(user);
    const PeerConnectionPtr connection = _connections.value(user);
    if (!connection || _disposed)
        return;
    // Held outgoing candidates are sent in gathering order, after the offer or answer that the
    // gate covered.
    for (const QJsonObject &message : held)
        _send(message);
    if (pending.isEmpty())
        return;
    // Incoming candidates need a remote description. Without one they go back into the queue for
    // the next gate to close.
    if (connection->remoteDescription())
        _addCandidates(connection, std::move(pending));
    else
        _pendingCandidates.insert(user, std::move(pending));
}

QCoro::Task<void> VoiceRoomService::_addCandidates(PeerConnectionPtr connection, QList<IceCandidate> candidates)
{
    // Each candidate is added on its own, so one rejected candidate does not stop the rest.
    for (const IceCandidate &candidate : candidates) {
        try {
            co_await connection->addIceCandidate(candidate);
        } catch (...) {
        }
    }
}

QCoro::Task<VoiceRoomService::PeerConnectionPtr> VoiceRoomService::_createPeerConnection(QString user, bool offerer)
{
    QPointer<VoiceRoomService> self(this);
    // The gate covers the whole setup, so candidates gathered or received meanwhile are held or
    // queued.
    SignallingGate gate(this, user);
    const Configuration configuration = Configuration::fromVariant(_rtcConfig());
    PeerConnectionPtr connection = co_await m_env.engine->createPeerConnection(configuration);
    // A connection finished after dispose is closed at once and never registered.
    if (!self || _disposed) {
        co_await connection->close();
        co_return connection;
    }
    // Registered before the awaits below, so incoming candidates and answers for this user can
    // find it.
    _connections.insert(user, connection);
    if (_localStream) {
        for (const auto &track : _localStream->tracks()) {
            SenderPtr sender = connection->addTrack(track, _localStream);
            // Only the audio sender is recorded. Bitrate changes and microphone switches reach
            // peers through _audioSenders.
            if (track->kind() == QLatin1String("audio"))
                _audioSenders.insert(user, sender);
        }
    }
    // Handlers are attached before the offer is set locally, so no candidate gathered after
    // setLocalDescription is missed.
    _attachHandlers(user, connection);
    if (offerer) {
        SessionDescription offer = co_await connection->createOffer();
        if (!self)
            co_return connection;
        offer.sdp = _shapeAudioSdp(offer.sdp, m_bitrateKbps);
        co_await connection->setLocalDescription(offer);
        if (!self)
            co_return connection;
        _send({{QStringLiteral("type"), QStringLiteral("offer")},
               {QStringLiteral("target"), user},
               {QStringLiteral("sdp"), offer.sdp}});
        // Caps every audio sender, including this new one, at the current bitrate, without a room
        // notice.
        co_await _applyBitrate(m_bitrateKbps, false);
    }
    co_return connection;
}

void VoiceRoomService::_attachHandlers(const QString &user, const PeerConnectionPtr &connection)
{
    PeerConnection *pc = connection.get();
    QObject::connect(pc, &PeerConnection::iceCandidate, this, [this, user](const IceCandidate &candidate) {
        const QString line = candidate.candidate;
        // An empty line is the end-of-candidates marker. It is logged and not forwarded.
        if (line.isEmpty()) {
            DebugLog::add(QStringLiteral("%1: end-of-candidates marker").arg(user));
            return;
        }
        static const QRegularExpression raddrRe(QStringLiteral("raddr (\\S+) rport (\\d+)"));
        const auto raddr = raddrRe.match(line);
        DebugLog::add(QStringLiteral("%1: gathered typ=%2 proto=%3%4")
                          .arg(user, candidateTyp(line),
                               line.contains(QLatin1String(" tcp ")) ? QStringLiteral("tcp") : QStringLiteral("udp"),
                               raddr.hasMatch()
                                   ? QStringLiteral(" raddr=%1:%2").arg(raddr.captured(1), raddr.captured(2))
                                   : QString()));
        // Only relay candidates leave this device. Host or reflexive ones would reveal its
        // addresses.
        if (!_isRelayCandidate(line)) {
            DebugLog::add(QStringLiteral("%1: DROPPED non-relay candidate").arg(user), QStringLiteral("warn"));
            return;
        }
        // Counts relay candidates per user for the gathering report and the watchdog. Any relay
        // candidate clears the relay failure flag.
        _relayCandidates[user] += 1;
        m_relayFailed = false;
        const QJsonObject message{
            {QStringLiteral("type"), QStringLiteral("ice-candidate")},
            {QStringLiteral("target"), user},
            {QStringLiteral("candidate"),
             QJsonObject{{QStringLiteral("candidate"), line},
                         {QStringLiteral("sdpMid"), candidate.sdpMid.isNull() ? QJsonValue() : QJsonValue(candidate.sdpMid)},
                         {QStringLiteral("sdpMLineIndex"),
                          candidate.sdpMLineIndex ? QJsonValue(*candidate.sdpMLineIndex) : QJsonValue()}}}};
        // While a negotiation with this user is in progress, candidates wait until _endSignalling
        // sends them after the description.
        if (_signalling.value(user) > 0)
            _heldCandidates[user].append(message);
        else
            _send(message);
    });
    QObject::connect(pc, &PeerConnection::iceGatheringStateChanged, this, [this, user](IceGatheringState state) {
        DebugLog::add(QStringLiteral("%1: gathering=%2").arg(user, toText(state)));
        if (state != IceGatheringState::Complete)
            return;
        // Zero relay candidates when gathering completes marks relay failure for the whole room.
        const int n = _relayCandidates.value(user, 0);
        if (n != 0) {
            DebugLog::add(QStringLiteral("%1: %2 relay candidate(s) ready").arg(user).arg(n));
        } else {
            m_relayFailed = true;
            DebugLog::add(QStringLiteral("%1: gathering finished with ZERO relay candidates. The phone could not get an "
                                         "allocation from coturn — check that turns:%2:443 is reachable from this network.")
                              .arg(user, m_env.serviceHost),
                          QStringLiteral("error"));
            notify();
        }
    });
    QObject::connect(pc, &PeerConnection::iceConnectionStateChanged, this, [this, user](IceConnectionState state) {
        DebugLog::add(QStringLiteral("%1: iceState=%2").arg(user, toText(state)));
        // The room has one shared state, so the latest change of any single peer overwrites it.
        switch (state) {
        case IceConnectionState::Connected:
        case IceConnectionState::Completed:
            m_state = RoomConnectionState::relayed;
            break;
        case IceConnectionState::Failed:
            m_state = RoomConnectionState::failed;
            // Both failure and disconnection schedule a restart; the timer merges repeated events.
            _scheduleIceRestart(user);
            break;
        case IceConnectionState::Disconnected:
            m_state = RoomConnectionState::reconnecting;
            _scheduleIceRestart(user);
            break;
        default:
            break;
        }
        notify();
    });
    QObject::connect(pc, &PeerConnection::track, this, [this, user](const TrackEvent &event) {
        if (!event.track)
            return;
        // Video tracks are remote screen shares keyed by user. Without a stream they are ignored.
        if (event.track->kind() == QLatin1String("video")) {
            if (!event.streams.isEmpty()) {
                m_remoteScreens.insert(user, event.streams.first());
                notify();
            }
            return;
        }
        // An audio track is used only when it comes with a stream. Its first audio track becomes
        // the one whose volume is controlled.
        if (event.streams.isEmpty())
            return;
        const StreamPtr stream = event.streams.first();
        _remoteStreams.insert(user, stream);
        const auto audio = stream->audioTracks();
        if (!audio.isEmpty())
            _remoteAudioTracks.insert(user, audio.first());
        for (const auto &track : audio)
            track->setEnabled(!m_isDeafened);
        _applyVolume(user);
        notify();
    });
}

QCoro::Task<void> VoiceRoomService::_handleOffer(QString from, QString sdp)
{
    QPointer<VoiceRoomService> self(this);
    // When the connection is new, _createPeerConnection opens a second gate for the same user. The
    // counter keeps candidates held until both gates close.
    SignallingGate gate(this, from);
    try {
        PeerConnectionPtr connection = _connections.value(from);
        // An existing connection means this is a renegotiation, such as screen video being added,
        // and it is answered on that connection.
        if (connection) {
            DebugLog::add(QStringLiteral("renegotiation offer from %1").arg(from), QStringLiteral("sig"));
        } else {
            connection = co_await _createPeerConnection(from, false);
            if (!self || _disposed)
                co_return;
        }
        // A named value, never a braced temporary, in an awaited call: GCC 12 destroys such
        // temporaries twice inside coroutines.
        const SessionDescription remote{SdpType::Offer, sdp};
        co_await connection->setRemoteDescription(remote);
        if (!self)
            co_return;
        SessionDescription answer = co_await connection->createAnswer();
        if (!self)
            co_return;
        answer.sdp = _shapeAudioSdp(answer.sdp, m_bitrateKbps);
        co_await connection->setLocalDescription(answer);
        if (!self)
            co_return;
        _send({{QStringLiteral("type"), QStringLiteral("answer")},
               {QStringLiteral("target"), from},
               {QStringLiteral("sdp"), answer.sdp}});
        // An offer can come before peer-joined for the same user. The sender is then added here
        // and the bitrate re-evaluated.
        if (!m_peers.contains(from)) {
            m_peers.append(from);
            _reevaluateAutoQuality();
        }
        // Re-caps all audio senders, including the one added for this peer, without a notice.
        co_await _applyBitrate(m_bitrateKbps, false);
    } catch (...) {
        // The engine refused this offer; the ICE restart is the recovery path.
    }
}

QCoro::Task<void> VoiceRoomService::_handleAnswer(QString from, QString sdp)
{
    const PeerConnectionPtr connection = _connections.value(from);
    // An answer for a user with no connection is ignored.
    if (!connection)
        co_return;
    SignallingGate gate(this, from);
    try {
        const SessionDescription remote{SdpType::Answer, sdp};
        co_await connection->setRemoteDescription(remote);
    } catch (...) {
    }
}

QCoro::Task<void> VoiceRoomService::_handleCandidate(QString from, QJsonValue candidate)
{
    const PeerConnectionPtr connection = _connections.value(from);
    // A connection for the sender may still be on its way (its offer is being applied).
    const bool settingUp = _signalling.value(from) > 0;
    // Candidates are dropped when there is no connection and none is being set up, or when the
    // value is not an object.
    if ((!connection && !settingUp) || !candidate.isObject())
        co_return;
    const QJsonObject c = candidate.toObject();
    const QString line = c.value(QLatin1String("candidate")).toString();
    DebugLog::add(QStringLiteral("<- candidate from %1 typ=%2").arg(from, candidateTyp(line)), QStringLiteral("sig"));
    // Relay only, both ways: a peer that offers anything else would expose addresses.
    if (!_isRelayCandidate(line))
        co_return;
    IceCandidate ice;
    ice.candidate = line;
    // A missing sdpMid becomes a null string, and a non-numeric index leaves sdpMLineIndex unset.
    ice.sdpMid = c.value(QLatin1String("sdpMid")).isString() ? c.value(QLatin1String("sdpMid")).toString() : QString();
    if (c.value(QLatin1String("sdpMLineIndex")).isDouble())
        ice.sdpMLineIndex = int(c.value(QLatin1String("sdpMLineIndex")).toDouble());
    // Candidates are queued while a gate is open or before the remote description exists;
    // _endSignalling applies them later.
    if (settingUp || !connection->remoteDescription()) {
        _pendingCandidates[from].append(ice);
        co_return;
    }
    try {
        co_await connection->addIceCandidate(ice);
    } catch (...) {
    }
}

QCoro::Task<void> VoiceRoomService::_removePeer(QString user)
{
    QPointer<VoiceRoomService> self(this);
    // Every per-user entry is removed, so a later rejoin under the same name starts clean.
    m_peers.removeAll(user);
    if (QTimer *timer = _iceRestartTimers.take(user)) {
        timer->stop();
        timer->deleteLater();
    }
    const PeerConnectionPtr connection = _connections.take(user);
    _heldCandidates.remove(user);
    _pendingCandidates.remove(user);
    _audioSenders.remove(user);
    _remoteStreams.remove(user);
    _remoteAudioTracks.remove(user);
    m_peerLevels.remove(user);
    _bubbleStyles.remove(user);
    _animatedAvatars.remove(user);
    // When the last peer leaves, the room goes back to waiting and the relay failure flag is
    // cleared.
    if (m_peers.isEmpty()) {
        m_state = RoomConnectionState::waitingForPeers;
        m_relayFailed = false;
    }
    // With auto quality on, a smaller room can raise the bitrate and announce the change.
    _reevaluateAutoQuality();
    notify();
    // Forgotten first, closed after: a frame that arrives meanwhile never finds a closing connection.
    if (connection) {
        try {
            co_await connection->close();
        } catch (...) {
        }
    }
}

QCoro::Task<void> VoiceRoomService::_renegotiate(QString user, PeerConnectionPtr connection)
{
    QPointer<VoiceRoomService> self(this);
    // The gate holds candidates until the new offer is sent.
    SignallingGate gate(this, user);
    try {
        SessionDescription offer = co_await connection->createOffer();
        if (!self)
            co_return;
        offer.sdp = _shapeAudioSdp(offer.sdp, m_bitrateKbps);
        co_await connection->setLocalDescription(offer);
        if (!self)
            co_return;
        // The renegotiate flag goes along with the offer. The receiver's _handleOffer recognises
        // the renegotiation by its existing connection.
        _send({{QStringLiteral("type"), QStringLiteral("offer")},
               {QStringLiteral("target"), user},
               {QStringLiteral("sdp"), offer.sdp},
               {QStringLiteral("renegotiate"), true}});
        DebugLog::add(QStringLiteral("renegotiating with %1 for video").arg(user), QStringLiteral("sig"));
    } catch (...) {
        if (self)
            DebugLog::add(QStringLiteral("renegotiation with %1 failed: %2").arg(user, errorText(std::current_exception())),
                          QStringLiteral("error"));
    }
}

void VoiceRoomService::_scheduleIceRestart(const QString &user)
{
    QTimer *timer = _iceRestartTimers.value(user);
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        // One timer per user is created once and reused for later failures; _removePeer and leave
        // delete it.
        QObject::connect(timer, &QTimer::timeout, this, [this, user] { _iceRestart(user); });
        _iceRestartTimers.insert(user, timer);
    }
    // Restarting the timer collapses a burst of failures into one restart after the last.
    timer->start(m_env.iceRestartMs);
}

QCoro::Task<void> VoiceRoomService::_iceRestart(QString user)
{
    QPointer<VoiceRoomService> self(this);
    const PeerConnectionPtr connection = _connections.value(user);
    // The restart is skipped if the peer left or the room was disposed while the timer ran.
    if (!connection || _disposed)
        co_return;
    SignallingGate gate(this, user);
    try {
        // iceRestart makes the offer carry new ICE credentials, so both sides gather fresh relay
        // candidates on the same connection.
        OfferOptions options;
        options.iceRestart = true;
        SessionDescription offer = co_await connection->createOffer(options);
        if (!self || _disposed)
            co_return;
        offer.sdp = _shapeAudioSdp(offer.sdp, m_bitrateKbps);
        co_await connection->setLocalDescription(offer);
        if (!self || _disposed)
            co_return;
        _send({{QStringLiteral("type"), QStringLiteral("offer")},
               {QStringLiteral("target"), user},
               {QStringLiteral("sdp"), offer.sdp}});
    } catch (...) {
    }
}

// ---------------------------------------------------------------- bitrate

QString VoiceRoomService::_shapeAudioSdp(const QString &sdp, int kbps)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    // Finds the Opus payload type at 48 kHz, case-insensitively. Only the first match is used.
    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+)\\s+opus/48000"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QStringList lines = sdp.split(lineBreak);
    QString pt;
    for (const QString &line : lines) {
        const auto match = rtpmap.match(line);
        if (match.hasMatch()) {
            pt = match.captured(1);
            break;
        }
    }
    // With no Opus line, pt is empty and these prefixes are never used, because hasOpus is false.
    const QString fmtpPrefix = QStringLiteral("a=fmtp:%1 ").arg(pt);
    const QString rtpmapPrefix = QStringLiteral("a=rtpmap:%1 ").arg(pt);
    // Mono Opus with in-band FEC and DTX, variable bitrate, capped at kbps × 1000. Example: 24
    // gives maxaveragebitrate=24000.
    const QString fmtp = fmtpPrefix + QStringLiteral("minptime=10;useinbandfec=1;usedtx=1;stereo=0;sprop-stereo=0;cbr=0") +
                         QStringLiteral(";maxaveragebitrate=%1").arg(kbps * 1000);
    const bool hasOpus = !pt.isEmpty();
    const bool hasFmtp = hasOpus && std::any_of(lines.begin(), lines.end(), [&](const QString &l) {
                             return l.startsWith(fmtpPrefix);
                         });

    QStringList out;
    bool inAudio = false;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("m="))) {
            // Each m-line starts a section. Only audio sections are rewritten; video sections pass
            // through unchanged.
            inAudio = line.startsWith(QLatin1String("m=audio"));
            out.append(line);
            if (inAudio) {
                // The bandwidth lines go straight after the m-line. Example: 24 kbps gives b=AS:24
                // and b=TIAS:24000.
                out.append(QStringLiteral("b=AS:%1").arg(kbps));
                out.append(QStringLiteral("b=TIAS:%1").arg(kbps * 1000));
            }
            continue;
        }
        // Existing bandwidth lines in an audio section are dropped, so only the lines added above
        // remain.
        if (inAudio && line.startsWith(QLatin1String("b=")))
            continue;
        if (inAudio && hasOpus && line.startsWith(fmtpPrefix)) {
            out.append(fmtp);
            continue;
        }
        out.append(line);
        // Without an existing fmtp line, the new one is placed right after the Opus rtpmap line.
        if (inAudio && hasOpus && !hasFmtp && line.startsWith(rtpmapPrefix))
            out.append(fmtp);
    }
    // A trailing line break becomes an empty last element when split, so the join keeps the final
    // CRLF.
    return out.join(QStringLiteral("\r\n"));
}

QCoro::Task<void> VoiceRoomService::_applyMaxBitrate(SenderPtr sender, int kbps)
{
    try {
        // Reads the sender's current parameters and writes them back with the new limit.
        co_await sender->setParameters(withMaxBitrate(sender->parameters(), kbps));
    } catch (...) {
        // The sender keeps its old limit.
    }
}

QCoro::Task<void> VoiceRoomService::_applyBitrate(int kbps, bool announce)
{
    QPointer<VoiceRoomService> self(this);
    // Compared before the overwrite below, so the notice knows whether quality went down.
    const bool wentDown = kbps < m_bitrateKbps;
    m_bitrateKbps = kbps;
    const auto senders = _audioSenders.values();
    for (const auto &sender : senders) {
        // Senders are updated one at a time from a copy of the list, so peers added or removed
        // during the awaits do not disturb the loop.
        co_await _applyMaxBitrate(sender, kbps);
        if (!self)
            co_return;
    }
    if (announce)
        m_notice = RoomNotice{autoChangeReason(int(m_peers.size()) + 1, kbps), wentDown};
    notify();
}

void VoiceRoomService::_reevaluateAutoQuality()
{
    // Only automatic quality reacts to room size, and such changes are announced to the user.
    if (!m_quality || !m_quality->isAuto())
        return;
    const int next = m_quality->effectiveBitrate(int(m_peers.size()) + 1);
    if (next != m_bitrateKbps)
        _applyBitrate(next, true);
}

void VoiceRoomService::_onQualityPrefsChanged()
{
    if (!m_quality)
        return;
    // A preference change is applied whether auto is on or off, since effectiveBitrate covers
    // both, and it is not announced.
    const int next = m_quality->effectiveBitrate(int(m_peers.size()) + 1);
    if (next != m_bitrateKbps)
        _applyBitrate(next, false);
}

// ---------------------------------------------------------------- statistics

void VoiceRoomService::_startStatsPolling()
{
    if (!_statsTimer) {
        _statsTimer = new QTimer(this);
        // The timer repeats and is restarted on each call, so only one polling cadence runs.
        QObject::connect(_statsTimer, &QTimer::timeout, this, [this] { _statsTick(); });
    }
    _statsTimer->stop();
    _statsTimer->start(m_env.statsIntervalMs);
}

QCoro::Task<void> VoiceRoomService::_statsTick()
{
    // A slow engine must not pile up ticks behind each other.
    if (m_statsInFlight)
        co_return;
    m_statsInFlight = true;
    QPointer<VoiceRoomService> self(this);
    double ownMax = 0.0;
    bool pairSucceeded = false;
    bool relaySeen = false;
    std::optional<double> bestRtt;
    // Iterates a copy, because peers can join or leave while getStats is awaited.
    const auto connections = _connections;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        StatsReportList reports;
        try {
            reports = co_await it.value()->getStats();
        } catch (...) {
            if (!self)
                co_return;
            // A connection whose stats fail is skipped; the others still count.
            continue;
        }
        if (!self)
            co_return;
        for (const StatsReport &report : reports) {
            const QString kind = report.value(QStringLiteral("kind")).toString();
            const QVariant level = report.value(QStringLiteral("audioLevel"));
            // The incoming audio level is stored per peer. The own level is the highest seen
            // across every media-source or outbound report of every connection.
            if (report.type == QLatin1String("inbound-rtp") && kind == QLatin1String("audio") && level.isValid()) {
                m_peerLevels.insert(it.key(), level.toDouble());
            } else if ((report.type == QLatin1String("media-source") || report.type == QLatin1String("outbound-rtp")) &&
                       kind == QLatin1String("audio") && level.isValid()) {
                ownMax = std::max(ownMax, level.toDouble());
            } else if (report.type == QLatin1String("local-candidate") &&
                       report.value(QStringLiteral("candidateType")).toString() == QLatin1String("relay")) {
                relaySeen = true;
            } else if (report.type == QLatin1String("candidate-pair") &&
                       report.value(QStringLiteral("state")).toString() == QLatin1String("succeeded")) {
                pairSucceeded = true;
                const QVariant rtt = report.value(QStringLiteral("currentRoundTripTime"));
                bool ok = false;
                const double seconds = rtt.toDouble(&ok);
                // Round-trip time comes in seconds. The lowest value over all succeeded pairs, in
                // ms, is kept.
                if (rtt.isValid() && ok && std::isfinite(seconds)) {
                    const double ms = seconds * 1000;
                    if (!bestRtt || ms < *bestRtt)
                        bestRtt = ms;
                }
            }
        }
    }
    m_statsInFlight = false;
    if (bestRtt) {
        const int sample = int(std::lround(*bestRtt));
        // Smooths by weighting the old value three to one, with integer division. Example:
        // previous 100 and sample 200 give (300 + 200) / 4 = 125.
        m_latencyMs = m_latencyMs ? (3 * *m_latencyMs + sample) / 4 : sample;
    }
    // A muted user always shows level 0, even if the stats still report sound.
    m_myLevel = m_isMuted ? 0.0 : ownMax;
    // Stats can promote the room to relayed even when no ICE connected event arrived.
    if (pairSucceeded && relaySeen && m_state != RoomConnectionState::relayed)
        m_state = RoomConnectionState::relayed;
    notify();
}

void VoiceRoomService::_onWatchdog()
{
    if (_disposed)
        return;
    // Alone in the room, nothing counts as a failure.
    if (m_peers.isEmpty()) {
        DebugLog::add(QStringLiteral("alone in room; nothing to connect to yet"), QStringLiteral("init"));
        return;
    }
    if (m_state == RoomConnectionState::relayed)
        return;
    int n = 0;
    // Sums relay candidates across all peers, to tell an unreachable relay apart from a peer that
    // never connected.
    for (int count : std::as_const(_relayCandidates))
        n += count;
    if (n != 0) {
        DebugLog::add(QStringLiteral("15s elapsed with %1 relay candidate(s) but no connected pair. The other side may "
                                     "not be reaching coturn.")
                          .arg(n),
                      QStringLiteral("error"));
    } else {
        DebugLog::add(QStringLiteral("15s elapsed, still no relay candidates. coturn is unreachable from this network on "
                                     "turns:443."),
                      QStringLiteral("error"));
        // Only the zero-candidate case sets relay failure.
        m_relayFailed = true;
    }
    notify();
}

// ---------------------------------------------------------------- audio controls

void VoiceRoomService::toggleMute()
{
    // A member muted by a moderator cannot unmute themselves. They get a message instead.
    if (iAmRoomMuted()) {
        m_moderationMessage = QStringLiteral("توسط مدیر روم بیصدا شدی و نمیتونی خودت بازش کنی.");
        notify();
        return;
    }
    m_isMuted = !m_isMuted;
    _applyMicState();
    if (m_quality && m_quality->sfxEnabled() && m_quality->micSfx()) {
        if (m_isMuted)
            SoundFx::micOff();
        else
            SoundFx::micOn();
    }
    notify();
}

void VoiceRoomService::_applyMicState()
{
    if (!_localStream)
        return;
    // The track is live only when neither the user nor a moderator has muted it.
    const bool enabled = !m_isMuted && !iAmRoomMuted();
    for (const auto &track : _localStream->audioTracks())
        track->setEnabled(enabled);
}

void VoiceRoomService::toggleDeafen()
{
    m_isDeafened = !m_isDeafened;
    // Deafening disables every remote audio track and also forces each volume to 0 through
    // _applyAllVolumes.
    for (const auto &stream : std::as_const(_remoteStreams))
        if (stream)
            for (const auto &track : stream->audioTracks())
                track->setEnabled(!m_isDeafened);
    _applyAllVolumes();
}

void VoiceRoomService::togglePeerMute(const QString &user)
{
    // Only changes the stored volume setting. Its changed signal reaches _applyAllVolumes through
    // the constructor's connection.
    if (m_volumes)
        m_volumes->toggleMute(user);
}

void VoiceRoomService::_applyAllVolumes()
{
    const auto users = _remoteAudioTracks.keys();
    for (const QString &user : users)
        _applyVolume(user);
    notify();
}

QCoro::Task<void> VoiceRoomService::_applyVolume(QString user)
{
    const TrackPtr track = _remoteAudioTracks.value(user);
    if (!track)
        co_return;
    // Without volume settings each peer plays at 1.0. Deafen or a room mute on that peer forces 0.
    double volume = m_volumes ? m_volumes->volumeFor(user) : 1.0;
    if (m_isDeafened || m_roomMuted.contains(user))
        volume = 0;
    QPointer<VoiceRoomService> self(this);
    try {
        co_await track->setVolume(volume);
    } catch (...) {
        if (self)
            DebugLog::add(QStringLiteral("setVolume failed for %1: %2").arg(user, errorText(std::current_exception())),
                          QStringLiteral("warn"));
    }
}

void VoiceRoomService::_applyRoomMutes()
{
    // Runs after the moderation sets change, so room-muted peers go silent and the own microphone
    // follows its room mute.
    const auto users = _remoteAudioTracks.keys();
    for (const QString &user : users)
        _applyVolume(user);
    _applyMicState();
    notify();
}

// ---------------------------------------------------------------- devices

QCoro::Task<bool> VoiceRoomService::switchInputDevice()
{
    QPointer<VoiceRoomService> self(this);
    try {
        QVariantMap audio;
        // Uses the same constraints as connect, so the new microphone keeps the chosen processing
        // switches.
        if (m_audio && m_quality)
            audio = m_audio->audioConstraints(m_quality->autoGainControl(), m_quality->echoCancellation(),
                                              m_quality->highPassFilter(), m_quality->noiseSuppression(),
                                              m_quality->typingNoiseDetection());
        QVariantMap request;
        request.insert(QStringLiteral("audio"), audio.isEmpty() ? QVariant(true) : QVariant(audio));
        request.insert(QStringLiteral("video"), false);
        const StreamPtr stream = co_await m_env.engine->getUserMedia(request);
        // Nothing owns the new stream once the object is gone, so its tracks are stopped.
        if (!self) {
            for (const auto &track : stream->tracks())
                track->stop();
            co_return false;
        }
        const auto tracks = stream->audioTracks();
        if (tracks.isEmpty())
            throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("the new microphone has no audio track"));
        const TrackPtr track = tracks.first();
        // The new track inherits the current mute state before it is sent to anyone.
        track->setEnabled(!m_isMuted && !iAmRoomMuted());
        const auto senders = _audioSenders.values();
        // Replacing the track on each sender swaps the microphone without renegotiation.
        for (const auto &sender : senders) {
            co_await sender->replaceTrack(track);
            if (!self)
                co_return false;
        }
        // The old stream is stopped only after every sender has switched, so a failure above keeps
        // the old microphone working.
        const StreamPtr old = std::exchange(_localStream, stream);
        if (old)
            for (const auto &t : old->tracks())
                t->stop();
        const auto selected = m_audio ? m_audio->selectedInput() : std::nullopt;
        DebugLog::add(QStringLiteral("microphone switched to %1").arg(selected ? selected->label : QStringLiteral("default")),
                      QStringLiteral("init"));
        notify();
        co_return true;
    } catch (...) {
        if (self)
            DebugLog::add(QStringLiteral("microphone switch failed: %1").arg(errorText(std::current_exception())),
                          QStringLiteral("error"));
        co_return false;
    }
}

// ---------------------------------------------------------------- screen share

QCoro::Task<void> VoiceRoomService::_applyScreenBitrate(SenderPtr sender, int kbps)
{
    co_await _applyMaxBitrate(std::move(sender), kbps);
}

QCoro::Task<bool> VoiceRoomService::startScreenShare(ScreenShareSettings *settings, const QString &sourceId)
{
    QPointer<VoiceRoomService> self(this);
    // Three checks come before any capture: the permission from room-info, no other member
    // sharing, and room size against the cap. Example: with a cap of 5, four peers plus the user
    // pass, five peers are refused.
    if (!m_canScreenShare) {
        m_screenShareError = QStringLiteral("اشتراک صفحه فقط برای کاربران اشتراکیه.");
        notify();
        co_return false;
    }
    if (m_sharer && *m_sharer != m_username) {
        m_screenShareError = QStringLiteral("%1 داره صفحهاش رو به اشتراک میذاره.").arg(*m_sharer);
        notify();
        co_return false;
    }
    if (m_peers.size() + 1 > m_screenShareCap) {
        m_screenShareError = QStringLiteral("روم بیش از %1 نفره. برای اشتراک صفحه باید کوچیکتر باشه.").arg(m_screenShareCap);
        notify();
        co_return false;
    }
    QPointer<ScreenShareSettings> share(settings);
    const bool wantAudio = settings->systemAudio();
    const int width = settings->width(), height = settings->maxHeight(), fps = settings->frameRate();
    const int kbps = settings->bitrateKbps();
    try {
        const QVariantMap constraints = settings->mediaConstraintsFor(sourceId);
        const StreamPtr stream = co_await m_env.engine->getDisplayMedia(constraints);
        if (!self) {
            for (const auto &t : stream->tracks())
                t->stop();
            co_return false;
        }
        _localScreenStream = stream;
        // A missing system audio track is not an error. The settings are told, so the option can
        // be disabled.
        if (wantAudio && stream->audioTracks().isEmpty()) {
            if (share)
                share->markSystemAudioUnsupported();
            DebugLog::add(QStringLiteral("system audio requested but not provided by the platform"), QStringLiteral("warn"));
        }
        const auto video = stream->videoTracks();
        if (video.isEmpty())
            throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("the capture has no video track"));
        // Copies the map, because peers can change while the loop awaits.
        const auto connections = _connections;
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            // Only the first video track is sent, on every connection. Each then gets its bitrate
            // cap and a renegotiation to carry it.
            const SenderPtr sender = it.value()->addTrack(video.first(), stream);
            _screenSenders.insert(it.key(), sender);
            co_await _applyScreenBitrate(sender, kbps);
            if (!self)
                co_return false;
            co_await _renegotiate(it.key(), it.value());
            if (!self)
                co_return false;
        }
        // The sharer is claimed locally and announced only after every peer has been renegotiated.
        m_sharer = m_username;
        _send({{QStringLiteral("type"), QStringLiteral("screenshare-start")}});
        DebugLog::add(QStringLiteral("screen share started %1x%2@%3 (~%4kbps)").arg(width).arg(height).arg(fps).arg(kbps),
                      QStringLiteral("init"));
        notify();
        co_return true;
    } catch (...) {
        if (!self)
            co_return false;
        const QString error = errorText(std::current_exception());
        DebugLog::add(QStringLiteral("screen share failed: %1").arg(error), QStringLiteral("error"));
        // A denial or a cancel is shown as a cancelled share; any other error shows its text.
        const bool declined = error.contains(QLatin1String("NotAllowedError")) ||
                              error.contains(QLatin1String("Permission")) ||
                              error.toLower().contains(QLatin1String("cancel"));
        m_screenShareError = declined ? QStringLiteral("اشتراک صفحه لغو شد.")
                                      : QStringLiteral("اشتراک صفحه ممکن نشد: %1").arg(error);
        // The capture is stopped on failure. Senders already added stay in _screenSenders.
        _stopScreenShareLocal();
        notify();
        co_return false;
    }
}

QCoro::Task<void> VoiceRoomService::stopScreenShare()
{
    // Announced first, then the screen sender is removed from each connection still present.
    // Failures are ignored so the local capture always stops.
    _send({{QStringLiteral("type"), QStringLiteral("screenshare-stop")}});
    for (auto it = _screenSenders.begin(); it != _screenSenders.end(); ++it) {
        const PeerConnectionPtr connection = _connections.value(it.key());
        if (!connection)
            continue;
        try {
            connection->removeTrack(it.value());
        } catch (...) {
        }
    }
    _screenSenders.clear();
    _stopScreenShareLocal();
    m_sharer.reset();
    notify();
    co_return;
}

void VoiceRoomService::_stopScreenShareLocal()
{
    // Stops and forgets only the local capture. Senders and the sharer field are handled by the
    // callers.
    if (!_localScreenStream)
        return;
    for (const auto &track : _localScreenStream->tracks())
        track->stop();
    _localScreenStream.reset();
}
