// A deterministic in-memory engine for tests of the room controller. Nothing happens by
// itself: the test reads what the controller asked for (calls(), connections(), tracks,
// sender parameters) and drives every event (candidates, states, tracks, statistics).
//
// By default every asynchronous operation completes at once. In manual mode each one waits
// in pendingOperations() until the test resolves or rejects it, so interleavings of frames,
// timers and engine waits can be staged step by step. failNext() makes the next call of an
// operation fail with a given error.
#pragma once

#include "../rtc_engine.h"

#include <QHash>

#include <deque>

namespace quavel::rtc::fake {

class FakeEngine;

/// A waiting operation in manual mode.
class FakeOperation
{

public:
    explicit FakeOperation(QString name) : m_name(std::move(name)) {}
    /// "pc1.createOffer", "getUserMedia", "sender.setParameters", ...
    QString name() const { return m_name; }
    void resolve();
    void reject(const RtcError &error);
    bool isSettled() const { return m_settled; }
    std::optional<RtcError> error() const { return m_error; }

    /// co_await target: resumes the waiting coroutine synchronously inside resolve()/reject(),
    /// so the test sees the effects of a step as soon as it returns.
    struct Awaiter {
        FakeOperation *op;
        bool await_ready() const noexcept { return op->m_settled; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { op->m_waiter = handle; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    void wake();
    std::coroutine_handle<> m_waiter;
    QString m_name;
    bool m_settled = false;
    std::optional<RtcError> m_error;
};

/// A local or remote track; records everything done to it.
class FakeTrack : public MediaStreamTrack
{
public:
    FakeTrack(QString id, QString kind, QString label, bool remote);
    QString id() const override { return m_id; }
    QString kind() const override { return m_kind; }
    QString label() const override { return m_label; }
    bool isRemote() const override { return m_remote; }
    bool enabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    bool ended() const override { return m_ended; }
    void stop() override { m_ended = true; }
    QCoro::Task<void> setVolume(double volume) override;
    double volume() const override { return m_volume; }

    void setFrameHandler(std::function<void(const QImage &)> handler) override { m_frameHandler = std::move(handler); }
    /// Test driver: delivers a frame to the handler, as a remote video track would.
    void pushFrame(const QImage &frame)
    {
        if (m_frameHandler)
            m_frameHandler(frame);
    }

    /// Makes the next setVolume fail (the room logs and goes on).
    void failNextSetVolume(const RtcError &error) { m_volumeFailure = error; }

private:
    QString m_id, m_kind, m_label;
    bool m_remote;
    bool m_enabled = true;
    bool m_ended = false;
    double m_volume = 1.0;
    std::optional<RtcError> m_volumeFailure;
    std::function<void(const QImage &)> m_frameHandler;
};

class FakePeerConnection;

/// A sender; its parameters start with no encodings, as a browser's audio sender does.
class FakeSender : public RtpSender
{
public:
    FakeSender(FakeEngine *engine, FakePeerConnection *connection, TrackPtr track);
    TrackPtr track() const override { return m_track; }
    RtpParameters parameters() const override { return m_parameters; }
    QCoro::Task<void> setParameters(RtpParameters parameters) override;
    QCoro::Task<void> replaceTrack(TrackPtr track) override;
    bool removed() const { return m_removed; }
    void markRemoved() { m_removed = true; }

private:
    FakeEngine *m_engine;
    FakePeerConnection *m_connection;
    TrackPtr m_track;
    RtpParameters m_parameters;
    bool m_removed = false;
};

/// A connection. Offers and answers are small but well-formed SDPs: one m-line per sender
/// (or one audio m-line when there is none), an Opus rtpmap and fmtp, ICE credentials that
/// change on an ICE-restart offer, and a fixed fingerprint.
class FakePeerConnection : public PeerConnection
{
    Q_OBJECT
public:
    FakePeerConnection(FakeEngine *engine, QString name, Configuration configuration);

    QString name() const { return m_name; }
    const Configuration &configuration() const { return m_configuration; }

    SenderPtr addTrack(const TrackPtr &track, const StreamPtr &stream) override;
    void removeTrack(const SenderPtr &sender) override;
    QList<SenderPtr> senders() const override;
    QCoro::Task<SessionDescription> createOffer(OfferOptions options = {}) override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<void> setLocalDescription(SessionDescription description) override;
    QCoro::Task<void> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<void> addIceCandidate(IceCandidate candidate) override;
    QCoro::Task<StatsReportList> getStats() override;
    QCoro::Task<void> close() override;
    std::optional<SessionDescription> localDescription() const override { return m_local; }
    std::optional<SessionDescription> remoteDescription() const override { return m_remote; }
    IceConnectionState iceConnectionState() const override { return m_iceState; }
    IceGatheringState iceGatheringState() const override { return m_gatheringState; }

    // --- test drivers ---
    /// Emits an own candidate (an empty line is the end-of-candidates marker).
    void emitIceCandidate(const QString &line, const QString &mid = QStringLiteral("0"), int mLineIndex = 0);
    void setIceGatheringState(IceGatheringState state);
    void setIceConnectionState(IceConnectionState state);
    /// Emits a remote track event; returns it so the test can look at what the room stored.
    TrackEvent emitTrack(const QString &kind, const QString &streamId = QStringLiteral("remote"),
                         bool withStream = true);
    void setStats(StatsReportList reports) { m_stats = std::move(reports); }
    QList<IceCandidate> addedCandidates() const { return m_addedCandidates; }
    QList<std::shared_ptr<FakeSender>> allSenders() const { return m_senders; }
    bool isClosed() const { return m_closed; }
    /// Number of offers created with the ICE-restart option.
    int iceRestartCount() const { return m_iceRestarts; }

private:
    void throwIfClosed(const char *operation) const;
    QString buildSdp(SdpType type, const QStringList &kinds) const;

    FakeEngine *m_engine;
    QString m_name;
    Configuration m_configuration;
    QList<std::shared_ptr<FakeSender>> m_senders;
    std::optional<SessionDescription> m_local, m_remote;
    IceConnectionState m_iceState = IceConnectionState::New;
    IceGatheringState m_gatheringState = IceGatheringState::New;
    StatsReportList m_stats;
    QList<IceCandidate> m_addedCandidates;
    bool m_closed = false;
    int m_iceRestarts = 0;
    int m_sdpVersion = 0;
    int m_remoteTrackCount = 0;
};

/// The engine.
class FakeEngine : public Engine
{
    Q_OBJECT
public:
    explicit FakeEngine(QObject *parent = nullptr);
    ~FakeEngine() override;

    QCoro::Task<PeerConnectionPtr> createPeerConnection(Configuration configuration) override;
    QCoro::Task<StreamPtr> getUserMedia(QVariantMap constraints) override;
    QCoro::Task<StreamPtr> getDisplayMedia(QVariantMap constraints) override;
    QCoro::Task<QList<DesktopSource>> desktopSources(QList<DesktopSource::Type> types, QSize thumbnailSize) override;
    QCoro::Task<QList<MediaDeviceInfo>> enumerateDevices() override;
    QCoro::Task<void> selectAudioOutput(QString deviceId) override;

    // --- test drivers and observations ---
    /// Every operation in call order, e.g. "createPeerConnection", "pc1.createOffer(iceRestart)",
    /// "pc1.setLocalDescription(offer)", "getUserMedia", "sender.setParameters".
    QStringList calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }
    QList<std::shared_ptr<FakePeerConnection>> connections() const { return m_connections; }
    /// Streams handed out by getUserMedia, oldest first.
    QList<StreamPtr> microphoneStreams() const { return m_microphones; }
    QList<StreamPtr> displayStreams() const { return m_displays; }
    QVariantMap lastUserMediaConstraints() const { return m_lastUserMedia; }
    QVariantMap lastDisplayMediaConstraints() const { return m_lastDisplayMedia; }
    QString selectedAudioOutput() const { return m_output; }

    void setDevices(QList<MediaDeviceInfo> devices) { m_devices = std::move(devices); }
    void setDesktopSources(QList<DesktopSource> sources) { m_sources = std::move(sources); }
    /// Whether display capture delivers an audio track when asked for one (default false).
    void setDisplayAudioAvailable(bool available) { m_displayAudio = available; }

    /// The next call of `operation` (the name without the connection prefix: "createOffer",
    /// "getUserMedia", "setParameters", ...) fails with `error`. Failures queue per name.
    void failNext(const QString &operation, const RtcError &error);

    void setManual(bool manual) { m_manual = manual; }
    QList<std::shared_ptr<FakeOperation>> pendingOperations() const { return m_pending; }
    /// Settles the oldest waiting operation; false when none waits.
    bool resolveNext();
    bool rejectNext(const RtcError &error);

    /// Shared by the connection and sender fakes: records the call, applies a queued
    /// failure, and waits in manual mode.
    QCoro::Task<void> step(QString prefix, QString operation, QString detail = {});
    /// The same for the synchronous operations (addTrack, removeTrack): never waits.
    // Records the call and throws a scripted failure for it, if any; returns the log entry.
    QString stepSync(const QString &prefix, const QString &operation, const QString &detail = {});

private:
    bool m_manual = false;
    QStringList m_calls;
    QHash<QString, std::deque<RtcError>> m_failures;
    QList<std::shared_ptr<FakeOperation>> m_pending;
    QList<std::shared_ptr<FakePeerConnection>> m_connections;
    QList<StreamPtr> m_microphones, m_displays;
    QVariantMap m_lastUserMedia, m_lastDisplayMedia;
    QList<MediaDeviceInfo> m_devices;
    QList<DesktopSource> m_sources;
    QString m_output;
    bool m_displayAudio = false;
    int m_trackCounter = 0;
};

} // namespace quavel::rtc::fake
