// The WebRTC engine as the room sees it: peer connections, tracks, streams, senders and
// media capture, with their standard WebRTC meaning. Implementations: the GStreamer engine
// (gst/) for the application and FakeEngine (fake/) for controller tests.
//
// Threading contract: every signal of every object here is emitted on the thread that owns
// the engine (the Qt main thread), and every awaitable resumes there. Callers never need a
// lock. After a co_await, check that your own object still exists before using it.
#pragma once

#include "rtc_types.h"

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QSize>

#include <functional>
#include <memory>

namespace quavel::rtc {

/// A media track (MediaStreamTrack): the microphone, a screen capture or a remote track.
class MediaStreamTrack
{
public:
    virtual ~MediaStreamTrack() = default;
    virtual QString id() const = 0;
    /// "audio" or "video".
    virtual QString kind() const = 0;
    virtual QString label() const = 0;
    virtual bool isRemote() const = 0;
    /// A disabled local track sends silence (black for video); a disabled remote track plays silence.
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    /// True once stop() ran or the source went away for good.
    virtual bool ended() const = 0;
    /// Releases the source (device, capture) for good. Idempotent.
    virtual void stop() = 0;
    /// Playback volume of a remote audio track: 0..5, 1.0 is normal, above 1.0 amplifies
    /// (saturating, never wrapping). Throws RtcError ("InvalidStateError") on any other track.
    virtual QCoro::Task<void> setVolume(double volume) = 0;
    virtual double volume() const = 0;
    /// Decoded frames of a remote video track, for a video view, delivered on the Qt thread.
    /// A new handler replaces the old one; an empty one stops delivery. Other tracks never call it.
    virtual void setFrameHandler(std::function<void(const QImage &)> handler) { Q_UNUSED(handler); }
};
using TrackPtr = std::shared_ptr<MediaStreamTrack>;

/// A group of tracks (MediaStream). Streams are plain containers; the tracks do the work.
class MediaStream
{
public:
    explicit MediaStream(QString id, QList<TrackPtr> tracks = {});
    QString id() const { return m_id; }
    QList<TrackPtr> tracks() const { return m_tracks; }
    QList<TrackPtr> audioTracks() const;
    QList<TrackPtr> videoTracks() const;
    void addTrack(const TrackPtr &track);
    void removeTrack(const TrackPtr &track);

private:
    QString m_id;
    QList<TrackPtr> m_tracks;
};
using StreamPtr = std::shared_ptr<MediaStream>;

/// The sending side of one track on one connection (RTCRtpSender).
class RtpSender
{
public:
    virtual ~RtpSender() = default;
    virtual TrackPtr track() const = 0;
    virtual RtpParameters parameters() const = 0;
    /// Applies encodings' maxBitrate at once, while media flows; no renegotiation.
    virtual QCoro::Task<void> setParameters(RtpParameters parameters) = 0;
    /// Sends another track of the same kind in place of the current one, without renegotiation.
    virtual QCoro::Task<void> replaceTrack(TrackPtr track) = 0;
};
using SenderPtr = std::shared_ptr<RtpSender>;

/// The `track` event: a remote track and the remote streams it belongs to.
struct TrackEvent {
    TrackPtr track;
    QList<StreamPtr> streams;
    QString mid;
};

/// One peer connection (RTCPeerConnection).
class PeerConnection : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~PeerConnection() override = default;

    /// Adds a local track with its stream; the returned sender belongs to this connection.
    /// Adding a track after the first negotiation needs a new offer (renegotiation).
    virtual SenderPtr addTrack(const TrackPtr &track, const StreamPtr &stream) = 0;
    /// Stops sending the sender's track; the m-line becomes inactive at the next negotiation.
    virtual void removeTrack(const SenderPtr &sender) = 0;
    virtual QList<SenderPtr> senders() const = 0;

    virtual QCoro::Task<SessionDescription> createOffer(OfferOptions options = {}) = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    /// The given text is what is applied (and must be what is sent): the room shapes the SDP first.
    virtual QCoro::Task<void> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<void> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<void> addIceCandidate(IceCandidate candidate) = 0;
    virtual QCoro::Task<StatsReportList> getStats() = 0;
    /// Ends the connection and releases its transports. Idempotent.
    virtual QCoro::Task<void> close() = 0;

    virtual std::optional<SessionDescription> localDescription() const = 0;
    virtual std::optional<SessionDescription> remoteDescription() const = 0;
    virtual IceConnectionState iceConnectionState() const = 0;
    virtual IceGatheringState iceGatheringState() const = 0;

Q_SIGNALS:
    /// An own candidate was gathered; an empty line marks the end of candidates.
    void iceCandidate(const quavel::rtc::IceCandidate &candidate);
    void iceGatheringStateChanged(quavel::rtc::IceGatheringState state);
    void iceConnectionStateChanged(quavel::rtc::IceConnectionState state);
    void track(const quavel::rtc::TrackEvent &event);
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

/// Entry point: creates connections and opens media.
class Engine : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Engine() override = default;

    virtual QCoro::Task<PeerConnectionPtr> createPeerConnection(Configuration configuration) = 0;
    /// getUserMedia: {"audio": true | constraints object, "video": false}. See AudioConstraints.
    virtual QCoro::Task<StreamPtr> getUserMedia(QVariantMap constraints) = 0;
    /// Display capture of a desktop source: {"video": {"deviceId": {"exact": id}, "mandatory":
    /// {"frameRate", "maxWidth", "maxHeight"}}, "audio": bool}. See DisplayConstraints.
    virtual QCoro::Task<StreamPtr> getDisplayMedia(QVariantMap constraints) = 0;
    /// Screens and windows that can be captured, with thumbnails scaled into thumbnailSize.
    virtual QCoro::Task<QList<DesktopSource>> desktopSources(QList<DesktopSource::Type> types,
                                                            QSize thumbnailSize) = 0;
    /// Audio inputs and outputs (monitor sources are not microphones and are left out).
    virtual QCoro::Task<QList<MediaDeviceInfo>> enumerateDevices() = 0;
    /// Routes all call playback to the output with this id, also while a call plays.
    virtual QCoro::Task<void> selectAudioOutput(QString deviceId) = 0;
};

} // namespace quavel::rtc

Q_DECLARE_METATYPE(quavel::rtc::TrackEvent)
