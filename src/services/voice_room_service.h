#pragma once

#include "premium_style.h"
#include "rtc/rtc_engine.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

class QTimer;
class QWebSocket;
class AppConfig;
class AudioDeviceSettings;
class PeerVolumeSettings;
class ScreenShareSettings;
class VoiceQualitySettings;

namespace RoomTypes {
Q_NAMESPACE
// One value for the whole room; the latest ICE, statistics or socket event wins.
enum class RoomConnectionState { waitingForPeers, connecting, relayed, reconnecting, failed, disconnected };
Q_ENUM_NS(RoomConnectionState)
// Why the service ended the visit.
enum class RoomEndReason { kicked, banned, quotaExhausted, sessionReplaced };
Q_ENUM_NS(RoomEndReason)
} // namespace RoomTypes
using RoomTypes::RoomConnectionState;
using RoomTypes::RoomEndReason;

// One chat line as the service sent it.
struct ChatMessage {
    std::optional<qint64> id;
    QString username;
    QString content;
    double createdAt = 0;
    std::optional<qint64> replyTo;
    std::optional<QString> replyUsername;
    // Also null once the quoted message was deleted.
    std::optional<QString> replyContent;
    bool operator==(const ChatMessage &) const = default;
};

// A bitrate change made by the automatic quality rule, shown once by the room screen.
struct RoomNotice {
    QString text;
    bool isDowngrade = false;
    bool operator==(const RoomNotice &) const = default;
};

// Where the room's socket and relay are, and the engine that carries the media.
struct RoomEnvironment {
    quavel::rtc::Engine *engine = nullptr;
    QString serviceHost;
    int servicePort = 8000;
    QString turnUser;
    QString turnCredential; // secret: never logged
    // Timer periods; tests shorten the long ones.
    int statsIntervalMs = 350;
    int watchdogMs = 15000;
    int iceRestartMs = 2000;

    static RoomEnvironment fromConfig(const AppConfig &config, quavel::rtc::Engine *engine);
};

// One voice room visit: the signalling socket, the microphone, a relay-only peer connection
// to every other member, and everything the room screens show. Never raises to the screen:
// failures end up in its state, in one-shot texts or in DebugLog.
class VoiceRoomService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(RoomTypes::RoomConnectionState state READ state NOTIFY changed)
    Q_PROPERTY(QStringList peers READ peers NOTIFY changed)
    Q_PROPERTY(int bitrateKbps READ bitrateKbps NOTIFY changed)
    Q_PROPERTY(QVariant latencyMs READ latencyMsValue NOTIFY changed)
    Q_PROPERTY(double myLevel READ myLevel NOTIFY changed)
    Q_PROPERTY(bool isMuted READ isMuted NOTIFY changed)
    Q_PROPERTY(bool isDeafened READ isDeafened NOTIFY changed)
    Q_PROPERTY(bool relayFailed READ relayFailed NOTIFY changed)
    Q_PROPERTY(QString myRole READ myRole NOTIFY changed)

public:
    using Engine = quavel::rtc::Engine;
    using PeerConnectionPtr = quavel::rtc::PeerConnectionPtr;
    using StreamPtr = quavel::rtc::StreamPtr;
    using TrackPtr = quavel::rtc::TrackPtr;
    using SenderPtr = quavel::rtc::SenderPtr;

    VoiceRoomService(AudioDeviceSettings *audio, int groupId, const QString &username, VoiceQualitySettings *quality,
                     const QString &token, PeerVolumeSettings *volumes, RoomEnvironment environment,
                     QObject *parent = nullptr);
    ~VoiceRoomService() override;

    // --- lifecycle ---
    QCoro::Task<void> connect();
    QCoro::Task<void> leave();
    void dispose();

    // --- commands ---
    void sendChat(const QString &text, std::optional<qint64> replyTo = std::nullopt);
    void deleteMessage(qint64 id);
    void moderate(const QString &type, const QString &target);
    // Invokable by name: the call hub reaches the room through the meta-object.
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleDeafen();
    Q_INVOKABLE void togglePeerMute(const QString &user);
    QCoro::Task<bool> switchInputDevice();
    QCoro::Task<bool> startScreenShare(ScreenShareSettings *settings, const QString &sourceId);
    QCoro::Task<void> stopScreenShare();

    // --- one-shot reports: read on a notification, consume, show once ---
    std::optional<RoomNotice> consumeNotice();
    std::optional<QString> consumeJoinBlocked();
    std::optional<QString> consumeScreenShareError();
    std::optional<QString> consumeModerationMessage();

    // --- queries ---
    bool canModerate() const;
    bool canGrantRoles() const;
    bool iAmRoomMuted() const;
    bool iAmSharing() const;
    bool canDeleteMessageFrom(const QString &author) const;
    BubbleStyle styleFor(const QString &user) const;
    bool hasAnimatedAvatar(const QString &user) const;

    // --- state ---
    int groupId() const { return m_groupId; }
    QString username() const { return m_username; }
    QString token() const { return m_token; }
    RoomConnectionState state() const { return m_state; }
    QStringList peers() const { return m_peers; }
    QList<ChatMessage> messages() const { return m_messages; }
    // The room screen puts the loaded history in front of what arrived live; a numbered
    // message that is already there is not added twice.
    void prependMessages(const QList<ChatMessage> &history);
    QHash<QString, std::optional<QString>> avatars() const { return m_avatars; }
    QHash<QString, double> peerLevels() const { return m_peerLevels; }
    double myLevel() const { return m_myLevel; }
    int bitrateKbps() const { return m_bitrateKbps; }
    std::optional<int> latencyMs() const { return m_latencyMs; }
    QVariant latencyMsValue() const { return m_latencyMs ? QVariant(*m_latencyMs) : QVariant(); }
    std::optional<RoomNotice> notice() const { return m_notice; }
    std::optional<int> remainingSeconds() const { return m_remainingSeconds; }
    std::optional<int> quotaWarningLevel() const { return m_quotaWarningLevel; }
    std::optional<int> secondsUntilReset() const { return m_secondsUntilReset; }
    std::optional<QString> owner() const { return m_owner; }
    QSet<QString> moderators() const { return m_moderators; }
    QSet<QString> roomMuted() const { return m_roomMuted; }
    QSet<QString> bans() const { return m_bans; }
    std::optional<QString> sharer() const { return m_sharer; }
    bool canScreenShare() const { return m_canScreenShare; }
    int screenShareCap() const { return m_screenShareCap; }
    QHash<QString, StreamPtr> remoteScreens() const { return m_remoteScreens; }
    std::optional<QString> joinBlocked() const { return m_joinBlocked; }
    std::optional<QString> screenShareError() const { return m_screenShareError; }
    std::optional<QString> moderationMessage() const { return m_moderationMessage; }
    QString myRole() const { return m_myRole; }
    std::optional<RoomEndReason> endReason() const { return m_endReason; }
    std::optional<int> graceSeconds() const { return m_graceSeconds; }
    bool relayFailed() const { return m_relayFailed; }
    bool isMuted() const { return m_isMuted; }
    bool isDeafened() const { return m_isDeafened; }
    bool isDisposed() const { return _disposed; }

    // Writes the voice bitrate into an offer or answer: bandwidth lines for the audio
    // section and one Opus fmtp line with our parameters.
    static QString _shapeAudioSdp(const QString &sdp, int kbps);
    // A candidate line that names a relay candidate (" typ relay", with the blank).
    static bool _isRelayCandidate(const QString &line);
    // The connection configuration: relay only, through the service's TURN relay.
    QVariantMap _rtcConfig() const;
    // One statistics poll and the watchdog's check; their timers call them, and tests
    // call them directly to count ticks without waiting.
    QCoro::Task<void> _statsTick();
    void _onWatchdog();

signals:
    // After every change of anything the screens show.
    void changed();
    // A leave() has finished and the socket has closed (or was never open). The room
    // screen keeps a disposed room alive until then, so the microphone is released.
    void left();

private:
    void notify();
    void _send(const QJsonObject &message);
    void _onFrame(const QString &frame);
    void _onMessage(const QString &frame);
    void _handleSocketClosed();

    QCoro::Task<void> _offerToMembers(QStringList members);
    QCoro::Task<PeerConnectionPtr> _createPeerConnection(QString user, bool offerer);
    void _attachHandlers(const QString &user, const PeerConnectionPtr &connection);
    QCoro::Task<void> _handleOffer(QString from, QString sdp);
    QCoro::Task<void> _handleAnswer(QString from, QString sdp);
    QCoro::Task<void> _handleCandidate(QString from, QJsonValue candidate);
    QCoro::Task<void> _removePeer(QString user);
    QCoro::Task<void> _renegotiate(QString user, PeerConnectionPtr connection);
    // While a description for a member is being produced or applied, candidates wait both
    // ways: ours are sent after the offer or answer they belong to, theirs are added once
    // the remote description is in place. Without this a candidate that overtakes the
    // (asynchronous) handling of its offer is lost and that connection never connects.
    struct SignallingGate;
    void _beginSignalling(const QString &user);
    void _endSignalling(const QString &user);
    static QCoro::Task<void> _addCandidates(PeerConnectionPtr connection, QList<quavel::rtc::IceCandidate> candidates);
    void _scheduleIceRestart(const QString &user);
    QCoro::Task<void> _iceRestart(QString user);

    QCoro::Task<void> _applyBitrate(int kbps, bool announce);
    void _reevaluateAutoQuality();
    void _onQualityPrefsChanged();

    void _startStatsPolling();

    void _applyMicState();
    void _applyAllVolumes();
    QCoro::Task<void> _applyVolume(QString user);
    void _applyRoomMutes();

    void _stopScreenShareLocal();
    static QCoro::Task<void> _applyScreenBitrate(SenderPtr sender, int kbps);
    static QCoro::Task<void> _applyMaxBitrate(SenderPtr sender, int kbps);

    void _applyModerationSets(const QJsonObject &message);
    int _rank(const QString &role) const;

    QPointer<AudioDeviceSettings> m_audio;
    QPointer<VoiceQualitySettings> m_quality;
    QPointer<PeerVolumeSettings> m_volumes;
    RoomEnvironment m_env;
    int m_groupId;
    QString m_username;
    QString m_token;

    RoomConnectionState m_state = RoomConnectionState::connecting;
    QStringList m_peers;
    QList<ChatMessage> m_messages;
    QHash<QString, std::optional<QString>> m_avatars;
    QHash<QString, BubbleStyle> _bubbleStyles;
    QSet<QString> _animatedAvatars;
    QHash<QString, double> m_peerLevels;
    double m_myLevel = 0;
    int m_bitrateKbps = 24;
    std::optional<int> m_latencyMs;
    std::optional<RoomNotice> m_notice;
    std::optional<int> m_remainingSeconds, m_quotaWarningLevel, m_secondsUntilReset;
    std::optional<QString> m_owner;
    QSet<QString> m_moderators, m_roomMuted, m_bans;
    std::optional<QString> m_sharer;
    bool m_canScreenShare = false;
    int m_screenShareCap = 5;
    QHash<QString, StreamPtr> m_remoteScreens;
    std::optional<QString> m_joinBlocked, m_screenShareError, m_moderationMessage;
    QString m_myRole = QStringLiteral("member");
    std::optional<RoomEndReason> m_endReason;
    std::optional<int> m_graceSeconds;
    bool m_relayFailed = false;
    bool m_isMuted = false;
    bool m_isDeafened = false;

    QWebSocket *_socket = nullptr;
    bool m_reading = false;
    QStringList m_pendingFrames;
    StreamPtr _localStream;
    QHash<QString, PeerConnectionPtr> _connections;
    QHash<QString, SenderPtr> _audioSenders;
    QHash<QString, StreamPtr> _remoteStreams;
    QHash<QString, TrackPtr> _remoteAudioTracks;
    StreamPtr _localScreenStream;
    QHash<QString, SenderPtr> _screenSenders;
    QHash<QString, QTimer *> _iceRestartTimers;
    QHash<QString, int> _signalling;
    QHash<QString, QList<QJsonObject>> _heldCandidates;
    QHash<QString, QList<quavel::rtc::IceCandidate>> _pendingCandidates;
    QHash<QString, int> _relayCandidates;
    QTimer *_statsTimer = nullptr;
    QTimer *_watchdog = nullptr;
    bool m_statsInFlight = false;
    std::optional<qint64> _lastMessageSoundAt;
    bool _disposed = false;
    bool m_connectStarted = false;
};
