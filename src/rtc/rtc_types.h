// Value types of the WebRTC engine: configuration, descriptions, candidates, states,
// sender parameters, statistics and devices, named after their standard WebRTC meaning.
#pragma once

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace quavel::rtc {

/// ICE connection state of a peer connection (RTCIceConnectionState).
enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
/// ICE gathering state of a peer connection (RTCIceGatheringState).
enum class IceGatheringState { New, Gathering, Complete };
/// Which candidates a connection may use (RTCIceTransportPolicy).
enum class IceTransportPolicy { All, Relay };
/// How media is bundled on transports (RTCBundlePolicy).
enum class BundlePolicy { Balanced, MaxCompat, MaxBundle };
/// Type of a session description. Only offers and answers are used.
enum class SdpType { Offer, Answer };

/// The standard lower-case names ("connected", "complete", "offer", ...), as logged by the room.
QString toText(IceConnectionState state);
QString toText(IceGatheringState state);
QString toText(SdpType type);
std::optional<SdpType> sdpTypeFromString(const QString &text);

/// One ICE server entry (RTCIceServer). The credential is secret: never log it.
struct IceServer {
    QStringList urls;
    QString username;
    QString credential;
};

/// Peer connection configuration (RTCConfiguration). Unified plan and rtcp-mux are the only
/// modes this engine speaks, so their keys are accepted and need no field.
struct Configuration {
    QList<IceServer> iceServers;
    IceTransportPolicy iceTransportPolicy = IceTransportPolicy::All;
    BundlePolicy bundlePolicy = BundlePolicy::Balanced;

    /// Reads the object form the room builds ("iceServers", "iceTransportPolicy",
    /// "bundlePolicy"; "urls" may be one text or a list). Unknown values keep the defaults.
    static Configuration fromVariant(const QVariantMap &map);
};

/// An SDP offer or answer (RTCSessionDescriptionInit).
struct SessionDescription {
    SdpType type = SdpType::Offer;
    QString sdp;
    friend bool operator==(const SessionDescription &, const SessionDescription &) = default;
};

/// An ICE candidate (RTCIceCandidateInit). An empty candidate line is the end-of-candidates marker.
struct IceCandidate {
    QString candidate;
    QString sdpMid;
    std::optional<int> sdpMLineIndex;
    friend bool operator==(const IceCandidate &, const IceCandidate &) = default;
};

/// Options of createOffer (RTCOfferOptions).
struct OfferOptions {
    bool iceRestart = false;
};

/// One encoding of a sender (RTCRtpEncodingParameters).
struct RtpEncodingParameters {
    bool active = true;
    std::optional<int> maxBitrate; ///< bits per second
    std::optional<double> scaleResolutionDownBy;
    std::optional<int> numTemporalLayers;
    QString priority; ///< "very-low", "low", "medium", "high"; empty = engine default
    friend bool operator==(const RtpEncodingParameters &, const RtpEncodingParameters &) = default;
};

/// Sender parameters (RTCRtpSendParameters), reduced to what the room changes.
struct RtpParameters {
    QList<RtpEncodingParameters> encodings;
    friend bool operator==(const RtpParameters &, const RtpParameters &) = default;
};

/// One statistics report (RTCStats): "id", "type", "timestamp" (ms) and the type's members
/// under their standard camelCase names ("kind", "audioLevel", "state", ...).
struct StatsReport {
    QString id;
    QString type;
    double timestamp = 0;
    QVariantMap values;
    QVariant value(const QString &key) const { return values.value(key); }
};
using StatsReportList = QList<StatsReport>;

/// One media device (MediaDeviceInfo). `kind` is "audioinput", "audiooutput" or "videoinput".
struct MediaDeviceInfo {
    QString kind;
    QString deviceId;
    QString label;
    bool isDefault = false;
    friend bool operator==(const MediaDeviceInfo &, const MediaDeviceInfo &) = default;
};

/// A capturable screen or window for the share picker.
struct DesktopSource {
    enum class Type { Screen, Window };
    QString id;
    QString name;
    Type type = Type::Screen;
    QImage thumbnail;
};

/// Failure of an engine operation. `name` follows the DOMException names the room tests
/// for ("NotAllowedError", "NotFoundError", "InvalidStateError", "OperationError", ...);
/// what() is "{name}: {message}".
class RtcError : public std::exception
{
public:
    RtcError(QString name, QString message);
    const QString &name() const { return m_name; }
    const QString &message() const { return m_message; }
    QString text() const { return m_name + QStringLiteral(": ") + m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_name;
    QString m_message;
    QByteArray m_what;
};

} // namespace quavel::rtc

Q_DECLARE_METATYPE(quavel::rtc::IceCandidate)
Q_DECLARE_METATYPE(quavel::rtc::IceConnectionState)
Q_DECLARE_METATYPE(quavel::rtc::IceGatheringState)
