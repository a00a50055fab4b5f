/*
 * Text helpers for ICE server URLs, SDP and statistics. IceServerUrl::parse checks a stun, turn or
 * turns URL and splits it into scheme, host, port and transport; turnServerUri and
 * redactedServerUri rebuild it with or without percent-encoded credentials. The SDP helpers split
 * on LF, drop or keep a trailing CR per line, and either read values or rewrite lines in place.
 * mapStats turns raw GStreamer stats entries into StatsReports with camelCase keys, fixing
 * candidate types, pair state, round-trip time and audio levels from StatsContext.
 */
#include "rtc_helpers.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>

namespace quavel::rtc {

// Returns nullopt on anything it cannot read. Example: "turn:[::1]:3479?transport=udp" gives
// scheme Turn, host "[::1]", port 3479, transport "udp"; "turns:relay" gives port 5349 and
// transport "tcp".
std::optional<IceServerUrl> IceServerUrl::parse(const QString &url)
{
    IceServerUrl out;
    const int colon = url.indexOf(QLatin1Char(':'));
    // A missing colon or an empty scheme (colon at index 0) is refused.
    if (colon <= 0)
        return std::nullopt;
    const QString scheme = url.left(colon).toLower();
    if (scheme == QLatin1String("stun"))
        out.scheme = Scheme::Stun;
    else if (scheme == QLatin1String("turn"))
        out.scheme = Scheme::Turn;
    else if (scheme == QLatin1String("turns"))
        out.scheme = Scheme::Turns;
    else
        return std::nullopt;

    QString rest = url.mid(colon + 1);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    const int q = rest.indexOf(QLatin1Char('?'));
    const QString query = q >= 0 ? rest.mid(q + 1) : QString();
    QString hostPort = q >= 0 ? rest.left(q) : rest;
    // A user part in the URL itself is not part of the standard form; refuse it rather than
    // guess which credential wins.
    if (hostPort.contains(QLatin1Char('@')) || hostPort.isEmpty())
        return std::nullopt;

    QString portText;
    if (hostPort.startsWith(QLatin1Char('['))) {
        const int close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        // The host keeps its brackets so hostPortQuery can append ":port" unambiguously.
        out.host = hostPort.left(close + 1);
        const QString tail = hostPort.mid(close + 1);
        if (!tail.isEmpty()) {
            if (!tail.startsWith(QLatin1Char(':')))
                return std::nullopt;
            portText = tail.mid(1);
        }
    } else {
        // The last colon separates the port, so "host:3478" splits into "host" and "3478".
        const int c = hostPort.lastIndexOf(QLatin1Char(':'));
        out.host = c >= 0 ? hostPort.left(c) : hostPort;
        if (c >= 0)
            portText = hostPort.mid(c + 1);
    }
    if (out.host.isEmpty() || out.host == QLatin1String("[]"))
        return std::nullopt;
    if (portText.isEmpty()) {
        // Default ports: 5349 for turns, 3478 for stun and turn.
        out.port = out.scheme == Scheme::Turns ? 5349 : 3478;
    } else {
        bool ok = false;
        out.port = portText.toInt(&ok);
        if (!ok || out.port <= 0 || out.port > 65535)
            return std::nullopt;
    }
    // Keys other than transport are ignored; the value is lowercased, and a repeated transport key
    // keeps the last one.
    for (const QString &item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0).toLower();
        const QString value = item.section(QLatin1Char('='), 1).toLower();
        if (key == QLatin1String("transport")) {
            if (value != QLatin1String("udp") && value != QLatin1String("tcp"))
                return std::nullopt;
            out.transport = value;
        }
    }
    // TLS only runs over TCP.
    if (out.scheme == Scheme::Turns) {
        if (out.transport == QLatin1String("udp"))
            return std::nullopt;
        // turns with no transport given also ends up as tcp.
        out.transport = QStringLiteral("tcp");
    }
    return out;
}

static QString schemeText(IceServerUrl::Scheme s)
{
    switch (s) {
    case IceServerUrl::Scheme::Stun: return QStringLiteral("stun");
    case IceServerUrl::Scheme::Turn: return QStringLiteral("turn");
    case IceServerUrl::Scheme::Turns: return QStringLiteral("turns");
    }
    return {};
}

static QString hostPortQuery(const IceServerUrl &url)
{
    QString s = url.host + QLatin1Char(':') + QString::number(url.port);
    // A stun URL never gets a transport query.
    if (!url.transport.isEmpty() && url.scheme != IceServerUrl::Scheme::Stun)
        s += QStringLiteral("?transport=") + url.transport;
    return s;
}

// Both parts are percent-encoded so a ':' or '@' in them cannot be read as a separator, e.g. user
// "a:b" becomes "a%3Ab".
QString turnServerUri(const IceServerUrl &url, const QString &username, const QString &credential)
{
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
    const QString cred = QString::fromLatin1(QUrl::toPercentEncoding(credential));
    return schemeText(url.scheme) + QStringLiteral("://") + user + QLatin1Char(':') + cred
        + QLatin1Char('@') + hostPortQuery(url);
}

// Same form as turnServerUri without the credentials, for logging.
QString redactedServerUri(const IceServerUrl &url)
{
    return schemeText(url.scheme) + QStringLiteral("://") + hostPortQuery(url);
}

// The first value of each attribute in the whole SDP wins, whatever section it is in; the
// fingerprint, including its hash name, is lowercased so comparisons ignore hex case.
SdpTransportIdentity sdpTransportIdentity(const QString &sdp)
{
    SdpTransportIdentity id;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (id.iceUfrag.isEmpty() && line.startsWith(QLatin1String("a=ice-ufrag:")))
            id.iceUfrag = line.mid(12).trimmed();
        else if (id.icePwd.isEmpty() && line.startsWith(QLatin1String("a=ice-pwd:")))
            id.icePwd = line.mid(10).trimmed();
        else if (id.fingerprint.isEmpty() && line.startsWith(QLatin1String("a=fingerprint:")))
            id.fingerprint = line.mid(14).trimmed().toLower();
    }
    return id;
}

// The n-th m= section's a=mid takes mids[n]; sections beyond the list and mid lines before the
// first m= are kept. Example: mids {"0","1"} turn "a=mid:audio" and "a=mid:video" into "0" and
// "1", and the second pass turns "a=group:BUNDLE audio video" into "a=group:BUNDLE 0 1".
QString withSdpMids(const QString &sdp, const QStringList &mids)
{
    QStringList lines = sdp.split(QLatin1Char('\n'));
    QHash<QString, QString> renamed;
    int section = -1;
    for (QString &line : lines) {
        const bool cr = line.endsWith(QLatin1Char('\r'));
        const QString text = cr ? line.chopped(1) : line;
        if (text.startsWith(QLatin1String("m="))) {
            ++section;
        } else if (section >= 0 && section < mids.size() && text.startsWith(QLatin1String("a=mid:"))) {
            renamed.insert(text.mid(6), mids[section]);
            line = QStringLiteral("a=mid:") + mids[section] + (cr ? QStringLiteral("\r") : QString());
        }
    }
    for (QString &line : lines) {
        if (!line.startsWith(QLatin1String("a=group:BUNDLE")))
            continue;
        const bool cr = line.endsWith(QLatin1Char('\r'));
        QStringList words = (cr ? line.chopped(1) : line).split(QLatin1Char(' '));
        for (qsizetype i = 1; i < words.size(); ++i)
            words[i] = renamed.value(words[i], words[i]);
        line = words.join(QLatin1Char(' ')) + (cr ? QStringLiteral("\r") : QString());
    }
    return lines.join(QLatin1Char('\n'));
}

// Forces two channels on every opus rtpmap: "a=rtpmap:111 opus/48000" and "a=rtpmap:111
// OPUS/48000/1" both become "a=rtpmap:111 opus/48000/2", the line ending kept.
QString normalizeOpusRtpmap(const QString &sdp)
{
    static const QRegularExpression re(QStringLiteral("^(a=rtpmap:\\d+\\s+)opus/48000(/\\d+)?(\\r?)$"),
                                       QRegularExpression::CaseInsensitiveOption
                                           | QRegularExpression::MultilineOption);
    QString out = sdp;
    out.replace(re, QStringLiteral("\\1opus/48000/2\\3"));
    return out;
}

// Maps each a=ssrc number to the media kind of its enclosing m= line; ssrc lines before the first
// m= line and unreadable numbers are skipped.
QHash<qint64, QString> sdpSsrcKinds(const QString &sdp)
{
    QHash<qint64, QString> out;
    QString kind;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.startsWith(QLatin1String("m=")))
            kind = line.mid(2).section(QLatin1Char(' '), 0, 0);
        else if (!kind.isEmpty() && line.startsWith(QLatin1String("a=ssrc:"))) {
            bool ok = false;
            const qint64 ssrc = line.mid(7).section(QLatin1Char(' '), 0, 0).toLongLong(&ok);
            if (ok)
                out.insert(ssrc, kind);
        }
    }
    return out;
}

int sdpMediaCount(const QString &sdp)
{
    static const QRegularExpression re(QStringLiteral("^m="), QRegularExpression::MultilineOption);
    return int(sdp.count(re));
}

// "... 1234 typ srflx raddr ..." gives "srflx"; a line without "typ" gives an empty string.
QString candidateType(const QString &candidateLine)
{
    static const QRegularExpression re(QStringLiteral("\\btyp (\\w+)"));
    const auto m = re.match(candidateLine);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Converts decibels to a linear amplitude kept in 0..1: -6 dB gives about 0.501, any positive
// value gives 1, and infinity or NaN gives 0.
double dbToLinear(double db)
{
    if (!std::isfinite(db))
        return 0.0;
    return std::clamp(std::pow(10.0, db / 20.0), 0.0, 1.0);
}

// "selected-candidate-pair-id" becomes "selectedCandidatePairId"; dashes are dropped and only the
// character after one is uppercased.
static QString camelCase(const QString &kebab)
{
    QString out;
    bool upper = false;
    for (QChar c : kebab) {
        if (c == QLatin1Char('-')) {
            upper = true;
            continue;
        }
        out += upper ? c.toUpper() : c;
        upper = false;
    }
    return out;
}

StatsReportList mapStats(const QVariantMap &raw, const StatsContext &context)
{
    // The selected pair tells which candidate entry is really local.
    QString selectedPairId;
    // The first transport entry that names a selected pair is used.
    for (const QVariant &v : raw) {
        const QVariantMap e = v.toMap();
        if (e.value(QStringLiteral("type")).toString() == QLatin1String("transport")) {
            selectedPairId = e.value(QStringLiteral("selected-candidate-pair-id")).toString();
            if (!selectedPairId.isEmpty())
                break;
        }
    }
    QString localCandidateId, remoteCandidateId;
    if (!selectedPairId.isEmpty()) {
        const QVariantMap pair = raw.value(selectedPairId).toMap();
        localCandidateId = pair.value(QStringLiteral("local-candidate-id")).toString();
        remoteCandidateId = pair.value(QStringLiteral("remote-candidate-id")).toString();
    }

    // The smallest positive round-trip time over all remote-inbound-rtp entries is kept for the
    // nominated pair.
    std::optional<double> rtt;
    for (const QVariant &v : raw) {
        const QVariantMap e = v.toMap();
        if (e.value(QStringLiteral("type")).toString() != QLatin1String("remote-inbound-rtp"))
            continue;
        bool ok = false;
        const double r = e.value(QStringLiteral("round-trip-time")).toDouble(&ok);
        // 0 means no RTCP receiver report has come back yet.
        if (ok && r > 0 && (!rtt || r < *rtt))
            rtt = r;
    }

    const bool connected = context.iceState == IceConnectionState::Connected
        || context.iceState == IceConnectionState::Completed;
    QString pairState;
    // Every candidate pair gets this one state derived from the connection's ICE state, not a
    // per-pair state.
    switch (context.iceState) {
    case IceConnectionState::Connected:
    case IceConnectionState::Completed: pairState = QStringLiteral("succeeded"); break;
    case IceConnectionState::Failed: pairState = QStringLiteral("failed"); break;
    case IceConnectionState::Checking:
    case IceConnectionState::Disconnected: pairState = QStringLiteral("in-progress"); break;
    default: pairState = QStringLiteral("waiting"); break;
    }

    StatsReportList out;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        const QVariantMap e = it.value().toMap();
        StatsReport r;
        // Entries lacking an id or timestamp take the map key or context.timestampMs.
        r.id = e.value(QStringLiteral("id"), it.key()).toString();
        r.type = e.value(QStringLiteral("type")).toString();
        r.timestamp = e.value(QStringLiteral("timestamp"), context.timestampMs).toDouble();
        for (auto f = e.begin(); f != e.end(); ++f) {
            if (f.key() == QLatin1String("id") || f.key() == QLatin1String("type")
                || f.key() == QLatin1String("timestamp"))
                continue;
            if (f.value().typeId() == QMetaType::QVariantMap)
                continue; // GStreamer-private nested structures
            r.values.insert(camelCase(f.key()), f.value());
        }
        if (r.values.contains(QStringLiteral("ssrc"))) {
            // When the SDP announced the ssrc, its kind replaces an existing kind value; an
            // inbound-rtp entry with an unannounced ssrc takes unannouncedInboundKind when that is
            // set.
            const auto kind = context.ssrcKinds.constFind(r.value(QStringLiteral("ssrc")).toLongLong());
            if (kind != context.ssrcKinds.constEnd() && r.values.contains(QStringLiteral("kind")))
                r.values.insert(QStringLiteral("kind"), *kind);
            else if (kind == context.ssrcKinds.constEnd() && r.type == QLatin1String("inbound-rtp")
                     && !context.unannouncedInboundKind.isEmpty())
                r.values.insert(QStringLiteral("kind"), context.unannouncedInboundKind);
        }
        // Candidate type is decided first by the selected pair's ids, then by "candidate-local" or
        // "candidate-remote" in the entry id.
        if (r.type == QLatin1String("local-candidate") || r.type == QLatin1String("remote-candidate")) {
            if (r.id == localCandidateId)
                r.type = QStringLiteral("local-candidate");
            else if (r.id == remoteCandidateId)
                r.type = QStringLiteral("remote-candidate");
            else if (r.id.contains(QLatin1String("candidate-local")))
                r.type = QStringLiteral("local-candidate");
            else if (r.id.contains(QLatin1String("candidate-remote")))
                r.type = QStringLiteral("remote-candidate");
        } else if (r.type == QLatin1String("candidate-pair")) {
            r.values.insert(QStringLiteral("state"), pairState);
            // Only the selected pair, and only while connected or completed, is reported as
            // nominated.
            r.values.insert(QStringLiteral("nominated"), connected && r.id == selectedPairId);
            if (connected && rtt)
                r.values.insert(QStringLiteral("currentRoundTripTime"), *rtt);
        } else if (r.type == QLatin1String("inbound-rtp")) {
            if (r.value(QStringLiteral("kind")).toString() == QLatin1String("audio") && context.remoteAudioLevel)
                r.values.insert(QStringLiteral("audioLevel"), *context.remoteAudioLevel);
        } else if (r.type == QLatin1String("outbound-rtp")) {
            if (r.value(QStringLiteral("kind")).toString() == QLatin1String("audio")) {
                if (context.microphoneLevel)
                    r.values.insert(QStringLiteral("mediaSourceId"), QStringLiteral("media-source-audio"));
            }
        }
        out.append(r);
    }
    // A synthetic media-source entry carries the microphone level; outbound audio entries point to
    // it through mediaSourceId, set above under the same condition.
    if (context.microphoneLevel) {
        StatsReport source;
        source.id = QStringLiteral("media-source-audio");
        source.type = QStringLiteral("media-source");
        source.timestamp = context.timestampMs;
        source.values.insert(QStringLiteral("kind"), QStringLiteral("audio"));
        source.values.insert(QStringLiteral("audioLevel"), *context.microphoneLevel);
        out.append(source);
    }
    return out;
}

} // namespace quavel::rtc
