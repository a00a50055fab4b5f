/*
 * A scripted in-memory WebRTC engine for tests. Each engine, connection and sender operation goes
 * through FakeEngine::stepSync, which records a call entry such as "pc1.createOffer(iceRestart)"
 * and throws the next error queued by failNext for that operation name. Asynchronous operations
 * use step, which in manual mode parks the caller on a FakeOperation until the test calls
 * resolveNext or rejectNext, oldest first. Peer connections build minimal SDP from their senders'
 * track kinds or from the remote offer's m= lines, and check offer/answer order before storing
 * descriptions. Tests push remote events through emitIceCandidate, the state setters and
 * emitTrack.
 */
#include "fake_engine.h"

#include "../rtc_constraints.h"
#include "../rtc_helpers.h"

#include <algorithm>


namespace quavel::rtc::fake {

// The handle is taken and cleared before resuming, so a later wake does nothing instead of
// resuming the same coroutine twice.
void FakeOperation::wake()
{
    if (auto h = std::exchange(m_waiter, {}))
        h.resume();
}

// Settling happens once: a resolve or reject on an already settled operation is ignored.
void FakeOperation::resolve()
{
    if (m_settled)
        return;
    m_settled = true;
    wake();
}

// The error is stored before waking, so step can read it through error() once the waiter resumes
// and rethrow it.
void FakeOperation::reject(const RtcError &error)
{
    if (m_settled)
        return;
    m_error = error;
    m_settled = true;
    wake();
}

FakeTrack::FakeTrack(QString id, QString kind, QString label, bool remote)
    : m_id(std::move(id)), m_kind(std::move(kind)), m_label(std::move(label)), m_remote(remote)
{
}

// A queued volume failure fires once and is cleared, even on a track that would otherwise refuse
// the call. Accepted volumes are clamped to 0..5; for example, 7.5 becomes 5.0.
QCoro::Task<void> FakeTrack::setVolume(double volume)
{
    if (m_volumeFailure) {
        const RtcError e = *m_volumeFailure;
        m_volumeFailure.reset();
        throw e;
    }
    if (!m_remote || m_kind != QLatin1String("audio"))
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("volume applies to remote audio tracks only"));
    m_volume = std::clamp(volume, 0.0, 5.0);
    co_return;
}

FakeSender::FakeSender(FakeEngine *engine, FakePeerConnection *connection, TrackPtr track)
    : m_engine(engine), m_connection(connection), m_track(std::move(track))
{
}

QCoro::Task<void> FakeSender::setParameters(RtpParameters parameters)
{
    // The parameters are stored only after the step, so a queued failure or a rejected manual step
    // leaves the old ones.
    co_await m_engine->step(m_connection->name() + QStringLiteral(".sender"), QStringLiteral("setParameters"));
    m_parameters = std::move(parameters);
}

QCoro::Task<void> FakeSender::replaceTrack(TrackPtr track)
{
    co_await m_engine->step(m_connection->name() + QStringLiteral(".sender"), QStringLiteral("replaceTrack"));
    // A null track on either side skips the kind check, so clearing a sender or filling an empty
    // one is not refused for its kind.
    if (track && m_track && track->kind() != m_track->kind())
        throw RtcError(QStringLiteral("TypeError"), QStringLiteral("track kind differs from the sender's"));
    m_track = std::move(track);
}

FakePeerConnection::FakePeerConnection(FakeEngine *engine, QString name, Configuration configuration)
    : m_engine(engine), m_name(std::move(name)), m_configuration(std::move(configuration))
{
}

void FakePeerConnection::throwIfClosed(const char *operation) const
{
    if (m_closed)
        throw RtcError(QStringLiteral("InvalidStateError"),
                       QStringLiteral("%1 on a closed connection").arg(QLatin1String(operation)));
}

SenderPtr FakePeerConnection::addTrack(const TrackPtr &track, const StreamPtr &)
{
    // The step is recorded with the track kind even when the call then fails for a closed
    // connection or a null track.
    m_engine->stepSync(m_name, QStringLiteral("addTrack"), track ? track->kind() : QString());
    throwIfClosed("addTrack");
    if (!track)
        throw RtcError(QStringLiteral("TypeError"), QStringLiteral("no track"));
    // A track with a live sender is refused, but one whose sender was removed can be added again.
    for (const auto &s : m_senders)
        if (!s->removed() && s->track() == track)
            throw RtcError(QStringLiteral("InvalidAccessError"), QStringLiteral("track already has a sender"));
    auto sender = std::make_shared<FakeSender>(m_engine, this, track);
    m_senders.append(sender);
    return sender;
}

void FakePeerConnection::removeTrack(const SenderPtr &sender)
{
    m_engine->stepSync(m_name, QStringLiteral("removeTrack"));
    throwIfClosed("removeTrack");
    // Senders are only marked removed, never dropped, so senders() still lists them and
    // createOffer still counts their tracks.
    for (const auto &s : m_senders)
        if (s == sender)
            s->markRemoved();
}

QList<SenderPtr> FakePeerConnection::senders() const
{
    QList<SenderPtr> out;
    for (const auto &s : m_senders)
        out.append(s);
    return out;
}

QString FakePeerConnection::buildSdp(SdpType type, const QStringList &kinds) const
{
    // ICE credentials depend on the name and the restart count, so an ICE restart changes them;
    // for example, pc1 after one restart gets ufrag "pc1u1".
    const QString ufrag = QStringLiteral("%1u%2").arg(m_name).arg(m_iceRestarts);
    const QString pwd = QStringLiteral("%1p%2fakefakefakefakefake").arg(m_name).arg(m_iceRestarts);
    QStringList mids;
    for (int i = 0; i < kinds.size(); ++i)
        mids << QString::number(i);
    QStringList l;
    // The origin line carries m_sdpVersion, which each createOffer and createAnswer bumps.
    l << QStringLiteral("v=0")
      << QStringLiteral("o=- 42 %1 IN IP4 0.0.0.0").arg(m_sdpVersion)
      << QStringLiteral("s=-") << QStringLiteral("t=0 0")
      << QStringLiteral("a=group:BUNDLE ") + mids.join(QLatin1Char(' '))
      << QStringLiteral("a=ice-ufrag:") + ufrag << QStringLiteral("a=ice-pwd:") + pwd
      << QStringLiteral("a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
    // Each kind gives one m-section whose mid is its index: audio as Opus on payload 111, anything
    // else as VP8 on payload 96. Setup is actpass in an offer and active in an answer.
    for (int i = 0; i < kinds.size(); ++i) {
        const bool audio = kinds[i] == QLatin1String("audio");
        l << (audio ? QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111") : QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96"))
          << QStringLiteral("c=IN IP4 0.0.0.0") << QStringLiteral("a=mid:%1").arg(i)
          << QStringLiteral("a=setup:%1").arg(type == SdpType::Offer ? QStringLiteral("actpass") : QStringLiteral("active"))
          << QStringLiteral("a=sendrecv") << QStringLiteral("a=rtcp-mux");
        if (audio)
            l << QStringLiteral("a=rtpmap:111 opus/48000/2") << QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1");
        else
            l << QStringLiteral("a=rtpmap:96 VP8/90000");
    }
    // Every line ends in CRLF, the last one included.
    return l.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QCoro::Task<SessionDescription> FakePeerConnection::createOffer(OfferOptions options)
{
    co_await m_engine->step(m_name, QStringLiteral("createOffer"),
                            options.iceRestart ? QStringLiteral("iceRestart") : QString());
    throwIfClosed("createOffer");
    // The restart count and SDP version move only once the step has passed and the connection is
    // open.
    if (options.iceRestart)
        ++m_iceRestarts;
    ++m_sdpVersion;
    QStringList kinds;
    for (const auto &s : m_senders)
        if (s->track())
            kinds << s->track()->kind();
    // With no sender tracks the offer still carries one audio section, so the m-section list is
    // never empty.
    if (kinds.isEmpty())
        kinds << QStringLiteral("audio");
    co_return SessionDescription{SdpType::Offer, buildSdp(SdpType::Offer, kinds)};
}

QCoro::Task<SessionDescription> FakePeerConnection::createAnswer()
{
    co_await m_engine->step(m_name, QStringLiteral("createAnswer"));
    throwIfClosed("createAnswer");
    if (!m_remote || m_remote->type != SdpType::Offer)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("createAnswer without a remote offer"));
    ++m_sdpVersion;
    QStringList kinds;
    // The answer mirrors the remote offer's media sections in order and ignores all other lines.
    // Splitting on LF leaves a trailing CR, which startsWith does not mind.
    for (QString line : m_remote->sdp.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("m=audio")))
            kinds << QStringLiteral("audio");
        else if (line.startsWith(QLatin1String("m=video")))
            kinds << QStringLiteral("video");
    }
    co_return SessionDescription{SdpType::Answer, buildSdp(SdpType::Answer, kinds)};
}

QCoro::Task<void> FakePeerConnection::setLocalDescription(SessionDescription description)
{
    co_await m_engine->step(m_name, QStringLiteral("setLocalDescription"), toText(description.type));
    throwIfClosed("setLocalDescription");
    // A local answer needs a remote offer; other types are stored without an order check.
    if (description.type == SdpType::Answer && (!m_remote || m_remote->type != SdpType::Offer))
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("local answer without a remote offer"));
    m_local = std::move(description);
}

QCoro::Task<void> FakePeerConnection::setRemoteDescription(SessionDescription description)
{
    co_await m_engine->step(m_name, QStringLiteral("setRemoteDescription"), toText(description.type));
    throwIfClosed("setRemoteDescription");
    // The order check runs before the parse check, which only looks for a leading "v=0". A
    // malformed answer with no local offer therefore reports InvalidStateError.
    if (description.type == SdpType::Answer && (!m_local || m_local->type != SdpType::Offer))
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("remote answer without a local offer"));
    if (!description.sdp.startsWith(QLatin1String("v=0")))
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("failed to parse SDP"));
    m_remote = std::move(description);
}

QCoro::Task<void> FakePeerConnection::addIceCandidate(IceCandidate candidate)
{
    // The step detail is the candidate's type as given by candidateType. Candidates need a remote
    // description and are kept in arrival order.
    co_await m_engine->step(m_name, QStringLiteral("addIceCandidate"), candidateType(candidate.candidate));
    throwIfClosed("addIceCandidate");
    if (!m_remote)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("candidate before the remote description"));
    m_addedCandidates.append(std::move(candidate));
}

QCoro::Task<StatsReportList> FakePeerConnection::getStats()
{
    co_await m_engine->step(m_name, QStringLiteral("getStats"));
    throwIfClosed("getStats");
    // QCoro 0.8 moves from any lvalue given to co_return: hand it a copy.
    co_return StatsReportList(m_stats);
}

QCoro::Task<void> FakePeerConnection::close()
{
    // Close does not check m_closed, so closing twice passes. After it, every operation that calls
    // throwIfClosed fails with InvalidStateError.
    co_await m_engine->step(m_name, QStringLiteral("close"));
    m_closed = true;
    m_iceState = IceConnectionState::Closed;
}

// These test hooks emit the connection's signals directly, with no step recorded, to simulate
// events from the remote side.
void FakePeerConnection::emitIceCandidate(const QString &line, const QString &mid, int mLineIndex)
{
    Q_EMIT iceCandidate(IceCandidate{line, mid, mLineIndex});
}

void FakePeerConnection::setIceGatheringState(IceGatheringState state)
{
    m_gatheringState = state;
    Q_EMIT iceGatheringStateChanged(state);
}

void FakePeerConnection::setIceConnectionState(IceConnectionState state)
{
    m_iceState = state;
    Q_EMIT iceConnectionStateChanged(state);
}

TrackEvent FakePeerConnection::emitTrack(const QString &kind, const QString &streamId, bool withStream)
{
    // Remote tracks are numbered per connection; for example, the second on pc1 is "pc1-remote-2"
    // with mid "1". With withStream false the event has no streams. The event is returned so the
    // test can inspect the same track its listeners got.
    ++m_remoteTrackCount;
    TrackEvent event;
    event.track = std::make_shared<FakeTrack>(QStringLiteral("%1-remote-%2").arg(m_name).arg(m_remoteTrackCount),
                                              kind, QStringLiteral("remote %1").arg(kind), true);
    if (withStream)
        event.streams.append(std::make_shared<MediaStream>(streamId, QList<TrackPtr>{event.track}));
    event.mid = QString::number(m_remoteTrackCount - 1);
    Q_EMIT track(event);
    return event;
}

FakeEngine::FakeEngine(QObject *parent) : Engine(parent) {}

FakeEngine::~FakeEngine()
{
    // Waiting coroutines stay suspended for good: settling them here would resume code of
    // objects the test is tearing down.
    m_pending.clear();
}

void FakeEngine::failNext(const QString &operation, const RtcError &error)
{
    // Failures queue per operation name, without the connection prefix, and are used up in order,
    // one for each matching call on any connection.
    m_failures[operation].push_back(error);
}

bool FakeEngine::resolveNext()
{
    // Settles the oldest pending step; returns false when nothing is waiting.
    if (m_pending.isEmpty())
        return false;
    // The operation leaves the list before it resumes, so the resumed step's removeAll finds
    // nothing left to remove.
    auto op = m_pending.takeFirst();
    op->resolve();
    return true;
}

bool FakeEngine::rejectNext(const RtcError &error)
{
    if (m_pending.isEmpty())
        return false;
    auto op = m_pending.takeFirst();
    op->reject(error);
    return true;
}

QString FakeEngine::stepSync(const QString &prefix, const QString &operation, const QString &detail)
{
    // The entry is prefix.operation(detail), with the dot or parentheses left out when their part
    // is empty; for example, "pc1", "createOffer" and "iceRestart" give
    // "pc1.createOffer(iceRestart)".
    QString entry = prefix.isEmpty() ? operation : prefix + QLatin1Char('.') + operation;
    if (!detail.isEmpty())
        entry += QLatin1Char('(') + detail + QLatin1Char(')');
    // The entry is recorded before a queued failure is thrown, so failed calls still appear in the
    // log.
    m_calls.append(entry);
    auto failure = m_failures.find(operation);
    if (failure != m_failures.end() && !failure->empty()) {
        const RtcError e = failure->front();
        failure->pop_front();
        throw e;
    }
    return entry;
}

QCoro::Task<void> FakeEngine::step(QString prefix, QString operation, QString detail)
{
    const QString entry = stepSync(prefix, operation, detail);
    // Outside manual mode the step finishes at once. In manual mode the caller waits on a shared
    // FakeOperation listed in m_pending, and an error set by rejectNext is rethrown to it here.
    if (m_manual) {
        auto op = std::make_shared<FakeOperation>(entry);
        m_pending.append(op);
        co_await *op;
        m_pending.removeAll(op);
        if (op->error())
            throw *op->error();
    }
}

QCoro::Task<PeerConnectionPtr> FakeEngine::createPeerConnection(Configuration configuration)
{
    co_await step({}, QStringLiteral("createPeerConnection"));
    // Names follow the connection count (pc1, pc2, and so on), counted after the step, so a failed
    // creation takes no number.
    auto pc = std::make_shared<FakePeerConnection>(this, QStringLiteral("pc%1").arg(m_connections.size() + 1),
                                                   std::move(configuration));
    m_connections.append(pc);
    co_return pc;
}

QCoro::Task<StreamPtr> FakeEngine::getUserMedia(QVariantMap constraints)
{
    // The constraints are kept even if the step then fails.
    m_lastUserMedia = constraints;
    co_await step({}, QStringLiteral("getUserMedia"));
    const AudioConstraints audio = AudioConstraints::fromVariant(constraints.value(QStringLiteral("audio")));
    QString label = QStringLiteral("Fake microphone");
    for (const auto &d : m_devices)
        if (d.kind == QLatin1String("audioinput") && d.deviceId == audio.deviceId)
            label = d.label;
    // A device id that matches no audioinput device is refused only when a device list has been
    // set; with no devices, any id gets the default label.
    if (!audio.deviceId.isEmpty() && label == QLatin1String("Fake microphone") && !m_devices.isEmpty())
        throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("no input with id %1").arg(audio.deviceId));
    // Microphone and screen captures share one counter, so their track and stream ids never
    // collide.
    auto track = std::make_shared<FakeTrack>(QStringLiteral("mic-%1").arg(++m_trackCounter), QStringLiteral("audio"), label, false);
    auto stream = std::make_shared<MediaStream>(QStringLiteral("mic-stream-%1").arg(m_trackCounter), QList<TrackPtr>{track});
    m_microphones.append(stream);
    co_return stream;
}

QCoro::Task<StreamPtr> FakeEngine::getDisplayMedia(QVariantMap constraints)
{
    m_lastDisplayMedia = constraints;
    co_await step({}, QStringLiteral("getDisplayMedia"));
    const DisplayConstraints display = DisplayConstraints::fromVariant(constraints);
    // An empty source list accepts any source id; otherwise the id must belong to one of the
    // sources.
    if (!m_sources.isEmpty()) {
        const bool known = std::any_of(m_sources.begin(), m_sources.end(),
                                       [&](const DesktopSource &s) { return s.id == display.sourceId; });
        if (!known)
            throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("no desktop source %1").arg(display.sourceId));
    }
    auto stream = std::make_shared<MediaStream>(QStringLiteral("screen-%1").arg(++m_trackCounter));
    stream->addTrack(std::make_shared<FakeTrack>(QStringLiteral("screen-video-%1").arg(m_trackCounter),
                                                 QStringLiteral("video"), display.sourceId, false));
    // A system-audio track is added only when the constraints ask for audio and the engine is set
    // to offer it.
    if (display.audio && m_displayAudio)
        stream->addTrack(std::make_shared<FakeTrack>(QStringLiteral("screen-audio-%1").arg(m_trackCounter),
                                                     QStringLiteral("audio"), QStringLiteral("System audio"), false));
    m_displays.append(stream);
    co_return stream;
}

QCoro::Task<QList<DesktopSource>> FakeEngine::desktopSources(QList<DesktopSource::Type> types, QSize)
{
    co_await step({}, QStringLiteral("desktopSources"));
    QList<DesktopSource> out;
    // An empty type list returns every source; the size argument is ignored.
    for (const auto &s : m_sources)
        if (types.isEmpty() || types.contains(s.type))
            out.append(s);
    co_return out;
}

QCoro::Task<QList<MediaDeviceInfo>> FakeEngine::enumerateDevices()
{
    co_await step({}, QStringLiteral("enumerateDevices"));
    // Hands co_return a copy, for the same reason as getStats.
    co_return QList<MediaDeviceInfo>(m_devices);
}

QCoro::Task<void> FakeEngine::selectAudioOutput(QString deviceId)
{
    co_await step({}, QStringLiteral("selectAudioOutput"), deviceId);
    // The output is recorded only after the step, so a failed selection keeps the previous one.
    m_output = deviceId;
}

} // namespace quavel::rtc::fake
