// GStreamer 1.22 implementation of the engine interface.
//
// Layout of one engine (one room): a single pipeline holding
//   microphone:  src ! audioconvert ! audioresample ! S16LE/48k/mono ! webrtcdsp ! level
//                ! volume (track enabled) ! opusenc ! tee          (one per microphone track)
//   per sender:  tee. ! queue ! rtpopuspay ! capsfilter(fixed RTP caps) ! webrtcbin.sink_%u
//   per remote audio pad: webrtcbin.src ! queue ! rtpopusdepay ! opusdec ! audioconvert
//                ! audioresample ! level ! volume (per-member volume) ! audiomixer
//   playback:    silence + remote streams ! audiomixer ! webrtcechoprobe ! sink
// All senders of a room carry the same bitrate, so Opus is encoded once per microphone and
// shared through the tee; only the payloader (own sequence numbers per connection) is per
// connection.
//
// Threading: webrtcbin signals, promise replies, pad-added and bus messages arrive on
// GStreamer threads. They copy what they need and post a queued call to the engine's
// objects on the Qt thread; nothing above this file ever sees another thread.
// GLib headers first: they use "signals" as a member name, which Qt defines as a keyword.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <nice/agent.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "gst_engine.h"

#include "../rtc_constraints.h"
#include "../rtc_helpers.h"
#include "tls_tunnel.h"
#include "x11_sources.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Logging category for every warning and debug line in this file; Qt logging rules can switch its
// debug output on or off by the name "quavel.rtc".
Q_LOGGING_CATEGORY(lcRtc, "quavel.rtc")

namespace quavel::rtc::gst {

namespace {

// Payload type number shared by the Opus payloader's "pt" property and the fixed send caps; both
// must carry the same value or the capsfilter in a send branch refuses the payloader's output.
constexpr int kOpusPayloadType = 111;
// Payload type number set on the VP8 payloader and written into the video send caps in
// buildBranch; the two places must stay equal for the same reason as the Opus one.
constexpr int kVp8PayloadType = 96;

// Fixed caps at the end of every audio send branch. Without them webrtcbin 1.22 loops
// forever in create-offer ("Failed to build media from caps"); encoding-params=2 makes the
// first offer say opus/48000/2 as browsers expect.
GstCaps *opusRtpCaps()
{
    // Returns a new caps reference owned by the caller; buildBranch sets it on the capsfilter,
    // passes it again when requesting the webrtcbin sink pad, and only then drops its own
    // reference.
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                               "OPUS", "payload", G_TYPE_INT, kOpusPayloadType, "clock-rate", G_TYPE_INT, 48000,
                               "encoding-params", G_TYPE_STRING, "2", nullptr);
}

// Builds an element or throws NotSupportedError when the plugin is missing, so callers never see a
// null element. An empty name passes null and GStreamer picks a unique one such as "queue3"; the
// temporary UTF-8 array lives until the end of the statement, so the name pointer is valid for the
// factory call.
GstElement *make(const char *factory, const QString &name = {})
{
    GstElement *e = gst_element_factory_make(factory, name.isEmpty() ? nullptr : name.toUtf8().constData());
    if (!e)
        throw RtcError(QStringLiteral("NotSupportedError"),
                       QStringLiteral("GStreamer element %1 is not installed").arg(QLatin1String(factory)));
    return e;
}

// gst_util_set_object_arg parses the text into the property's own type, so enum and flag
// properties such as "leaky" or "wave" are set by their nick ("downstream", "silence") without
// naming the enum type here.
void setArg(GstElement *e, const char *prop, const char *value)
{
    gst_util_set_object_arg(G_OBJECT(e), prop, value);
}

// Brings a chain of freshly added elements to the pipeline's state, sinks first, so a
// source never pushes into an element that is not ready.
void syncStates(const QList<GstElement *> &chain)
{
    // Walks the list backwards: for {queue, pay, caps} it syncs caps, then pay, then queue, so
    // every element is already running when the one upstream of it starts pushing.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
}

// Each element is set to NULL before it leaves the bin, so its streaming thread has stopped;
// gst_bin_remove then drops the bin's reference, which frees the element unless something else
// still holds one.
void removeElements(GstElement *pipeline, const QList<GstElement *> &elements)
{
    for (GstElement *e : elements) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline), e);
    }
}

// Links neighbours in order and stops at the first failure, leaving earlier links in place; an
// empty or one-element list links nothing and counts as success.
bool linkChain(const QList<GstElement *> &chain)
{
    for (int i = 0; i + 1 < chain.size(); ++i)
        if (!gst_element_link(chain[i], chain[i + 1]))
            return false;
    return true;
}

// Unlinks a tee's request pad when no buffer is passing through it, then releases it.
// Unlinking while a push is in flight lets that push run into a branch that is being shut
// down; its FLUSHING return travels back through the tee and stops the whole source
// (a microphone went silent for good that way under load).
void releaseTeePad(GstElement *tee, GstPad *teePad)
{
    // State shared between this thread and the probe, which may run on a streaming thread; the
    // flag, guarded by the mutex, is what the condition wait checks.
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Held through a shared_ptr so the probe still finds live state if it runs after the
    // two-second wait has given up and this function has returned; the heap copy passed as user
    // data is deleted by the destroy notify when the probe goes away.
    auto done = std::make_shared<Done>();
    // An IDLE probe runs right away, on this thread, when nothing is flowing through the pad, and
    // otherwise on the streaming thread as soon as the buffer in flight has been pushed.
    gst_pad_add_probe(
        teePad, GST_PAD_PROBE_TYPE_IDLE,
        +[](GstPad *pad, GstPadProbeInfo *, gpointer data) -> GstPadProbeReturn {
            if (GstPad *peer = gst_pad_get_peer(pad)) {
                gst_pad_unlink(pad, peer);
                gst_object_unref(peer);
            }
            // Copies the shared_ptr out of the user data, so the Done state stays alive for the
            // notification even if the probe's own holder is freed right after.
            auto d = *static_cast<std::shared_ptr<Done> *>(data);
            {
                std::lock_guard lock(d->mutex);
                d->done = true;
            }
            d->cv.notify_all();
            // Returning REMOVE makes the probe fire once; its removal triggers the destroy notify,
            // which deletes the heap shared_ptr.
            return GST_PAD_PROBE_REMOVE;
        },
        new std::shared_ptr<Done>(done), +[](gpointer data) { delete static_cast<std::shared_ptr<Done> *>(data); });
    {
        // Idle now: the probe already ran. Busy: it runs as soon as the current push returns.
        std::unique_lock lock(done->mutex);
        // Waits at most two seconds; the predicate also covers the case where the probe ran
        // synchronously inside gst_pad_add_probe before the wait began.
        done->cv.wait_for(lock, std::chrono::seconds(2), [&] { return done->done; });
    }
    if (GstPad *peer = gst_pad_get_peer(teePad)) { // the wait timed out: unlink anyway
        gst_pad_unlink(teePad, peer);
        gst_object_unref(peer);
    }
    // Gives the pad back to the tee; the caller's own reference from the request call is not
    // touched here and must still be dropped by the caller, as unlinkFromTrack does.
    gst_element_release_request_pad(tee, teePad);
}

// Declared ahead because the two converters call each other: a structure-valued field becomes a
// nested map and a map's fields go back through gvalueToVariant.
QVariant gvalueToVariant(const GValue *v);

// Turns a GstStructure into a map field by field; fields whose GValue type has no conversion
// produce an invalid QVariant and are left out instead of being stored as empty entries.
QVariantMap structureToMap(const GstStructure *s)
{
    QVariantMap out;
    const int n = gst_structure_n_fields(s);
    for (int i = 0; i < n; ++i) {
        const char *name = gst_structure_nth_field_name(s, i);
        const GValue *v = gst_structure_get_value(s, name);
        // The stats "type" field is a GStreamer enum; it is replaced by the hyphenated type name
        // the stats mapping expects, and an enum value missing from the table yields an empty
        // string rather than a number.
        if (G_VALUE_TYPE(v) == GST_TYPE_WEBRTC_STATS_TYPE) {
            static const QHash<int, QString> names{
                {GST_WEBRTC_STATS_CODEC, "codec"},
                {GST_WEBRTC_STATS_INBOUND_RTP, "inbound-rtp"},
                {GST_WEBRTC_STATS_OUTBOUND_RTP, "outbound-rtp"},
                {GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "remote-inbound-rtp"},
                {GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP, "remote-outbound-rtp"},
                {GST_WEBRTC_STATS_CSRC, "csrc"},
                {GST_WEBRTC_STATS_PEER_CONNECTION, "peer-connection"},
                {GST_WEBRTC_STATS_DATA_CHANNEL, "data-channel"},
                {GST_WEBRTC_STATS_STREAM, "stream"},
                {GST_WEBRTC_STATS_TRANSPORT, "transport"},
                {GST_WEBRTC_STATS_CANDIDATE_PAIR, "candidate-pair"},
                {GST_WEBRTC_STATS_LOCAL_CANDIDATE, "local-candidate"},
                {GST_WEBRTC_STATS_REMOTE_CANDIDATE, "remote-candidate"},
                {GST_WEBRTC_STATS_CERTIFICATE, "certificate"}};
            out.insert(QString::fromUtf8(name), names.value(g_value_get_enum(v)));
            continue;
        }
        const QVariant value = gvalueToVariant(v);
        if (value.isValid())
            out.insert(QString::fromUtf8(name), value);
    }
    return out;
}

// Structures are checked before the switch because GST_TYPE_STRUCTURE is a boxed type with no
// fundamental case below; everything else is dispatched on its fundamental type, so any registered
// enum lands in the G_TYPE_ENUM branch.
QVariant gvalueToVariant(const GValue *v)
{
    const GType t = G_VALUE_TYPE(v);
    if (t == GST_TYPE_STRUCTURE)
        return structureToMap(gst_value_get_structure(v));
    switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_BOOLEAN: return bool(g_value_get_boolean(v));
    case G_TYPE_INT: return g_value_get_int(v);
    case G_TYPE_UINT: return g_value_get_uint(v);
    case G_TYPE_INT64: return qint64(g_value_get_int64(v));
    case G_TYPE_UINT64: return quint64(g_value_get_uint64(v));
    case G_TYPE_LONG: return qint64(g_value_get_long(v));
    case G_TYPE_ULONG: return quint64(g_value_get_ulong(v));
    case G_TYPE_DOUBLE: return g_value_get_double(v);
    case G_TYPE_FLOAT: return double(g_value_get_float(v));
    case G_TYPE_STRING: return QString::fromUtf8(g_value_get_string(v));
    case G_TYPE_ENUM: {
        GEnumValue *ev = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(t)), g_value_get_enum(v));
        // An enum value comes back as its nick text; when the value is not one of the enum's
        // members the raw integer is returned instead.
        return ev ? QString::fromUtf8(ev->value_nick) : QVariant(g_value_get_enum(v));
    }
    default: return {};
    }
}

// One-to-one mapping of webrtcbin's ICE connection states; a value outside the enum falls out of
// the switch and is reported as New.
IceConnectionState mapIceState(GstWebRTCICEConnectionState s)
{
    switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
    }
    return IceConnectionState::New;
}

// Same mapping for gathering states, with New for any value the switch does not list.
IceGatheringState mapGatheringState(GstWebRTCICEGatheringState s)
{
    switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
    }
    return IceGatheringState::New;
}

// A new self-signed ECDSA P-256 certificate: the PEM text dtlsdec's "pem" takes (certificate
// and key) and the certificate's SHA-256 fingerprint as SDP writes it ("AB:CD:..."). Empty
// if OpenSSL fails. Making one takes well under a millisecond.
struct DtlsCertificate {
    // Certificate followed by the private key in one PEM text, both written into the same memory
    // BIO; empty when any OpenSSL step failed.
    QByteArray pem;
    // Uppercase hex with colons; a SHA-256 digest is 32 bytes, giving 64 hex digits and 31 colons,
    // 95 characters in all.
    QString fingerprint;
};

DtlsCertificate newDtlsCertificate()
{
    DtlsCertificate out;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    BIO *bio = BIO_new(BIO_s_mem());
    unsigned char serial[8];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // Everything below runs only when the key, the certificate, the BIO and eight random serial
    // bytes were all obtained; otherwise the result stays empty.
    if (key && cert && bio && RAND_bytes(serial, sizeof serial) == 1) {
        // Clearing the top bit keeps the serial below 2^63, so as an ASN.1 integer it is positive
        // and fits in eight bytes.
        serial[0] &= 0x7f;
        BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
        X509_NAME *name = X509_get_subject_name(cert);
        // The && chain stops at the first failing call. Version value 2 is X.509 v3; validity runs
        // from 86400 s in the past to 2592000 s (30 days) ahead; the same CN name is subject and
        // issuer, which makes it self-signed; the digest is taken after signing so it covers the
        // final certificate.
        const bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))
            && X509_set_version(cert, 2) && X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600)
            && X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 24 * 3600) && X509_set_pubkey(cert, key)
            && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("quavel"),
                                          -1, -1, 0)
            && X509_set_issuer_name(cert, name) && X509_sign(cert, key, EVP_sha256()) > 0
            && X509_digest(cert, EVP_sha256(), digest, &digestSize)
            && PEM_write_bio_X509(bio, cert) && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        // BN_free accepts null, so this also covers a failed BN_bin2bn.
        BN_free(bn);
        char *data = nullptr;
        // The returned pointer points into the BIO's own buffer, so the text is copied into a
        // QByteArray before BIO_free runs below.
        const long size = BIO_get_mem_data(bio, &data);
        if (ok && size > 0) {
            out.pem = QByteArray(data, int(size));
            // For digest bytes 0xab 0xcd the hex with separator gives "ab:cd", upper-cased to
            // "AB:CD", the form SDP fingerprint lines use.
            out.fingerprint = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(digestSize))
                                                      .toHex(':')
                                                      .toUpper());
        }
    }
    // All three are freed on every path; each free function accepts null, so a partial allocation
    // failure above needs no special case.
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// The "a=mid:" of every m-section, in order.
QStringList sdpMids(const QString &sdp)
{
    // Each m-section starts with its index as text and is renamed when an a=mid line follows; SDP
    // with two m-sections where only the second says "a=mid:video" gives ["0", "video"]. Lines
    // before the first m= are session-level and ignored because the section index is still -1.
    QStringList mids;
    int section = -1;
    // Splitting on LF and chopping a trailing CR accepts both CRLF and bare LF line endings.
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.startsWith(QLatin1String("m="))) {
            ++section;
            mids.append(QString::number(section));
        } else if (section >= 0 && line.startsWith(QLatin1String("a=mid:"))) {
            mids[section] = line.mid(6);
        }
    }
    return mids;
}

// The stream id ("a=msid:<stream> <track>") of one m-section, empty when absent.
QString sdpStreamId(const QString &sdp, int mline)
{
    // Counts m-sections from 0 and returns the stream part of the first a=msid line inside the
    // wanted one: "a=msid:abc def" gives "abc". A section without msid, or an index past the end,
    // gives an empty string.
    int section = -1;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.startsWith(QLatin1String("m=")))
            ++section;
        else if (section == mline && line.startsWith(QLatin1String("a=msid:")))
            return line.mid(7).section(QLatin1Char(' '), 0, 0);
    }
    return {};
}

} // namespace

class GstEngine;
class GstPeerConnection;

// Wakes a coroutine on the Qt thread from a GStreamer thread (via a queued emission).
class Waker : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    // Emitted from GStreamer threads only through a queued invokeMethod; because the Waker was
    // created on the Qt thread, the emission and the coroutine resumed by it run there.
    void wake();
};

// Level meters, written by the bus sync handler (GStreamer thread), read by getStats.
// A meter that stopped posting (no packets: the peer's DTX silence, a stopped source) reads
// as silence rather than repeating its last value for ever.
class LevelBoard
{
public:
    // Stores the latest linear level with the time it arrived; called from the bus sync handler on
    // whichever thread posted the level message.
    void set(const QString &name, double linear)
    {
        QMutexLocker lock(&m_mutex);
        m_levels.insert(name, {linear, m_clock.elapsed()});
    }
    // Never set or removed gives nullopt; an entry older than kStaleMs gives 0.0. Stored at clock
    // 1000 and read at 1500: 500 > 400, so the reading is 0.0 however loud the last value was.
    std::optional<double> get(const QString &name) const
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_levels.constFind(name);
        if (it == m_levels.constEnd())
            return std::nullopt;
        return m_clock.elapsed() - it->at > kStaleMs ? 0.0 : it->value;
    }
    void remove(const QString &name)
    {
        QMutexLocker lock(&m_mutex);
        m_levels.remove(name);
    }

private:
    static constexpr qint64 kStaleMs = 400; // eight 50 ms meter periods
    struct Entry {
        double value;
        qint64 at;
    };
    // Mutable so the const get() can still take the lock.
    mutable QMutex m_mutex;
    // Started once at construction; every stored timestamp and every staleness check uses this one
    // clock, so values are comparable only within one board.
    QElapsedTimer m_clock = [] { QElapsedTimer t; t.start(); return t; }();
    QHash<QString, Entry> m_levels;
};

// ---------------------------------------------------------------------------------------
// Tracks

class GstLocalTrack : public MediaStreamTrack
{
public:
    // The kind defaults to audio; getDisplayMedia passes "video", and that kind decides which
    // properties setEnabled and setBitrate write.
    GstLocalTrack(GstEngine *engine, QString id, QString label, QString kind = QStringLiteral("audio"))
        : m_engine(engine), m_id(std::move(id)), m_label(std::move(label)), m_kind(std::move(kind)) {}
    // Stopping on destruction takes the capture chain out of the pipeline, unless the engine has
    // already gone and cleared m_engine.
    ~GstLocalTrack() override { stop(); }
    QString id() const override { return m_id; }
    QString kind() const override { return m_kind; }
    QString label() const override { return m_label; }
    bool isRemote() const override { return false; }
    bool enabled() const override { return m_enabled; }
    // For audio m_mute is a volume element, so a disabled track keeps sending muted frames; for
    // video it is a valve, so frames are dropped. Before the chain exists, or after stop(), only
    // the flag changes.
    void setEnabled(bool enabled) override
    {
        m_enabled = enabled;
        // Audio sends silence (DTX keeps it nearly free); video stops sending frames.
        if (m_mute && m_kind == QLatin1String("audio"))
            g_object_set(m_mute, "mute", !enabled, nullptr);
        else if (m_mute)
            g_object_set(m_mute, "drop", !enabled, nullptr);
    }
    bool ended() const override { return m_ended; }
    void stop() override;
    // The co_return makes this a coroutine, so the error travels inside the returned task and
    // reaches the caller when it awaits, like the other asynchronous calls.
    QCoro::Task<void> setVolume(double) override
    {
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("volume applies to remote audio tracks only"));
        co_return;
    }
    double volume() const override { return 1.0; }

    // opusenc takes "bitrate" and vp8enc takes "target-bitrate", both in bits per second; after
    // stop() the encoder pointer is null and the call does nothing.
    void setBitrate(int bps)
    {
        if (m_encoder && m_kind == QLatin1String("audio"))
            g_object_set(m_encoder, "bitrate", bps, nullptr);
        else if (m_encoder)
            g_object_set(m_encoder, "target-bitrate", bps, nullptr);
    }
    GstElement *tee() const { return m_tee; }
    QString levelName() const { return m_levelName; }

    // Cleared by the engine's destructor, after which stop() only marks the track ended and leaves
    // the pipeline alone.
    GstEngine *m_engine;
    QString m_id, m_label, m_kind, m_levelName;
    // The whole capture chain in link order, source first and tee last; stop() removes exactly
    // these.
    QList<GstElement *> m_elements;
    QList<GstElement *> m_probeElements; // queue, probe, sink on the playback tee
    // Volume element for audio, valve for video; null until the chain is built and again after
    // stop().
    GstElement *m_mute = nullptr;
    GstElement *m_encoder = nullptr;
    // The fan-out point each sender's branch requests a pad from; null means there is nothing to
    // link to.
    GstElement *m_tee = nullptr;
    bool m_enabled = true;
    bool m_ended = false;
};

class GstRemoteTrack : public MediaStreamTrack
{
public:
    GstRemoteTrack(QString id, QString kind) : m_id(std::move(id)), m_kind(std::move(kind)) {}
    // Dropping the binding releases the reference held on the volume element of the receive chain.
    ~GstRemoteTrack() override { bind(nullptr); }
    QString id() const override { return m_id; }
    QString kind() const override { return m_kind; }
    QString label() const override { return m_kind == QLatin1String("audio") ? QStringLiteral("remote audio") : QStringLiteral("remote video"); }
    bool isRemote() const override { return true; }
    bool enabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override
    {
        m_enabled = enabled;
        apply();
    }
    bool ended() const override { return m_ended; }
    void stop() override
    {
        m_ended = true;
        apply();
    }
    // The value is clamped before it is stored, so 7.0 becomes 5.0 and -1.0 becomes 0.0; it is
    // kept even with no element bound and applied by the next bind().
    QCoro::Task<void> setVolume(double volume) override
    {
        if (m_kind != QLatin1String("audio"))
            throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("volume applies to audio tracks only"));
        m_volume = std::clamp(volume, 0.0, 5.0);
        apply();
        co_return;
    }
    double volume() const override { return m_volume; }

    void setFrameHandler(std::function<void(const QImage &)> handler) override { m_frameHandler = std::move(handler); }
    // Video has no volume element, so the enabled and ended flags gate delivery here instead of
    // muting in the pipeline.
    void deliverFrame(const QImage &frame)
    {
        if (m_frameHandler && m_enabled && !m_ended)
            m_frameHandler(frame);
    }

    // Attaches the playback volume element of the current receive chain (a new one after
    // an ICE-restart rebuild) and re-applies what the room set.
    void bind(GstElement *volume)
    {
        // Takes its own reference on the new element; the Qt-thread handler that passes the
        // element in drops the reference it carried once this call returns.
        if (m_volumeElement)
            gst_object_unref(m_volumeElement);
        m_volumeElement = volume ? GST_ELEMENT(gst_object_ref(volume)) : nullptr;
        apply();
    }
    // One call sets both properties; a disabled or ended track is muted while its stored volume
    // stays, so enabling it again restores the level the room chose.
    void apply()
    {
        if (!m_volumeElement)
            return;
        g_object_set(m_volumeElement, "volume", m_volume, "mute", gboolean(!m_enabled || m_ended), nullptr);
    }

    QString m_id, m_kind;
    QString m_levelName; // also the key of a video chain's frames
    std::function<void(const QImage &)> m_frameHandler;
    // Owned reference to the volume element of the current receive chain; null for video and
    // between a teardown and the next pad.
    GstElement *m_volumeElement = nullptr;
    double m_volume = 1.0;
    bool m_enabled = true;
    bool m_ended = false;
};

// ---------------------------------------------------------------------------------------
// Engine

class GstEngine : public Engine
{
    Q_OBJECT
public:
    GstEngine(const GstEngineOptions &options, QObject *parent);
    ~GstEngine() override;

    QCoro::Task<PeerConnectionPtr> createPeerConnection(Configuration configuration) override;
    QCoro::Task<StreamPtr> getUserMedia(QVariantMap constraints) override;
    QCoro::Task<StreamPtr> getDisplayMedia(QVariantMap constraints) override;
    QCoro::Task<QList<DesktopSource>> desktopSources(QList<DesktopSource::Type> types, QSize thumbnailSize) override;
    QCoro::Task<QList<MediaDeviceInfo>> enumerateDevices() override;
    QCoro::Task<void> selectAudioOutput(QString deviceId) override;

    GstElement *pipeline() const { return m_pipeline; }
    GstElement *mixer() const { return m_mixer; }
    const GstEngineOptions &options() const { return m_options; }
    LevelBoard &levels() { return m_levels; }
    /// Adds an echo probe fed with the playback mix; returns its elements (probe first).
    QList<GstElement *> addEchoProbe(const QString &name);
    void removeEchoProbe(const QList<GstElement *> &chain);
    // One counter serves every prefix: a first nextName("mic") gives "mic1" and a following
    // nextName("webrtc") gives "webrtc2", so names stay unique inside the pipeline.
    QString nextName(const char *prefix) { return QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(++m_counter); }
    int audioBitrate() const { return m_audioBitrate; }
    void setAudioBitrate(int bps);
    // Called from GstLocalTrack::stop so later bitrate changes no longer reach an encoder that has
    // left the pipeline.
    void forgetMicrophone(GstLocalTrack *track) { m_microphones.removeAll(track); }
    /// Local port of the TLS tunnel to host:port, started on first use; 0 when it cannot listen.
    quint16 tunnelPort(const QString &host, quint16 port);

private:
    // Installed as a sync handler, so it runs on the thread that posted each message and must only
    // touch thread-guarded state such as the LevelBoard.
    static GstBusSyncReply onBusMessage(GstBus *bus, GstMessage *message, gpointer self);
    void buildPlayback();

    GstEngineOptions m_options;
    GstElement *m_pipeline = nullptr;
    GstElement *m_mixer = nullptr;
    GstElement *m_sink = nullptr;
    GstElement *m_playbackTee = nullptr;
    QString m_outputDevice;
    LevelBoard m_levels;
    // Non-owning pointers to the live microphone tracks; setAudioBitrate walks them, stop()
    // removes its own entry and the destructor clears each one's engine pointer.
    QList<GstLocalTrack *> m_microphones;
    // Each tunnel is created with the engine as its QObject parent and lives as long as the
    // engine; tunnelPort reuses them by host and port.
    QList<TlsTunnel *> m_tunnels;
    int m_counter = 0;
    // Starting Opus bitrate in bits per second, also given to every microphone encoder created
    // later.
    int m_audioBitrate = 24000;
    // Process-wide counter that names each engine's pipeline; it only grows, so names are not
    // reused.
    static std::atomic<int> s_engineCount;
};

std::atomic<int> GstEngine::s_engineCount{0};

// ---------------------------------------------------------------------------------------
// Peer connection

// State reached from GStreamer threads. The owner pointer is cleared (under the mutex) before
// the connection object goes away, so a late callback posts nothing.
struct ConnShared {
    // Guards owner: post() holds it while queueing and teardownWebrtc clears owner under it, so no
    // call is queued after the clear.
    std::mutex mutex;
    GstPeerConnection *owner = nullptr;
    // Counted from streaming threads and read by checkLiveness; relaxed ordering is enough because
    // only the count itself is compared.
    std::atomic<quint64> rtpIn{0};
    // Copied in so the pad-added handler can build receive chains on a streaming thread without
    // reaching into the connection object.
    GstEngine *engine = nullptr;
    GstElement *pipeline = nullptr;
    // Receive chains built on streaming threads, torn down by the Qt thread.
    std::mutex chainMutex;
    // One element list per received pad, kept here until teardownWebrtc removes them on the Qt
    // thread.
    QList<QList<GstElement *>> rxChains;
    // Audiomixer request pads held with the reference from the request call; teardown releases and
    // unreferences each one.
    QList<GstPad *> mixerPads;
    // Names of receive level meters, so teardown can clear their LevelBoard entries.
    QStringList levelNames;

    template<typename F>
    void post(F &&fn);
};

class GstSender : public RtpSender
{
public:
    GstSender(GstPeerConnection *pc, TrackPtr track) : m_pc(pc), m_track(std::move(track)) {}
    TrackPtr track() const override { return m_track; }
    RtpParameters parameters() const override { return m_parameters; }
    QCoro::Task<void> setParameters(RtpParameters parameters) override;
    QCoro::Task<void> replaceTrack(TrackPtr track) override;

    // Send branch: tee pad ! queue ! rtpopuspay ! capsfilter ! webrtcbin sink pad.
    void buildBranch(GstElement *webrtc);
    void destroyBranch();
    void linkToTrack();
    void unlinkFromTrack();

    // Back-pointer to the owning connection, which holds this sender through m_senders.
    GstPeerConnection *m_pc;
    TrackPtr m_track;
    RtpParameters m_parameters;
    // queue, payloader, capsfilter in link order; empty when no branch is built.
    QList<GstElement *> m_branch;
    // Reference returned by the tee's request call; null while the branch is not fed by any track.
    GstPad *m_teePad = nullptr;
    GstPad *m_sinkPad = nullptr; // webrtcbin request pad
    // Removed senders stay in m_senders; this flag hides them from senders(), getStats and a
    // rebuild.
    bool m_removed = false;
};

class GstPeerConnection : public PeerConnection
{
    Q_OBJECT
public:
    GstPeerConnection(GstEngine *engine, Configuration configuration);
    ~GstPeerConnection() override;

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
    IceConnectionState iceConnectionState() const override { return m_reportedIce; }
    IceGatheringState iceGatheringState() const override { return m_gathering; }

    GstEngine *engine() const { return m_engine; }
    GstElement *webrtc() const { return m_webrtc; }
    /// Builds the webrtcbin (the first time, and again for an ICE restart).
    void buildWebrtc();
    /// Replaces the webrtcbin by a fresh one: new ICE credentials, new DTLS, same senders,
    /// same remote track objects. webrtcbin 1.22 ignores the ice-restart offer option.
    void rebuild();
    // Asks webrtcbin for an offer or an answer ("create-offer"/"create-answer" and the
    // reply field "offer"/"answer") and returns it as text.
    QCoro::Task<SessionDescription> _createDescription(SdpType type);

    // Called on the Qt thread through ConnShared::post.
    void onIceCandidate(int mline, const QString &candidate);
    void onIceState(GstWebRTCICEConnectionState state);
    void onGatheringState(GstWebRTCICEGatheringState state);
    void onRemotePad(int mline, const QString &kind, GstElement *volume, const QString &levelName);
    void onVideoFrame(const QString &key, const QImage &frame);

private:
    // Holds a private copy of the promise's reply structure, freed with the Reply; result stays
    // PENDING until the promise callback fills it.
    struct Reply {
        GstStructure *structure = nullptr;
        GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
        ~Reply()
        {
            if (structure)
                gst_structure_free(structure);
        }
    };
    // Emits a webrtcbin action that takes a promise and waits (on the Qt thread) for it.
    QCoro::Task<std::shared_ptr<Reply>> promise(std::function<void(GstPromise *)> emitAction);
    static QString replyError(const Reply &reply);
    void teardownWebrtc();
    void applyServers();
    void reportIce(IceConnectionState state);
    void checkLiveness();
    void throwIfClosed(const char *what) const;

    GstEngine *m_engine;
    Configuration m_configuration;
    // Replaced by each buildWebrtc; callbacks of an older webrtcbin keep their own copy of the old
    // one, whose owner is already null.
    std::shared_ptr<ConnShared> m_shared;
    GstElement *m_webrtc = nullptr;
    QList<std::shared_ptr<GstSender>> m_senders;
    // Keyed by m-line index so a rebuilt webrtcbin's pad for the same m-line rebinds the room's
    // existing track object.
    QHash<int, std::shared_ptr<GstRemoteTrack>> m_remoteTracks; // by m-line index
    std::optional<SessionDescription> m_local, m_remote;
    IceConnectionState m_webrtcIce = IceConnectionState::New; // what webrtcbin says
    IceConnectionState m_reportedIce = IceConnectionState::New; // what the room was told
    IceGatheringState m_gathering = IceGatheringState::New;
    // Ticks every 500 ms and drives checkLiveness.
    QTimer m_watch;
    // The rtpIn value seen at the last tick where it changed.
    quint64 m_lastRtp = 0;
    qint64 m_lastRtpAt = 0;
    // Epoch milliseconds; 0 means not armed. Armed once both descriptions are set and cleared as
    // soon as ICE is up.
    qint64 m_connectDeadline = 0;
    // Epoch milliseconds; 0 means not armed, and -1 means the timeout already declared gathering
    // complete.
    qint64 m_gatheringDeadline = 0;
    bool m_vanished = false;
    bool m_closed = false;
    // 1 for the first webrtcbin and raised by each rebuild; a value above 1 is what gives the
    // rebuilt element its own certificate, and it also tags remote track ids.
    int m_generation = 0;
    // The m-line names of the session a rebuild replaced; every offer of the rebuilt webrtcbin
    // keeps them.
    QStringList m_restartMids;
    // SHA-256 fingerprint of this webrtcbin's own certificate, when it has one (a rebuild).
    QString m_dtlsFingerprint;
};

// Queues the call with the owner as its context. Holding the mutex means teardown's clear of owner
// happens either before the call is queued (and nothing is queued) or after, in which case the
// posted lambdas see the null owner when they run.
template<typename F>
void ConnShared::post(F &&fn)
{
    std::lock_guard lock(mutex);
    if (owner)
        QMetaObject::invokeMethod(owner, std::forward<F>(fn), Qt::QueuedConnection);
}

// --- GstLocalTrack ---

void GstLocalTrack::stop()
{
    // A second stop does nothing, so the destructor can call it after an explicit stop.
    if (m_ended)
        return;
    m_ended = true;
    if (!m_engine)
        return;
    // Removal from the microphone list comes first so a bitrate change can no longer reach the
    // encoder about to be removed.
    m_engine->forgetMicrophone(this);
    // Senders still pointing here are unlinked from the tee by the removal; their
    // webrtcbin pads then just receive nothing until replaceTrack links a new source.
    removeElements(m_engine->pipeline(), m_elements);
    // Does nothing when the track was built without an echo canceller, since the probe list is
    // then empty.
    m_engine->removeEchoProbe(m_probeElements);
    m_engine->levels().remove(m_levelName);
    m_elements.clear();
    m_probeElements.clear();
    // Clearing the pointers turns later setEnabled, setBitrate and tee() calls into no-ops.
    m_mute = m_encoder = m_tee = nullptr;
}

// --- GstSender ---

void GstSender::buildBranch(GstElement *webrtc)
{
    GstEngine *engine = m_pc->engine();
    GstElement *queue = make("queue");
    // A stalled connection must never hold up the shared encoder: drop its oldest audio.
    g_object_set(queue, "max-size-time", guint64(100 * GST_MSECOND), "max-size-buffers", 0u, "max-size-bytes", 0u, nullptr);
    // Leaky downstream drops the oldest queued buffers, so the tee upstream never blocks on this
    // branch.
    setArg(queue, "leaky", "downstream");
    const bool audio = m_track->kind() == QLatin1String("audio");
    GstElement *pay = nullptr;
    GstCaps *c = nullptr;
    if (audio) {
        pay = make("rtpopuspay");
        // DTX on the payloader too: the encoder alone still sends 50 packets/s of silence.
        g_object_set(pay, "pt", kOpusPayloadType, "dtx", TRUE, nullptr);
        c = opusRtpCaps();
    } else {
        // Video may back up more than audio before dropping (a key frame is large).
        g_object_set(queue, "max-size-time", guint64(500 * GST_MSECOND), nullptr);
        pay = make("rtpvp8pay");
        g_object_set(pay, "pt", kVp8PayloadType, nullptr);
        setArg(pay, "picture-id-mode", "15-bit");
        // The VP8 RTP caps use a 90000 Hz clock, the RTP rate for video, with the same payload
        // type as the payloader.
        c = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "VP8",
                                "payload", G_TYPE_INT, kVp8PayloadType, "clock-rate", G_TYPE_INT, 90000, nullptr);
    }
    GstElement *caps = make("capsfilter");
    // The capsfilter keeps its own reference to c; this function's reference is still used for the
    // pad request below.
    g_object_set(caps, "caps", c, nullptr);
    m_branch = {queue, pay, caps};
    for (GstElement *e : m_branch)
        gst_bin_add(GST_BIN(engine->pipeline()), e);
    linkChain(m_branch);

    GstPadTemplate *templ = gst_element_get_pad_template(webrtc, "sink_%u");
    // The caps go with the request so the transceiver webrtcbin makes for this pad starts out with
    // the media and codec the capsfilter delivers.
    m_sinkPad = gst_element_request_pad(webrtc, templ, nullptr, c);
    gst_caps_unref(c);
    // Thrown after the three elements were added to the pipeline and linked to each other.
    if (!m_sinkPad)
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("webrtcbin refused a send pad"));
    GstPad *src = gst_element_get_static_pad(caps, "src");
    gst_pad_link(src, m_sinkPad);
    gst_object_unref(src);
    // States are synced only after every link exists, then linkToTrack feeds the branch, so data
    // never enters a half-built branch.
    syncStates(m_branch);
    linkToTrack();
}

void GstSender::linkToTrack()
{
    // Returns quietly when the track is absent, not of this engine, ended, or has no tee, or when
    // no branch is built yet; the branch then stays unfed until replaceTrack links a source.
    auto *mic = dynamic_cast<GstLocalTrack *>(m_track.get());
    if (!mic || mic->ended() || !mic->tee() || m_branch.isEmpty())
        return;
    // Every sender asks for its own tee source pad, so each connection's branch can be unlinked on
    // its own.
    m_teePad = gst_element_request_pad_simple(mic->tee(), "src_%u");
    GstPad *sink = gst_element_get_static_pad(m_branch.first(), "sink");
    gst_pad_link(m_teePad, sink);
    gst_object_unref(sink);
}

void GstSender::unlinkFromTrack()
{
    if (!m_teePad)
        return;
    // gst_pad_get_parent_element returns the tee with a reference, or null when the pad no longer
    // belongs to it.
    if (GstElement *tee = gst_pad_get_parent_element(m_teePad)) {
        releaseTeePad(tee, m_teePad);
        gst_object_unref(tee);
    }
    // Drops the reference kept since the pad was requested in linkToTrack.
    gst_object_unref(m_teePad);
    m_teePad = nullptr;
}

void GstSender::destroyBranch()
{
    // The tee is left first so the shared encoder upstream stops pushing into this branch before
    // it goes to NULL.
    unlinkFromTrack();
    // webrtcbin blocks data on a send pad until negotiation has finished: a queue thread
    // parked there would make the NULL state change below wait for ever. Flushing the pad
    // releases it.
    if (m_sinkPad)
        gst_pad_set_active(m_sinkPad, FALSE);
    GstEngine *engine = m_pc->engine();
    // The branch is removed from the pipeline; the webrtcbin request pad is only unreferenced
    // below, and giving it back to webrtcbin is left to removeTrack.
    removeElements(engine->pipeline(), m_branch);
    m_branch.clear();
    if (m_sinkPad) {
        gst_object_unref(m_sinkPad);
        m_sinkPad = nullptr;
    }
}

// Only encodings with a positive maxBitrate act; when several do, the last one wins. For example a
// single encoding of 32000 on an audio sender sets the engine-wide Opus bitrate, which reaches
// every microphone encoder. The parameters are stored as given even when nothing was applied.
QCoro::Task<void> GstSender::setParameters(RtpParameters parameters)
{
    // All senders of a room share one encoder per track, so the limit is the encoder's
    // bitrate; the room always writes the same value to every sender of a track.
    for (const auto &enc : parameters.encodings) {
        if (!enc.maxBitrate || *enc.maxBitrate <= 0)
            continue;
        // A video sender changes only its own track's vp8enc; a sender with an audio track or with
        // no track at all goes to the engine-wide audio bitrate.
        if (m_track && m_track->kind() == QLatin1String("video")) {
            if (auto *local = dynamic_cast<GstLocalTrack *>(m_track.get()))
                local->setBitrate(*enc.maxBitrate);
        } else {
            m_pc->engine()->setAudioBitrate(*enc.maxBitrate);
        }
    }
    m_parameters = std::move(parameters);
    co_return;
}

// Both checks run before unlinking, so a rejected track leaves the current source connected. A
// null track is accepted: the branch is unlinked and stays unfed.
QCoro::Task<void> GstSender::replaceTrack(TrackPtr track)
{
    if (track && m_track && track->kind() != m_track->kind())
        throw RtcError(QStringLiteral("TypeError"), QStringLiteral("track kind differs from the sender's"));
    if (track && !dynamic_cast<GstLocalTrack *>(track.get()))
        throw RtcError(QStringLiteral("TypeError"), QStringLiteral("not a track of this engine"));
    unlinkFromTrack();
    m_track = std::move(track);
    linkToTrack();
    co_return;
}

// --- GstPeerConnection ---

GstPeerConnection::GstPeerConnection(GstEngine *engine, Configuration configuration)
    : m_engine(engine), m_configuration(std::move(configuration))
{
    // The 500 ms tick sets the resolution of the gathering, connect and vanished-peer deadlines.
    m_watch.setInterval(500);
    connect(&m_watch, &QTimer::timeout, this, &GstPeerConnection::checkLiveness);
    // Creates generation 1, which uses webrtcbin's default certificate.
    buildWebrtc();
    m_watch.start();
}

// After close() there is nothing left to do; otherwise the same teardown runs, without clearing
// the remote tracks' volume bindings.
GstPeerConnection::~GstPeerConnection()
{
    if (!m_closed) {
        m_closed = true;
        teardownWebrtc();
        for (auto &s : m_senders)
            s->destroyBranch();
    }
}

void GstPeerConnection::throwIfClosed(const char *what) const
{
    if (m_closed)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("%1 on a closed connection").arg(QLatin1String(what)));
}

void GstPeerConnection::buildWebrtc()
{
    ++m_generation;
    // A fresh shared block per webrtcbin, so callbacks of an older element cannot reach this
    // connection once its owner was cleared.
    m_shared = std::make_shared<ConnShared>();
    m_shared->owner = this;
    m_shared->engine = m_engine;
    m_shared->pipeline = m_engine->pipeline();

    // Named from the engine counter, e.g. "webrtc4", so several connections can share one
    // pipeline.
    m_webrtc = make("webrtcbin", m_engine->nextName("webrtc"));
    // Any bundle policy other than MaxBundle or MaxCompat becomes Balanced; latency is the jitter
    // buffer in milliseconds from the engine options.
    g_object_set(m_webrtc, "bundle-policy",
                 m_configuration.bundlePolicy == BundlePolicy::MaxBundle  ? GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE
                     : m_configuration.bundlePolicy == BundlePolicy::MaxCompat ? GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT
                                                                                : GST_WEBRTC_BUNDLE_POLICY_BALANCED,
                 "ice-transport-policy",
                 m_configuration.iceTransportPolicy == IceTransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                                  : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 "latency", guint(m_engine->options().jitterBufferMs), nullptr);

    GstObject *ice = nullptr;
    // g_object_get hands back a reference to the ICE agent object, dropped after configuration.
    g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        // ICE-TCP host candidates cost two extra TURN allocations each and are never used
        // under the relay policy.
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        // When local addresses are configured, each is added to the libnice agent; strings that
        // libnice cannot parse are skipped without an error.
        if (!m_engine->options().localAddresses.isEmpty()) {
            NiceAgent *agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                for (const QString &a : m_engine->options().localAddresses) {
                    NiceAddress addr;
                    nice_address_init(&addr);
                    if (nice_address_set_from_string(&addr, a.toUtf8().constData()))
                        nice_agent_add_local_address(agent, &addr);
                }
                g_object_unref(agent);
            }
        }
        gst_object_unref(ice);
    }
    // Servers are set while the element is still outside the pipeline and idle, before any
    // gathering can start.
    applyServers();

    // A rebuilt webrtcbin (ICE restart) gets a certificate of its own. Otherwise it shows the
    // process-wide one again, and a browser, seeing the same fingerprint, keeps its DTLS
    // session across the restart while ours starts a new one: no handshake ever completes
    // (Chrome even refuses the answer, "Failed to set SSL role"). A new fingerprint makes the
    // browser restart DTLS too. Each transport's dtlssrtpdec is inside the receive bin that
    // webrtcbin adds; setting its "pem" makes its DTLS connection anew with that certificate.
    m_dtlsFingerprint.clear();
    // Only rebuilt elements (generation 2 and up) get a new certificate; the first uses
    // webrtcbin's own.
    if (m_generation > 1) {
        const DtlsCertificate certificate = newDtlsCertificate();
        if (certificate.pem.isEmpty()) {
            qCWarning(lcRtc) << "could not make a DTLS certificate; the rebuilt connection reuses the old one";
        } else {
            m_dtlsFingerprint = certificate.fingerprint;
            // webrtcbin adds its transport bins later, during negotiation. Each time an added
            // element is a bin, its children are searched recursively and every dtlssrtpdec found
            // gets the new PEM. The heap copy of the PEM text is deleted by the closure's destroy
            // notify.
            g_signal_connect_data(
                m_webrtc, "element-added",
                G_CALLBACK((+[](GstBin *, GstElement *element, gpointer data) {
                    if (!GST_IS_BIN(element))
                        return;
                    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(element));
                    GValue item = G_VALUE_INIT;
                    // Iteration ends on anything other than OK, including a resync request or the
                    // end of the children.
                    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
                        auto *child = GST_ELEMENT(g_value_get_object(&item));
                        GstElementFactory *factory = gst_element_get_factory(child);
                        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "dtlssrtpdec") == 0)
                            g_object_set(child, "pem", static_cast<QByteArray *>(data)->constData(), nullptr);
                        g_value_reset(&item);
                    }
                    g_value_unset(&item);
                    gst_iterator_free(it);
                })),
                new QByteArray(certificate.pem), +[](gpointer data, GClosure *) { delete static_cast<QByteArray *>(data); },
                GConnectFlags(0));
        }
    }

    // Each signal handler below gets its own heap copy of the shared_ptr, deleted by the destroy
    // notify when the handler goes; the ConnShared thus lives as long as webrtcbin can still call
    // back.
    auto *holder = new std::shared_ptr<ConnShared>(m_shared);
    auto destroy = [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<ConnShared> *>(data); };
    g_signal_connect_data(
        m_webrtc, "on-ice-candidate",
        G_CALLBACK((+[](GstElement *, guint mline, gchar *candidate, gpointer data) {
            // Copied out of the user data so the posted lambda keeps the shared block alive after
            // this callback returns.
            auto shared = *static_cast<std::shared_ptr<ConnShared> *>(data);
            const QString line = QString::fromUtf8(candidate);
            shared->post([shared, mline, line] {
                // Checked again on the Qt thread: teardown may have cleared owner between posting
                // and running.
                if (shared->owner)
                    shared->owner->onIceCandidate(int(mline), line);
            });
        })),
        holder, destroy, GConnectFlags(0));
    g_signal_connect_data(
        m_webrtc, "notify::ice-connection-state",
        G_CALLBACK((+[](GstElement *webrtc, GParamSpec *, gpointer data) {
            auto shared = *static_cast<std::shared_ptr<ConnShared> *>(data);
            GstWebRTCICEConnectionState state;
            // The state is read on the notifying thread and posted by value, so the Qt side sees
            // the state of this notification even if it changes again before the queued call runs.
            g_object_get(webrtc, "ice-connection-state", &state, nullptr);
            shared->post([shared, state] {
                if (shared->owner)
                    shared->owner->onIceState(state);
            });
        })),
        new std::shared_ptr<ConnShared>(m_shared), destroy, GConnectFlags(0));
    g_signal_connect_data(
        m_webrtc, "notify::ice-gathering-state",
        G_CALLBACK((+[](GstElement *webrtc, GParamSpec *, gpointer data) {
            auto shared = *static_cast<std::shared_ptr<ConnShared> *>(data);
            GstWebRTCICEGatheringState state;
            g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
            shared->post([shared, state] {
                if (shared->owner)
                    shared->owner->onGatheringState(state);
            });
        })),
        new std::shared_ptr<ConnShared>(m_shared), destroy, GConnectFlags(0));
    g_signal_connect_data(
        m_webrtc, "pad-added",
        G_CALLBACK((+[](GstElement *, GstPad *pad, gpointer data) {
            auto shared = *static_cast<std::shared_ptr<ConnShared> *>(data);
            // Only source pads carry received media; the sink pads are those requested by send
            // branches.
            if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
                return;
            // Current caps are preferred; the query fallback also returns a new reference, dropped
            // after the two strings are read.
            GstCaps *caps = gst_pad_get_current_caps(pad);
            if (!caps)
                caps = gst_pad_query_caps(pad, nullptr);
            const GstStructure *s = gst_caps_get_structure(caps, 0);
            const QString media = QString::fromUtf8(gst_structure_get_string(s, "media"));
            // Upper-cased so "opus" and "OPUS" both match the checks below.
            const QString encoding = QString::fromUtf8(gst_structure_get_string(s, "encoding-name")).toUpper();
            gst_caps_unref(caps);
            // Stays 0 when the pad has no transceiver; onRemotePad corrects a wrong index from the
            // remote description.
            guint mline = 0;
            GstWebRTCRTPTransceiver *trans = nullptr;
            g_object_get(pad, "transceiver", &trans, nullptr);
            if (trans) {
                g_object_get(trans, "mlineindex", &mline, nullptr);
                gst_object_unref(trans);
            }

            // Count every incoming RTP buffer: the only sign of life webrtcbin gives.
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                +[](GstPad *, GstPadProbeInfo *, gpointer d) {
                    static_cast<std::shared_ptr<ConnShared> *>(d)->get()->rtpIn.fetch_add(1, std::memory_order_relaxed);
                    return GST_PAD_PROBE_OK;
                },
                new std::shared_ptr<ConnShared>(shared),
                +[](gpointer d) { delete static_cast<std::shared_ptr<ConnShared> *>(d); });

            GstEngine *engine = shared->engine;
            QList<GstElement *> chain;
            GstElement *volume = nullptr;
            QString levelName;
            if (media == QLatin1String("audio") && encoding == QLatin1String("OPUS")) {
                GstElement *queue = gst_element_factory_make("queue", nullptr);
                GstElement *depay = gst_element_factory_make("rtpopusdepay", nullptr);
                GstElement *dec = gst_element_factory_make("opusdec", nullptr);
                // In-band FEC decoding adds 120 ms of latency; packet-loss concealment is enough.
                g_object_set(dec, "plc", TRUE, "use-inband-fec", FALSE, nullptr);
                GstElement *conv = gst_element_factory_make("audioconvert", nullptr);
                GstElement *res = gst_element_factory_make("audioresample", nullptr);
                GstElement *capsf = gst_element_factory_make("capsfilter", nullptr);
                // The same raw format as the playback mixer's caps, so each decoded stream enters
                // the audiomixer without further conversion.
                GstCaps *raw = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved");
                g_object_set(capsf, "caps", raw, nullptr);
                gst_caps_unref(raw);
                // Level before volume: the speaking indicator must not follow the local volume.
                levelName = QStringLiteral("rxlevel-%1-%2").arg(quintptr(shared.get())).arg(mline);
                GstElement *level = gst_element_factory_make("level", levelName.toUtf8().constData());
                // A 50 ms interval gives 20 level messages a second; the board's 400 ms staleness
                // spans eight of them.
                g_object_set(level, "interval", guint64(50 * GST_MSECOND), "post-messages", TRUE, nullptr);
                volume = gst_element_factory_make("volume", nullptr);
                chain = {queue, depay, dec, conv, res, capsf, level, volume};
            } else if (media == QLatin1String("video") && encoding == QLatin1String("VP8")) {
                // Decoded to RGBx for the room's video view; a slow view drops frames, never stalls.
                GstElement *queue = gst_element_factory_make("queue", nullptr);
                GstElement *depay = gst_element_factory_make("rtpvp8depay", nullptr);
                GstElement *dec = gst_element_factory_make("vp8dec", nullptr);
                GstElement *conv = gst_element_factory_make("videoconvert", nullptr);
                GstElement *capsf = gst_element_factory_make("capsfilter", nullptr);
                GstCaps *rgb = gst_caps_from_string("video/x-raw,format=RGBx");
                g_object_set(capsf, "caps", rgb, nullptr);
                gst_caps_unref(rgb);
                GstElement *sink = gst_element_factory_make("appsink", nullptr);
                // sync FALSE hands each frame over at once; max-buffers 1 with drop TRUE keeps
                // only the newest when the callback falls behind.
                g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
                // Not a level element: this name is only the key onVideoFrame matches against the
                // remote track.
                levelName = QStringLiteral("rxvideo-%1-%2").arg(quintptr(shared.get())).arg(mline);
                GstAppSinkCallbacks callbacks{};
                callbacks.new_sample = +[](GstAppSink *appsink, gpointer d) -> GstFlowReturn {
                    auto *ctx = static_cast<std::pair<std::shared_ptr<ConnShared>, QString> *>(d);
                    GstSample *sample = gst_app_sink_pull_sample(appsink);
                    if (!sample)
                        return GST_FLOW_OK;
                    GstVideoInfo info;
                    GstVideoFrame frame;
                    QImage image;
                    // The mapped plane is wrapped with the frame's own stride, since rows may be
                    // padded, and copied before unmapping so the image owns its pixels; RGBX8888
                    // matches the RGBx caps.
                    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
                        && gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
                        image = QImage(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_WIDTH(&frame),
                                       GST_VIDEO_FRAME_HEIGHT(&frame), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGBX8888)
                                    .copy();
                        gst_video_frame_unmap(&frame);
                    }
                    gst_sample_unref(sample);
                    // A frame whose caps or mapping failed leaves a null image and is not posted.
                    if (!image.isNull()) {
                        auto shared = ctx->first;
                        const QString key = ctx->second;
                        shared->post([shared, key, image] {
                            if (shared->owner)
                                shared->owner->onVideoFrame(key, image);
                        });
                    }
                    return GST_FLOW_OK;
                };
                // The context pair is deleted by the destroy notify when the callbacks are
                // replaced or the sink is finalized.
                gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                           new std::pair<std::shared_ptr<ConnShared>, QString>(shared, levelName),
                                           +[](gpointer d) { delete static_cast<std::pair<std::shared_ptr<ConnShared>, QString> *>(d); });
                // Video chains have no volume element, so the remote track's playback binding
                // stays null.
                chain = {queue, depay, dec, conv, capsf, sink};
            } else {
                // Anything else is drained.
                GstElement *queue = gst_element_factory_make("queue", nullptr);
                GstElement *sink = gst_element_factory_make("fakesink", nullptr);
                g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                chain = {queue, sink};
            }
            for (GstElement *e : chain)
                gst_bin_add(GST_BIN(shared->pipeline), e);
            linkChain(chain);
            GstPad *mixerPad = nullptr;
            // Only audio chains, the ones with a volume element, feed the mixer; each takes a
            // mixer request pad of its own.
            if (volume) {
                mixerPad = gst_element_request_pad_simple(engine->mixer(), "sink_%u");
                GstPad *vsrc = gst_element_get_static_pad(volume, "src");
                gst_pad_link(vsrc, mixerPad);
                gst_object_unref(vsrc);
            }
            // The chain runs, sinks first, before webrtcbin's pad is linked to it, so the first
            // incoming buffer meets ready elements.
            syncStates(chain);
            GstPad *qsink = gst_element_get_static_pad(chain.first(), "sink");
            gst_pad_link(pad, qsink);
            gst_object_unref(qsink);
            {
                // Recorded under chainMutex because teardownWebrtc takes these lists on the Qt
                // thread.
                std::lock_guard lock(shared->chainMutex);
                shared->rxChains.append(chain);
                if (mixerPad)
                    shared->mixerPads.append(mixerPad);
                // Only audio chains have level meters; video keys never enter the LevelBoard and
                // so need no removal.
                if (!levelName.isEmpty() && volume)
                    shared->levelNames.append(levelName);
            }
            // The extra reference keeps the element alive until the posted lambda runs, even if
            // teardown removes the chain first; the lambda drops it whether or not the owner is
            // still there.
            if (volume)
                gst_object_ref(volume); // released by the Qt-thread handler
            // Any pad not reported as video is announced as audio, including drained ones.
            const QString kind = media == QLatin1String("video") ? QStringLiteral("video") : QStringLiteral("audio");
            shared->post([shared, mline, kind, volume, levelName] {
                if (shared->owner)
                    shared->owner->onRemotePad(int(mline), kind, volume, levelName);
                if (volume)
                    gst_object_unref(volume);
            });
        })),
        new std::shared_ptr<ConnShared>(m_shared), destroy, GConnectFlags(0));

    // Added and started only after every handler is connected, so no signal is emitted before its
    // handler exists.
    gst_bin_add(GST_BIN(m_engine->pipeline()), m_webrtc);
    gst_element_sync_state_with_parent(m_webrtc);
    // State of the new generation starts over; m_reportedIce is left alone so the room only hears
    // real changes.
    m_webrtcIce = IceConnectionState::New;
    m_gathering = IceGatheringState::New;
    m_lastRtp = 0;
    m_vanished = false;
    m_connectDeadline = 0;
    m_gatheringDeadline = 0;
}

void GstPeerConnection::applyServers()
{
    bool stunSet = false;
    for (const IceServer &server : m_configuration.iceServers) {
        for (const QString &text : server.urls) {
            const auto url = IceServerUrl::parse(text);
            if (!url) {
                qCWarning(lcRtc) << "ignoring ICE server URL that is not stun:, turn: or turns:";
                continue;
            }
            if (url->scheme == IceServerUrl::Scheme::Stun) {
                if (!stunSet)
                    g_object_set(m_webrtc, "stun-server", redactedServerUri(*url).toUtf8().constData(), nullptr);
                stunSet = true;
                continue;
            }
            IceServerUrl target = *url;
            if (url->scheme == IceServerUrl::Scheme::Turns) {
                const quint16 port = m_engine->tunnelPort(url->host, quint16(url->port));
                if (!port) {
                    qCWarning(lcRtc) << "no local TLS tunnel for" << redactedServerUri(*url);
                    continue;
                }
                target.scheme = IceServerUrl::Scheme::Turn;
                target.host = QStringLiteral("127.0.0.1");
                target.port = port;
                target.transport = QStringLiteral("tcp");
            }
            gboolean ok = FALSE;
            const QByteArray uri = turnServerUri(target, server.username, server.credential).toUtf8();
            // The action reports through ok whether webrtcbin accepted the server; a refusal is
            // only logged.
            g_signal_emit_by_name(m_webrtc, "add-turn-server", uri.constData(), &ok);
            qCDebug(lcRtc) << "TURN server" << redactedServerUri(*url) << (ok ? "added" : "refused");
        }
    }
}

void GstPeerConnection::teardownWebrtc()
{
    if (!m_webrtc)
        return;
    // Senders leave their track's tee first: once webrtcbin flushes, a branch still hanging
    // on the tee hands FLUSHING back through it, and that stops the microphone for every
    // other connection too (an ICE-restart rebuild then left the whole room silent).
    for (auto &s : m_senders)
        s->unlinkFromTrack();
    {
        // Owner is cleared before the state change, so candidates, states and pads reported during
        // shutdown post nothing.
        std::lock_guard lock(m_shared->mutex);
        m_shared->owner = nullptr;
    }
    // webrtcbin first: it stops its streaming threads, so nothing flows into the chains below.
    gst_element_set_state(m_webrtc, GST_STATE_NULL);
    QList<QList<GstElement *>> chains;
    QList<GstPad *> mixerPads;
    QStringList levelNames;
    {
        std::lock_guard lock(m_shared->chainMutex);
        // The lists are taken out under the lock and worked through without it, so no lock is held
        // while elements change state.
        chains = std::exchange(m_shared->rxChains, {});
        mixerPads = std::exchange(m_shared->mixerPads, {});
        levelNames = std::exchange(m_shared->levelNames, {});
    }
    for (const auto &chain : chains)
        removeElements(m_engine->pipeline(), chain);
    // Mixer pads are given back first and the references held since the request are dropped after.
    for (GstPad *p : mixerPads)
        gst_element_release_request_pad(m_engine->mixer(), p);
    for (GstPad *p : mixerPads)
        gst_object_unref(p);
    for (const QString &n : levelNames)
        m_engine->levels().remove(n);
    // Removing drops the pipeline's reference; a coroutine still awaiting a promise holds its own
    // and frees the element when it finishes.
    gst_bin_remove(GST_BIN(m_engine->pipeline()), m_webrtc);
    m_webrtc = nullptr;
}

void GstPeerConnection::rebuild()
{
    // webrtcbin first: going to NULL flushes its pads and stops its threads.
    teardownWebrtc();
    for (auto &s : m_senders)
        s->destroyBranch();
    // The old receive chains are gone, so the tracks lose their volume element until onRemotePad
    // binds the new one.
    for (auto &t : m_remoteTracks)
        t->bind(nullptr);
    buildWebrtc();
    // Only senders still in use get a branch on the new webrtcbin; removed ones remain in the list
    // without one.
    for (auto &s : m_senders)
        if (!s->m_removed)
            s->buildBranch(m_webrtc);
    // A browser keeps its m-lines across the restart and refuses an offer that renames them.
    if (const auto &last = m_local ? m_local : m_remote)
        m_restartMids = sdpMids(last->sdp);
    // Clearing both descriptions starts negotiation afresh on the new element, and an immediate
    // second ICE-restart offer does not rebuild again.
    m_local.reset();
    m_remote.reset();
    qCDebug(lcRtc) << "connection rebuilt for ICE restart, generation" << m_generation;
    // As a browser does on an ICE restart: "checking" until the new transport connects. It
    // also makes the new "connected" a change the room hears (webrtcbin may report only that).
    reportIce(IceConnectionState::Checking);
}

// The stream argument is unused. The checks run before anything is built, so a rejected track
// leaves the pipeline untouched.
SenderPtr GstPeerConnection::addTrack(const TrackPtr &track, const StreamPtr &)
{
    throwIfClosed("addTrack");
    if (!track)
        throw RtcError(QStringLiteral("TypeError"), QStringLiteral("no track"));
    for (const auto &s : m_senders)
        if (!s->m_removed && s->track() == track)
            throw RtcError(QStringLiteral("InvalidAccessError"), QStringLiteral("track already has a sender"));
    if (!dynamic_cast<GstLocalTrack *>(track.get()))
        throw RtcError(QStringLiteral("NotSupportedError"), QStringLiteral("only local tracks of this engine can be sent"));
    // The branch is built before the sender is listed, so a throwing buildBranch leaves m_senders
    // unchanged.
    auto sender = std::make_shared<GstSender>(this, track);
    sender->buildBranch(m_webrtc);
    m_senders.append(sender);
    return sender;
}

// An unknown or already removed sender is ignored without an error.
void GstPeerConnection::removeTrack(const SenderPtr &sender)
{
    throwIfClosed("removeTrack");
    for (auto &s : m_senders) {
        if (s != sender || s->m_removed)
            continue;
        s->m_removed = true;
        // Recipe that renegotiates cleanly on 1.22: mark the transceiver inactive, unlink the
        // source, release the pad. Re-activating an inactive transceiver fails on the answerer,
        // so a later track gets a new m-line.
        if (s->m_sinkPad) {
            GstWebRTCRTPTransceiver *trans = nullptr;
            g_object_get(s->m_sinkPad, "transceiver", &trans, nullptr);
            if (trans) {
                g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
                gst_object_unref(trans);
            }
            // An extra reference keeps the pad alive while destroyBranch drops the sender's own
            // and clears m_sinkPad; it is then given back to webrtcbin.
            GstPad *pad = GST_PAD(gst_object_ref(s->m_sinkPad));
            s->destroyBranch();
            gst_element_release_request_pad(m_webrtc, pad);
            gst_object_unref(pad);
        }
    }
}

QList<SenderPtr> GstPeerConnection::senders() const
{
    QList<SenderPtr> out;
    for (const auto &s : m_senders)
        if (!s->m_removed)
            out.append(s);
    return out;
}

QCoro::Task<std::shared_ptr<GstPeerConnection::Reply>> GstPeerConnection::promise(std::function<void(GstPromise *)> emitAction)
{
    // The promise callback runs on a GStreamer thread: it stores the reply and posts a
    // wake-up to the waker, which lives on the Qt thread until the coroutine resumes.
    struct Context {
        std::shared_ptr<Reply> reply = std::make_shared<Reply>();
        Waker *waker = nullptr;
    };
    // Created on the calling Qt thread, which is where its queued wake is delivered.
    auto *waker = new Waker();
    // Owned by the promise: the destroy notify deletes it when the promise is freed.
    auto *ctx = new Context{};
    ctx->waker = waker;
    // A separate copy so the reply outlives the promise and its context.
    std::shared_ptr<Reply> reply = ctx->reply;
    GstPromise *p = gst_promise_new_with_change_func(
        +[](GstPromise *promise, gpointer data) {
            auto *c = static_cast<Context *>(data);
            // The change function runs after the promise has settled, so wait returns the final
            // result without blocking.
            c->reply->result = gst_promise_wait(promise);
            if (const GstStructure *s = gst_promise_get_reply(promise))
                c->reply->structure = gst_structure_copy(s);
            // Queued, so wake is delivered by the event loop, after the co_await below has
            // connected to it even when webrtcbin replies inside the emission itself.
            QMetaObject::invokeMethod(c->waker, &Waker::wake, Qt::QueuedConnection);
        },
        ctx, +[](gpointer data) { delete static_cast<Context *>(data); });
    emitAction(p);
    // Drops this function's reference; webrtcbin holds its own while the promise is pending.
    gst_promise_unref(p);
    co_await qCoro(waker, &Waker::wake);
    // deleteLater because the coroutine resumes from inside the waker's own signal emission.
    waker->deleteLater();
    co_return reply;
}

// An empty result means success. Interrupted or expired promises count as "no reply", and a reply
// without a structure counts as success.
QString GstPeerConnection::replyError(const Reply &reply)
{
    if (reply.result != GST_PROMISE_RESULT_REPLIED)
        return QStringLiteral("no reply from webrtcbin");
    if (reply.structure && gst_structure_has_field(reply.structure, "error")) {
        GError *err = nullptr;
        gst_structure_get(reply.structure, "error", G_TYPE_ERROR, &err, nullptr);
        const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("error");
        if (err)
            g_error_free(err);
        return text;
    }
    return {};
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer(OfferOptions options)
{
    throwIfClosed("createOffer");
    // The option only rebuilds once something was negotiated; on a fresh connection the first
    // offer already has new credentials.
    if (options.iceRestart && (m_local || m_remote))
        rebuild();
    co_return co_await _createDescription(SdpType::Offer);
}

QCoro::Task<SessionDescription> GstPeerConnection::createAnswer()
{
    throwIfClosed("createAnswer");
    if (!m_remote || m_remote->type != SdpType::Offer)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("createAnswer without a remote offer"));
    co_return co_await _createDescription(SdpType::Answer);
}

QCoro::Task<SessionDescription> GstPeerConnection::_createDescription(SdpType type)
{
    const bool offer = type == SdpType::Offer;
    const char *signal = offer ? "create-offer" : "create-answer";
    const char *field = offer ? "offer" : "answer";
    // Lets the code after the await tell whether the connection object was destroyed while it
    // waited.
    QPointer<GstPeerConnection> self(this);
    // A reference of its own keeps the element alive if a rebuild or close removes it during the
    // wait.
    GstElement *webrtc = GST_ELEMENT(gst_object_ref(m_webrtc));
    auto reply = co_await promise([webrtc, signal](GstPromise *p) { g_signal_emit_by_name(webrtc, signal, nullptr, p); });
    gst_object_unref(webrtc);
    if (!self)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("connection gone"));
    const QString error = replyError(*reply);
    if (!error.isEmpty())
        throw RtcError(QStringLiteral("OperationError"), error);
    GstWebRTCSessionDescription *description = nullptr;
    // gst_structure_get returns a copy of the boxed description, freed at the end of this
    // function.
    gst_structure_get(reply->structure, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (!description)
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("webrtcbin produced no %1").arg(QLatin1String(field)));
    gchar *text = gst_sdp_message_as_text(description->sdp);
    SessionDescription out{type, normalizeOpusRtpmap(QString::fromUtf8(text))};
    // Only offers are renamed; an answer follows the names of the remote offer.
    if (offer && !m_restartMids.isEmpty())
        out.sdp = withSdpMids(out.sdp, m_restartMids);
    if (!m_dtlsFingerprint.isEmpty()) {
        // 1.22 hashes the whole "pem" text, key included, for its a=fingerprint: the peer
        // would refuse our certificate. Write the certificate's real one.
        static const QRegularExpression fingerprint(QStringLiteral("^a=fingerprint:[^\\r\\n]*"),
                                                    QRegularExpression::MultilineOption);
        // The multiline pattern matches every fingerprint line, session-level or per media
        // section, and replaces each one.
        out.sdp.replace(fingerprint, QStringLiteral("a=fingerprint:sha-256 ") + m_dtlsFingerprint);
    }
    g_free(text);
    gst_webrtc_session_description_free(description);
    co_return out;
}

// Returns null for text that does not parse or has no media section; otherwise the new description
// owns the parsed message.
static GstWebRTCSessionDescription *toGst(const SessionDescription &d)
{
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray text = d.sdp.toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()), guint(text.size()), sdp) != GST_SDP_OK
        || gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        return nullptr;
    }
    return gst_webrtc_session_description_new(d.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
}

QCoro::Task<void> GstPeerConnection::setLocalDescription(SessionDescription description)
{
    throwIfClosed("setLocalDescription");
    GstWebRTCSessionDescription *desc = toGst(description);
    if (!desc)
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("failed to parse SDP"));
    QPointer<GstPeerConnection> self(this);
    GstElement *webrtc = GST_ELEMENT(gst_object_ref(m_webrtc));
    // The description is freed right after the emission, once webrtcbin has taken what it needs
    // from it.
    auto reply = co_await promise([webrtc, desc](GstPromise *p) {
        g_signal_emit_by_name(webrtc, "set-local-description", desc, p);
        gst_webrtc_session_description_free(desc);
    });
    gst_object_unref(webrtc);
    if (!self)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("connection gone"));
    const QString error = replyError(*reply);
    if (!error.isEmpty())
        throw RtcError(QStringLiteral("OperationError"), error);
    // Stored only after webrtcbin accepted it, so a failed call leaves the previous description.
    m_local = std::move(description);
    // Armed on the first local description while gathering runs: with a 5000 ms timeout the
    // deadline is now + 5000, and checkLiveness declares gathering complete on the first tick
    // after it.
    if (m_gathering != IceGatheringState::Complete && !m_gatheringDeadline)
        m_gatheringDeadline = QDateTime::currentMSecsSinceEpoch() + m_engine->options().gatheringTimeoutMs;
    // Whichever of the two descriptions comes second arms the connect deadline; later descriptions
    // leave an armed one alone.
    if (m_remote && !m_connectDeadline)
        m_connectDeadline = QDateTime::currentMSecsSinceEpoch() + m_engine->options().connectTimeoutMs;
}

QCoro::Task<void> GstPeerConnection::setRemoteDescription(SessionDescription description)
{
    throwIfClosed("setRemoteDescription");
    // A new offer whose ICE credentials or DTLS fingerprint changed is an ICE restart by the
    // peer (it rebuilt its side): match it with a fresh webrtcbin here too.
    if (description.type == SdpType::Offer && m_remote) {
        // Compared only for a later offer; the first remote offer and every answer never rebuild.
        const auto before = sdpTransportIdentity(m_remote->sdp);
        const auto now = sdpTransportIdentity(description.sdp);
        if (!(before == now))
            rebuild();
    }
    GstWebRTCSessionDescription *desc = toGst(description);
    if (!desc)
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("failed to parse SDP"));
    QPointer<GstPeerConnection> self(this);
    GstElement *webrtc = GST_ELEMENT(gst_object_ref(m_webrtc));
    auto reply = co_await promise([webrtc, desc](GstPromise *p) {
        g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
        gst_webrtc_session_description_free(desc);
    });
    gst_object_unref(webrtc);
    if (!self)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("connection gone"));
    const QString error = replyError(*reply);
    if (!error.isEmpty())
        throw RtcError(QStringLiteral("OperationError"), error);
    m_remote = std::move(description);
    if (m_local && !m_connectDeadline)
        m_connectDeadline = QDateTime::currentMSecsSinceEpoch() + m_engine->options().connectTimeoutMs;
}

QCoro::Task<void> GstPeerConnection::addIceCandidate(IceCandidate candidate)
{
    throwIfClosed("addIceCandidate");
    if (!m_remote)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("candidate before the remote description"));
    if (candidate.candidate.isEmpty())
        co_return; // end-of-candidates: libnice needs no marker
    // The m-line index wins; otherwise the mid is looked up among the remote m-sections, so mid
    // "1" at the second section gives 1, and an unknown mid gives -1 and the error below.
    int mline = candidate.sdpMLineIndex.value_or(-1);
    if (mline < 0)
        mline = int(sdpMids(m_remote->sdp).indexOf(candidate.sdpMid));
    if (mline < 0)
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("candidate for an unknown m-line"));
    QString line = candidate.candidate;
    // A candidate written as an SDP attribute is passed on without its "a=" prefix.
    if (line.startsWith(QLatin1String("a=")))
        line = line.mid(2);
    // Fire and forget: the candidate is handed to webrtcbin and the call returns without knowing
    // whether it was accepted.
    g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(mline), line.toUtf8().constData());
}

QCoro::Task<StatsReportList> GstPeerConnection::getStats()
{
    throwIfClosed("getStats");
    QPointer<GstPeerConnection> self(this);
    GstElement *webrtc = GST_ELEMENT(gst_object_ref(m_webrtc));
    auto reply = co_await promise([webrtc](GstPromise *p) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, p); });
    gst_object_unref(webrtc);
    if (!self)
        throw RtcError(QStringLiteral("InvalidStateError"), QStringLiteral("connection gone"));
    if (reply->result != GST_PROMISE_RESULT_REPLIED || !reply->structure)
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("no statistics"));
    QVariantMap raw;
    const QVariantMap top = structureToMap(reply->structure);
    // Only map-valued fields, each one a stats entry, are kept; scalar top-level fields are
    // dropped.
    for (auto it = top.begin(); it != top.end(); ++it)
        if (it.value().typeId() == QMetaType::QVariantMap)
            raw.insert(it.key(), it.value());

    StatsContext ctx;
    ctx.iceState = m_reportedIce;
    ctx.timestampMs = double(QDateTime::currentMSecsSinceEpoch());
    // When the remote SDP has a video section but announces no video SSRC, the inbound video is
    // marked as unannounced for mapStats.
    if (m_remote) {
        const auto remoteKinds = sdpSsrcKinds(m_remote->sdp);
        ctx.ssrcKinds.insert(remoteKinds);
        const QStringList values = remoteKinds.values();
        if (m_remote->sdp.contains(QLatin1String("\nm=video")) && !values.contains(QStringLiteral("video")))
            ctx.unannouncedInboundKind = QStringLiteral("video");
    }
    if (m_local)
        ctx.ssrcKinds.insert(sdpSsrcKinds(m_local->sdp));
    // The loudest remote audio meter wins; a meter never set adds nothing and a stale one counts
    // as 0.
    for (const auto &t : std::as_const(m_remoteTracks)) {
        if (t->kind() != QLatin1String("audio") || t->m_levelName.isEmpty())
            continue;
        if (auto level = m_engine->levels().get(t->m_levelName))
            ctx.remoteAudioLevel = std::max(ctx.remoteAudioLevel.value_or(0.0), *level);
    }
    // With several microphone senders the last one in the list sets the reported level.
    for (const auto &s : std::as_const(m_senders)) {
        auto *mic = dynamic_cast<GstLocalTrack *>(s->track().get());
        if (s->m_removed || !mic || mic->ended() || mic->kind() != QLatin1String("audio"))
            continue;
        // A muted microphone reports silence, as a browser's media-source does.
        ctx.microphoneLevel = mic->enabled() ? m_engine->levels().get(mic->levelName()).value_or(0.0) : 0.0;
    }
    co_return mapStats(raw, ctx);
}

QCoro::Task<void> GstPeerConnection::close()
{
    // A second close returns at once; the timer is stopped first so no liveness report follows.
    if (m_closed)
        co_return;
    m_closed = true;
    m_watch.stop();
    teardownWebrtc();
    for (auto &s : m_senders)
        s->destroyBranch();
    for (auto &t : m_remoteTracks)
        t->bind(nullptr);
    // Set directly, without a state-change signal.
    m_reportedIce = IceConnectionState::Closed;
    co_return;
}

void GstPeerConnection::onIceCandidate(int mline, const QString &candidate)
{
    // The mid comes from the local description; before one exists, or for an index past its
    // sections, the index itself as text is used.
    const QStringList mids = m_local ? sdpMids(m_local->sdp) : QStringList{};
    const QString mid = mline >= 0 && mline < mids.size() ? mids[mline] : QString::number(mline);
    Q_EMIT iceCandidate(IceCandidate{candidate, mid, mline});
}

void GstPeerConnection::reportIce(IceConnectionState state)
{
    // Repeated states are swallowed, so the room hears each change once.
    if (state == m_reportedIce)
        return;
    m_reportedIce = state;
    Q_EMIT iceConnectionStateChanged(state);
}

void GstPeerConnection::onIceState(GstWebRTCICEConnectionState state)
{
    m_webrtcIce = mapIceState(state);
    // On connecting the RTP count and time are taken as the baseline, so the vanished timer
    // measures from the moment of connection.
    if (m_webrtcIce == IceConnectionState::Connected || m_webrtcIce == IceConnectionState::Completed) {
        m_lastRtp = m_shared->rtpIn.load();
        m_lastRtpAt = QDateTime::currentMSecsSinceEpoch();
        m_vanished = false;
    }
    reportIce(m_webrtcIce);
}

void GstPeerConnection::onGatheringState(GstWebRTCICEGatheringState state)
{
    // Once the timeout has declared gathering complete, later webrtcbin reports are ignored until
    // a rebuild resets the state to New.
    if (m_gathering == IceGatheringState::Complete && m_gatheringDeadline == -1)
        return; // already reported complete by the timeout
    m_gathering = mapGatheringState(state);
    if (m_gathering == IceGatheringState::Complete)
        m_gatheringDeadline = 0;
    Q_EMIT iceGatheringStateChanged(m_gathering);
    // After the state change the empty candidate goes out as the end-of-candidates marker, as the
    // timeout path also sends it.
    if (m_gathering == IceGatheringState::Complete)
        Q_EMIT iceCandidate(IceCandidate{QString(), QString(), std::nullopt});
}

void GstPeerConnection::checkLiveness()
{
    if (m_closed)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The deadline fires once; -1 marks it as used so onGatheringState does not report completion
    // a second time.
    if (m_gatheringDeadline > 0 && now > m_gatheringDeadline && m_gathering != IceGatheringState::Complete) {
        qCDebug(lcRtc) << "gathering did not finish in time; reporting it complete";
        m_gatheringDeadline = -1;
        m_gathering = IceGatheringState::Complete;
        Q_EMIT iceGatheringStateChanged(m_gathering);
        Q_EMIT iceCandidate(IceCandidate{QString(), QString(), std::nullopt});
    }
    const bool up = m_webrtcIce == IceConnectionState::Connected || m_webrtcIce == IceConnectionState::Completed;
    if (!up) {
        // Unreachable relay, refused credentials, a peer that never answers: webrtcbin sits in
        // new/checking for good. Say "failed" so the room's restart logic takes over.
        if (m_connectDeadline && now > m_connectDeadline && m_reportedIce != IceConnectionState::Failed
            && m_webrtcIce != IceConnectionState::Closed) {
            qCDebug(lcRtc) << "connection did not connect in time";
            reportIce(IceConnectionState::Failed);
        }
        return;
    }
    // Once connected, the connect deadline is dropped and only the vanished-peer rule below
    // applies.
    m_connectDeadline = 0;
    const quint64 count = m_shared->rtpIn.load(std::memory_order_relaxed);
    // Any new RTP resets the timer; a peer that had been declared vanished is reported with
    // webrtcbin's real state again.
    if (count != m_lastRtp) {
        m_lastRtp = count;
        m_lastRtpAt = now;
        if (m_vanished) {
            m_vanished = false;
            reportIce(m_webrtcIce);
        }
        return;
    }
    // Only a peer that has sent something can be seen to stop.
    if (!m_vanished && count > 0 && now - m_lastRtpAt > m_engine->options().vanishedPeerMs) {
        m_vanished = true;
        reportIce(IceConnectionState::Disconnected);
    }
}

void GstPeerConnection::onVideoFrame(const QString &key, const QImage &frame)
{
    // Frames go to every remote track whose key matches the chain that produced them; after a
    // rebuild onRemotePad has moved the key to the new chain.
    for (const auto &t : std::as_const(m_remoteTracks))
        if (t->m_levelName == key)
            t->deliverFrame(frame);
}

void GstPeerConnection::onRemotePad(int hint, const QString &kind, GstElement *volume, const QString &levelName)
{
    // Under max-bundle webrtcbin 1.22 can hang a video pad on the audio transceiver, so the
    // m-line comes from the remote description: the hinted one if its kind matches, else the
    // last m-section of that kind that is not inactive.
    int mline = hint;
    if (m_remote) {
        // Collects each m-section's media kind and direction; a section without a direction
        // attribute keeps an empty direction.
        QStringList kinds, directions;
        for (QString line : m_remote->sdp.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (line.startsWith(QLatin1String("m="))) {
                kinds << line.mid(2).section(QLatin1Char(' '), 0, 0);
                directions << QString();
            } else if (!kinds.isEmpty() && (line == QLatin1String("a=inactive") || line == QLatin1String("a=sendonly")
                                            || line == QLatin1String("a=recvonly") || line == QLatin1String("a=sendrecv"))) {
                directions.last() = line.mid(2);
            }
        }
        // For example, hint 0 with remote sections [audio, video] and a video pad does not match,
        // so the search from the end picks section 1.
        if (hint < 0 || hint >= kinds.size() || kinds[hint] != kind) {
            for (int i = kinds.size() - 1; i >= 0; --i)
                if (kinds[i] == kind && directions[i] != QLatin1String("inactive")) {
                    mline = i;
                    break;
                }
        }
    }
    auto existing = m_remoteTracks.value(mline);
    // The same m-line and kind keep the existing track: only its level key and volume element
    // change, and no new track event is sent.
    if (existing && existing->kind() == kind) {
        // The same m-line after a rebuild: keep the room's track object and its settings.
        existing->m_levelName = levelName;
        existing->bind(volume);
        return;
    }
    // The id carries the generation and the m-line, e.g. "remote-1-0" for the first connection's
    // first m-line.
    auto remote = std::make_shared<GstRemoteTrack>(QStringLiteral("remote-%1-%2").arg(m_generation).arg(mline), kind);
    remote->m_levelName = levelName;
    remote->bind(volume);
    m_remoteTracks.insert(mline, remote);
    TrackEvent event;
    event.track = remote;
    QString streamId = m_remote ? sdpStreamId(m_remote->sdp, mline) : QString();
    // A missing stream id or "-" gets a synthetic one per m-line, so every track event has a
    // stream.
    if (streamId.isEmpty() || streamId == QLatin1String("-"))
        streamId = QStringLiteral("remote-stream-%1").arg(mline);
    event.streams.append(std::make_shared<MediaStream>(streamId, QList<TrackPtr>{remote}));
    const QStringList mids = m_remote ? sdpMids(m_remote->sdp) : QStringList{};
    event.mid = mline < mids.size() ? mids[mline] : QString::number(mline);
    Q_EMIT track(event);
}

// --- GstEngine ---

GstEngine::GstEngine(const GstEngineOptions &options, QObject *parent) : Engine(parent), m_options(options)
{
    // GStreamer is initialised at most once per process, whichever engine or check comes first.
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    const int index = ++s_engineCount;
    m_pipeline = gst_pipeline_new(QStringLiteral("quavel-room-%1").arg(index).toUtf8().constData());
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    // The sync handler sees every message on its posting thread and drops it, so no bus watch on
    // the Qt thread is needed.
    gst_bus_set_sync_handler(bus, &GstEngine::onBusMessage, this, nullptr);
    gst_object_unref(bus);
    buildPlayback();
    // The pipeline plays at once; the live silent source gives it data before any microphone or
    // peer exists.
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
}

GstEngine::~GstEngine()
{
    // NULL first stops every streaming thread, so the sync handler can no longer run when it is
    // removed.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // Tracks that outlive the engine are detached, so their later stop() does not touch the freed
    // pipeline.
    for (GstLocalTrack *mic : std::as_const(m_microphones))
        mic->m_engine = nullptr;
    gst_object_unref(m_pipeline);
}

QList<GstElement *> GstEngine::addEchoProbe(const QString &name)
{
    // Leaky downstream with a 200 ms time limit: a slow probe drops old playback audio instead of
    // holding up the tee.
    GstElement *queue = make("queue");
    g_object_set(queue, "max-size-time", guint64(200 * GST_MSECOND), "max-size-buffers", 0u, "max-size-bytes", 0u, nullptr);
    setArg(queue, "leaky", "downstream");
    GstElement *probe = make("webrtcechoprobe", name);
    GstElement *sink = make("fakesink");
    g_object_set(sink, "sync", TRUE, "async", FALSE, nullptr);
    const QList<GstElement *> chain{queue, probe, sink};
    for (GstElement *e : chain)
        gst_bin_add(GST_BIN(m_pipeline), e);
    linkChain(chain);
    syncStates(chain);
    // The tee pad reference is dropped after linking; removeEchoProbe finds the pad again as the
    // peer of the queue's sink pad.
    GstPad *teePad = gst_element_request_pad_simple(m_playbackTee, "src_%u");
    GstPad *sinkPad = gst_element_get_static_pad(queue, "sink");
    gst_pad_link(teePad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(teePad);
    return chain;
}

void GstEngine::removeEchoProbe(const QList<GstElement *> &chain)
{
    if (chain.isEmpty())
        return;
    // The probe chain is taken off the playback tee while idle before its elements go to NULL.
    GstPad *sinkPad = gst_element_get_static_pad(chain.first(), "sink");
    if (GstPad *teePad = gst_pad_get_peer(sinkPad)) {
        releaseTeePad(m_playbackTee, teePad);
        gst_object_unref(teePad);
    }
    gst_object_unref(sinkPad);
    removeElements(m_pipeline, chain);
}

void GstEngine::buildPlayback()
{
    // A live silent source keeps the mixer (and the echo probe) running while nobody talks,
    // and lets the pipeline reach PLAYING before the first remote stream exists.
    GstElement *silence = make("audiotestsrc");
    // Volume 0 on top of the silence wave keeps this source inaudible; "is-live" makes it pace
    // itself by the clock.
    g_object_set(silence, "is-live", TRUE, "volume", 0.0, nullptr);
    setArg(silence, "wave", "silence");
    GstElement *silenceCaps = make("capsfilter");
    GstCaps *raw = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved");
    g_object_set(silenceCaps, "caps", raw, nullptr);
    m_mixer = make("audiomixer");
    // Short aggregation window: the mixer waits at most this long for a late stream.
    g_object_set(m_mixer, "latency", guint64(10 * GST_MSECOND), nullptr);
    GstElement *mixCaps = make("capsfilter");
    // The mixer output is held to the same mono S16LE 48 kHz format as its inputs.
    g_object_set(mixCaps, "caps", raw, nullptr);
    gst_caps_unref(raw);
    // Each echo canceller needs a probe of its own (webrtcdsp takes exclusive hold of the one
    // it names), and a room briefly has two microphones while switching input. Probes hang
    // off this tee, one per microphone, each ending in a clock-synced fake sink so the far
    // end reaches them at about the moment it reaches the speaker.
    m_playbackTee = make("tee");
    g_object_set(m_playbackTee, "allow-not-linked", TRUE, nullptr);
    GstElement *conv = make("audioconvert");
    if (m_options.playbackSinkOverride.isEmpty()) {
        m_sink = make("pulsesink");
        // 60 ms of device buffer instead of 200: this is a conversation, not music.
        g_object_set(m_sink, "buffer-time", gint64(60000), "latency-time", gint64(10000), nullptr);
        g_object_set(m_sink, "client-name", "Quavel", nullptr);
    } else {
        GError *err = nullptr;
        // TRUE makes GStreamer ghost the bin's unlinked pads, so the override bin links like a
        // single sink.
        m_sink = gst_parse_bin_from_description(m_options.playbackSinkOverride.toUtf8().constData(), TRUE, &err);
        if (!m_sink) {
            const QString text = err ? QString::fromUtf8(err->message) : QString();
            g_clear_error(&err);
            throw RtcError(QStringLiteral("NotSupportedError"), text);
        }
    }
    for (GstElement *e : {silence, silenceCaps, m_mixer, mixCaps, m_playbackTee, conv, m_sink})
        gst_bin_add(GST_BIN(m_pipeline), e);
    // Playback runs silence ! capsfilter ! audiomixer ! capsfilter ! tee ! audioconvert ! sink;
    // echo probes attach to the tee.
    linkChain({silence, silenceCaps, m_mixer, mixCaps, m_playbackTee, conv, m_sink});
}

GstBusSyncReply GstEngine::onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    auto *self = static_cast<GstEngine *>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT: {
        const GstStructure *s = gst_message_get_structure(message);
        if (s && gst_structure_has_name(s, "level")) {
            const GValue *rms = gst_structure_get_value(s, "rms");
            // Starts at -200 dB so a message with no channels reads as near-silence; the loudest
            // channel's RMS wins.
            double best = -200;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (rms && G_VALUE_TYPE(rms) == g_value_array_get_type()) {
                GValueArray *arr = static_cast<GValueArray *>(g_value_get_boxed(rms));
                for (guint i = 0; arr && i < arr->n_values; ++i)
                    best = std::max(best, g_value_get_double(g_value_array_get_nth(arr, i)));
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            self->m_levels.set(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))), dbToLinear(best));
        }
        break;
    }
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
        GError *err = nullptr;
        gchar *debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &err, &debug);
        else
            gst_message_parse_warning(message, &err, &debug);
        qCWarning(lcRtc).noquote() << (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? "error from" : "warning from")
                                   << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << (err ? err->message : "") << (debug ? debug : "");
        g_clear_error(&err);
        g_free(debug);
        break;
    }
    default: break;
    }
    // Every message is dropped after handling, so errors and warnings are only logged and nothing
    // else in the program ever receives them.
    return GST_BUS_DROP;
}

// Clamped to 6000..510000, so 4000 becomes 6000 and 600000 becomes 510000; the value reaches every
// live microphone and each one created later.
void GstEngine::setAudioBitrate(int bps)
{
    // Opus' own useful range; the room asks for 10..48 kbit/s.
    m_audioBitrate = std::clamp(bps, 6000, 510000);
    for (GstLocalTrack *mic : std::as_const(m_microphones))
        mic->setBitrate(m_audioBitrate);
}

quint16 GstEngine::tunnelPort(const QString &host, quint16 port)
{
    // A tunnel to the same host and port is reused, so every connection of a room shares it.
    for (TlsTunnel *t : std::as_const(m_tunnels))
        if (t->host() == host && t->port() == port)
            return t->localPort();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!m_options.caCertificates.isEmpty())
        tls.addCaCertificates(m_options.caCertificates);
    auto *tunnel = new TlsTunnel(host, port, tls, this);
    // A tunnel that cannot start is deleted and 0 tells applyServers to skip that server.
    if (!tunnel->start()) {
        delete tunnel;
        return 0;
    }
    m_tunnels.append(tunnel);
    return tunnel->localPort();
}

QCoro::Task<PeerConnectionPtr> GstEngine::createPeerConnection(Configuration configuration)
{
    co_return std::make_shared<GstPeerConnection>(this, std::move(configuration));
}

static bool audioSourceExists(const QString &id)
{
    // Compares the requested id with the "internal-name" of each audio source; devices without
    // that property are skipped, and a monitor that fails to start reports the device as absent.
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    bool found = false;
    if (gst_device_monitor_start(monitor)) {
        GList *devices = gst_device_monitor_get_devices(monitor);
        for (GList *l = devices; l && !found; l = l->next) {
            if (!g_object_class_find_property(G_OBJECT_GET_CLASS(l->data), "internal-name"))
                continue;
            gchar *name = nullptr;
            g_object_get(l->data, "internal-name", &name, nullptr);
            found = name && id == QString::fromUtf8(name);
            g_free(name);
        }
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return found;
}

QCoro::Task<StreamPtr> GstEngine::getUserMedia(QVariantMap constraints)
{
    const QVariant audioValue = constraints.value(QStringLiteral("audio"));
    // A missing audio key or audio set to false is refused; any other value is read as audio
    // constraints.
    if (!audioValue.isValid() || (audioValue.typeId() == QMetaType::Bool && !audioValue.toBool()))
        throw RtcError(QStringLiteral("TypeError"), QStringLiteral("no audio requested"));
    const AudioConstraints c = AudioConstraints::fromVariant(audioValue);

    const QString id = nextName("mic");
    // The label is the requested device id, or "default" when none was given.
    auto track = std::make_shared<GstLocalTrack>(this, id, c.deviceId.isEmpty() ? QStringLiteral("default") : c.deviceId);
    GstElement *src = nullptr;
    if (m_options.microphoneSourceOverride.isEmpty()) {
        src = make("pulsesrc");
        // Values are in microseconds: 40 ms of source buffer, read in 10 ms segments.
        g_object_set(src, "buffer-time", gint64(40000), "latency-time", gint64(10000), "client-name", "Quavel", nullptr);
        if (!c.deviceId.isEmpty())
            g_object_set(src, "device", c.deviceId.toUtf8().constData(), nullptr);
        // Check the device now: pulsesrc only finds out when it starts streaming, as a
        // pipeline error long after this call returned.
        if (!c.deviceId.isEmpty() && !audioSourceExists(c.deviceId)) {
            gst_object_unref(src);
            throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("no microphone with id %1").arg(c.deviceId));
        }
    } else {
        GError *err = nullptr;
        src = gst_parse_bin_from_description(m_options.microphoneSourceOverride.toUtf8().constData(), TRUE, &err);
        if (!src) {
            const QString text = err ? QString::fromUtf8(err->message) : QString();
            g_clear_error(&err);
            throw RtcError(QStringLiteral("NotFoundError"), text);
        }
    }
    GstElement *conv = make("audioconvert");
    GstElement *res = make("audioresample");
    GstElement *caps = make("capsfilter");
    GstCaps *raw = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved");
    g_object_set(caps, "caps", raw, nullptr);
    gst_caps_unref(raw);
    QList<GstElement *> chain{src, conv, res, caps};
    QList<GstElement *> probeChain;
    // The webrtcdsp stage is added only when one of its features is asked for; the echo probe
    // exists only with echo cancellation, though the probe name is always set.
    if (c.echoCancellation || c.noiseSuppression || c.autoGainControl || c.highPassFilter) {
        // The canceller finds its probe by name, process-wide: the name must be unique.
        const QString probeName = QStringLiteral("quavel-echoprobe-%1-%2").arg(quintptr(this)).arg(id);
        if (c.echoCancellation)
            probeChain = addEchoProbe(probeName);
        GstElement *dsp = make("webrtcdsp");
        // delay-agnostic: without it the canceller removed only 2 dB of a 60 ms echo.
        g_object_set(dsp, "echo-cancel", gboolean(c.echoCancellation), "delay-agnostic", TRUE, "noise-suppression",
                     gboolean(c.noiseSuppression), "gain-control", gboolean(c.autoGainControl), "high-pass-filter",
                     gboolean(c.highPassFilter), "probe", probeName.toUtf8().constData(), nullptr);
        chain.append(dsp);
    }
    // Named after the track id, e.g. "miclevel-mic3", which is the key getStats reads the
    // microphone level by.
    track->m_levelName = QStringLiteral("miclevel-%1").arg(id);
    GstElement *level = make("level", track->m_levelName);
    g_object_set(level, "interval", guint64(50 * GST_MSECOND), "post-messages", TRUE, nullptr);
    GstElement *mute = make("volume");
    GstElement *enc = make("opusenc");
    // Starts at the engine's current bitrate, so a microphone opened after a bitrate change uses
    // the new value.
    g_object_set(enc, "bitrate", m_audioBitrate, "inband-fec", TRUE, "packet-loss-percentage", 10, "dtx", TRUE, nullptr);
    setArg(enc, "audio-type", "voice");
    setArg(enc, "bandwidth", "fullband");
    setArg(enc, "frame-size", "20");
    setArg(enc, "bitrate-type", "vbr");
    GstElement *tee = make("tee");
    g_object_set(tee, "allow-not-linked", TRUE, nullptr);
    // The chain now ends level ! volume ! opusenc ! tee, so the meter reads the signal before
    // muting.
    chain << level << mute << enc << tee;
    for (GstElement *e : chain)
        gst_bin_add(GST_BIN(m_pipeline), e);
    // A failed link removes every element and the probe chain; the track never gets them, so its
    // destruction has nothing to remove.
    if (!linkChain(chain)) {
        removeElements(m_pipeline, chain);
        removeEchoProbe(probeChain);
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("microphone chain did not link"));
    }
    track->m_elements = chain;
    track->m_probeElements = probeChain;
    track->m_mute = mute;
    track->m_encoder = enc;
    track->m_tee = tee;
    // Started sinks first, from the tee back to the source, after every link exists.
    syncStates(chain);
    // Listed so setAudioBitrate reaches its encoder; stop() takes it out again.
    m_microphones.append(track.get());
    co_return std::make_shared<MediaStream>(id + QStringLiteral("-stream"), QList<TrackPtr>{track});
}

QCoro::Task<StreamPtr> GstEngine::getDisplayMedia(QVariantMap constraints)
{
    const DisplayConstraints c = DisplayConstraints::fromVariant(constraints);
    GstElement *src = nullptr;
    if (!m_options.screenSourceOverride.isEmpty()) {
        GError *err = nullptr;
        src = gst_parse_bin_from_description(m_options.screenSourceOverride.toUtf8().constData(), TRUE, &err);
        if (!src) {
            const QString text = err ? QString::fromUtf8(err->message) : QString();
            g_clear_error(&err);
            throw RtcError(QStringLiteral("NotFoundError"), text);
        }
    } else {
        // Source ids are "screen:<n>" or "window:<xid>" (see desktopSources).
        const QString kind = c.sourceId.section(QLatin1Char(':'), 0, 0);
        bool ok = false;
        // Base 0 accepts decimal and "0x" hex, so "window:0x1f" gives the window id 31 and
        // "screen:0" the first screen.
        const qulonglong value = c.sourceId.section(QLatin1Char(':'), 1).toULongLong(&ok, 0);
        if (!ok || (kind != QLatin1String("screen") && kind != QLatin1String("window")))
            throw RtcError(QStringLiteral("NotFoundError"), QStringLiteral("unknown desktop source %1").arg(c.sourceId));
        src = make("ximagesrc");
        g_object_set(src, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
        if (kind == QLatin1String("screen"))
            g_object_set(src, "screen-num", guint(value), nullptr);
        else
            g_object_set(src, "xid", gulong(value), nullptr);
        // Going to READY opens the display now, so a source that cannot be captured fails this
        // call instead of later in the pipeline.
        if (gst_element_set_state(src, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            gst_element_set_state(src, GST_STATE_NULL);
            gst_object_unref(src);
            throw RtcError(QStringLiteral("NotAllowedError"), QStringLiteral("the display cannot be captured"));
        }
    }
    const QString id = nextName("screen");
    auto track = std::make_shared<GstLocalTrack>(this, id, c.sourceId, QStringLiteral("video"));
    GstElement *rate = make("videorate");
    GstElement *conv = make("videoconvert");
    GstElement *scale = make("videoscale");
    // Letterboxed into the requested size, so a window of any shape keeps its proportions.
    g_object_set(scale, "add-borders", TRUE, nullptr);
    GstElement *caps = make("capsfilter");
    GstCaps *raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, c.maxWidth, "height",
                                       G_TYPE_INT, c.maxHeight, "framerate", GST_TYPE_FRACTION, c.frameRate, 1,
                                       "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(caps, "caps", raw, nullptr);
    gst_caps_unref(raw);
    GstElement *valve = make("valve");
    GstElement *enc = make("vp8enc");
    // Real-time settings: a frame must never wait for a better encode.
    g_object_set(enc, "deadline", gint64(1), "cpu-used", 8, "target-bitrate", 1000000, "keyframe-max-dist", c.frameRate * 4,
                 "threads", 2, "error-resilient", 1, nullptr);
    setArg(enc, "end-usage", "cbr");
    GstElement *tee = make("tee");
    g_object_set(tee, "allow-not-linked", TRUE, nullptr);
    const QList<GstElement *> chain{src, rate, conv, scale, caps, valve, enc, tee};
    for (GstElement *e : chain)
        gst_bin_add(GST_BIN(m_pipeline), e);
    if (!linkChain(chain)) {
        removeElements(m_pipeline, chain);
        throw RtcError(QStringLiteral("OperationError"), QStringLiteral("screen capture chain did not link"));
    }
    track->m_elements = chain;
    track->m_mute = valve;
    track->m_encoder = enc;
    track->m_tee = tee;
    // The track is not added to the microphone list, so engine-wide audio bitrate changes never
    // reach its encoder.
    syncStates(chain);
    // System audio is not captured: the room turns its switch off when no audio track comes.
    co_return std::make_shared<MediaStream>(id + QStringLiteral("-stream"), QList<TrackPtr>{track});
}

QCoro::Task<QList<DesktopSource>> GstEngine::desktopSources(QList<DesktopSource::Type> types, QSize thumbnailSize)
{
    co_return x11DesktopSources(types, thumbnailSize);
}

// Lists audio sources and sinks. Sinks count as outputs, monitor sources are left out, and devices
// without an internal name are dropped because their id would be empty.
QCoro::Task<QList<MediaDeviceInfo>> GstEngine::enumerateDevices()
{
    QList<MediaDeviceInfo> out;
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    if (!gst_device_monitor_start(monitor)) {
        gst_object_unref(monitor);
        throw RtcError(QStringLiteral("NotReadableError"), QStringLiteral("device monitor did not start"));
    }
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *l = devices; l; l = l->next) {
        GstDevice *device = GST_DEVICE(l->data);
        MediaDeviceInfo info;
        info.kind = gst_device_has_classes(device, "Audio/Source") ? QStringLiteral("audioinput") : QStringLiteral("audiooutput");
        gchar *name = gst_device_get_display_name(device);
        info.label = QString::fromUtf8(name);
        g_free(name);
        GstStructure *props = gst_device_get_properties(device);
        bool monitorSource = false;
        if (props) {
            const gchar *cls = gst_structure_get_string(props, "device.class");
            monitorSource = cls && qstrcmp(cls, "monitor") == 0;
            gboolean def = FALSE;
            if (gst_structure_get_boolean(props, "is-default", &def))
                info.isDefault = def;
            gst_structure_free(props);
        }
        // The pulse device id is its internal name, which pulsesrc/pulsesink take as "device".
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
            gchar *id = nullptr;
            g_object_get(device, "internal-name", &id, nullptr);
            info.deviceId = QString::fromUtf8(id);
            g_free(id);
        }
        if (!monitorSource && !info.deviceId.isEmpty())
            out.append(info);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    co_return out;
}

QCoro::Task<void> GstEngine::selectAudioOutput(QString deviceId)
{
    // Stored even when the sink (an override bin) has no device property, in which case nothing
    // else changes.
    m_outputDevice = deviceId;
    if (m_sink && g_object_class_find_property(G_OBJECT_GET_CLASS(m_sink), "device")) {
        // pulsesink moves its running stream to the new device while PLAYING.
        g_object_set(m_sink, "device", deviceId.isEmpty() ? nullptr : deviceId.toUtf8().constData(), nullptr);
    }
    co_return;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<Engine> createGstEngine(const GstEngineOptions &options, QObject *parent)
{
    return std::make_unique<GstEngine>(options, parent);
}

// Checks every factory rather than stopping at the first missing one, so the caller gets the full
// list of missing elements.
bool gstEngineAvailable(QStringList *missing)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    bool ok = true;
    for (const char *f : {"webrtcbin", "nicesrc", "dtlsdec", "srtpdec", "opusenc", "opusdec", "rtpopuspay", "rtpopusdepay",
                          "webrtcdsp", "webrtcechoprobe", "level", "volume", "audiomixer", "audiotestsrc", "pulsesrc", "pulsesink"}) {
        GstElementFactory *factory = gst_element_factory_find(f);
        if (!factory) {
            ok = false;
            if (missing)
                missing->append(QLatin1String(f));
        } else {
            gst_object_unref(factory);
        }
    }
    return ok;
}

} // namespace quavel::rtc::gst

#include "gst_engine.moc"
