// Pure helpers of the engine: ICE server URLs, SDP fields and the statistics mapping.
// Kept free of GStreamer so they are unit-tested on their own.
#pragma once

#include "rtc_types.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quavel::rtc {

/// A parsed "stun:", "turn:" or "turns:" URL (RFC 7064 / 7065).
struct IceServerUrl {
    enum class Scheme { Stun, Turn, Turns };
    Scheme scheme = Scheme::Turn;
    QString host; ///< IPv6 literals keep their brackets
    int port = 0;
    QString transport; ///< "udp", "tcp" or empty (both)

    /// Rejects anything but the three schemes, a missing host or a bad port.
    static std::optional<IceServerUrl> parse(const QString &url);
};

/// The URI form libnice/webrtcbin take: "turn://USER:CRED@host:port?transport=x" with user and
/// credential percent-escaped (everything but RFC 3986 unreserved characters), so a credential
/// holding ':', '@', '/', '?', '#' or '%' survives. The result contains the secret: never log it.
QString turnServerUri(const IceServerUrl &url, const QString &username, const QString &credential);
/// The same address without any credential, for logs: "turn://host:port?transport=x".
QString redactedServerUri(const IceServerUrl &url);

/// ICE credentials and DTLS fingerprint of an SDP (the first found, session or media level).
struct SdpTransportIdentity {
    QString iceUfrag;
    QString icePwd;
    QString fingerprint;
    bool isEmpty() const { return iceUfrag.isEmpty() && icePwd.isEmpty() && fingerprint.isEmpty(); }
    friend bool operator==(const SdpTransportIdentity &, const SdpTransportIdentity &) = default;
};
SdpTransportIdentity sdpTransportIdentity(const QString &sdp);

/// Writes the Opus rtpmap in the standard form "opus/48000/2" (webrtcbin's first offer says
/// "OPUS/48000" without channels, which browsers refuse to match).
QString normalizeOpusRtpmap(const QString &sdp);

/// The SDP with the "a=mid:" of m-section i set to mids[i] (sections past the list keep
/// theirs) and the "a=group:BUNDLE" line renamed to match. A rebuilt webrtcbin names its
/// m-lines afresh; a browser refuses a later offer whose m-lines changed their mids.
QString withSdpMids(const QString &sdp, const QStringList &mids);

/// Number of m= sections in an SDP.
int sdpMediaCount(const QString &sdp);

/// Candidate type word of a candidate line ("relay", "host", ...), empty when absent.
QString candidateType(const QString &candidateLine);

/// What the engine knows beside the raw statistics, to fill what webrtcbin leaves out.
struct StatsContext {
    IceConnectionState iceState = IceConnectionState::New;
    std::optional<double> remoteAudioLevel; ///< linear 0..1, from the receive-side level meter
    std::optional<double> microphoneLevel;  ///< linear 0..1, set when a microphone is sent
    double timestampMs = 0;
    /// Media kind per SSRC, from the "a=ssrc:" lines of both descriptions (sdpSsrcKinds).
    /// webrtcbin labels every inbound stream with the kind of the first one.
    QHash<qint64, QString> ssrcKinds;
    /// Kind of an inbound stream whose SSRC no description announces (webrtcbin writes no
    /// "a=ssrc:" for a video transceiver added by renegotiation); empty = keep the report's.
    QString unannouncedInboundKind;
};

/// "audio"/"video" for every SSRC an SDP announces with "a=ssrc:" lines.
QHash<qint64, QString> sdpSsrcKinds(const QString &sdp);

/// Turns webrtcbin's raw statistics (entry id -> fields with webrtcbin's kebab-case names and
/// "type" as a text) into standard reports:
/// - local/remote candidates get the type their id and the selected pair say (webrtcbin
///   swaps the two labels), with "candidateType", "address", "port", "protocol";
/// - "candidate-pair" gets "state" ("succeeded" while ICE is connected or completed) and
///   "currentRoundTripTime" in seconds from the RTCP round trip of "remote-inbound-rtp";
/// - RTP reports get the "kind" their SSRC has in the descriptions;
/// - audio "inbound-rtp" gets "audioLevel"; a "media-source" audio report carries the
///   microphone's "audioLevel";
/// - every other field is renamed to camelCase; nested GStreamer structures are dropped.
StatsReportList mapStats(const QVariantMap &raw, const StatsContext &context);

/// Linear level (0..1) of a dBFS value as the level element reports it.
double dbToLinear(double db);

} // namespace quavel::rtc
