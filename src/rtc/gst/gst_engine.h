// The WebRTC engine over GStreamer 1.22 webrtcbin + libnice. This header is the only part
// the application sees: it names no GStreamer type.
#pragma once

#include "../rtc_engine.h"

#include <QSslCertificate>

#include <memory>

namespace quavel::rtc::gst {

/// Settings of the GStreamer engine. The defaults are the application's; tests replace the
/// sound devices and pin the ICE agent to loopback.
struct GstEngineOptions {
    /// gst-launch description of the microphone source (a bin with one source pad). Empty =
    /// pulsesrc on the chosen input. Used by benchmarks to feed a known signal.
    QString microphoneSourceOverride;
    /// gst-launch description of the screen-capture source. Empty = ximagesrc on the chosen
    /// screen or window. Used by tests, which have no display.
    QString screenSourceOverride;
    /// gst-launch description of the playback sink. Empty = pulsesink on the chosen output.
    QString playbackSinkOverride;
    /// Local addresses the ICE agent may use (e.g. "127.0.0.1"); empty = every interface.
    QStringList localAddresses;
    /// Receive jitter buffer in ms. webrtcbin's 200 ms default is far too slow for talk;
    /// 50 ms held a loopback relay call with no concealment (see docs/rtc.md).
    int jitterBufferMs = 50;
    /// No RTP from a connected peer for this long reports the connection "disconnected"
    /// (webrtcbin never notices a vanished peer). Opus DTX still sends 2-3 packets/s in silence.
    int vanishedPeerMs = 5000;
    /// A connection whose descriptions are both set and that is not connected after this
    /// long reports "failed" (webrtcbin stays in "new"/"checking" forever).
    int connectTimeoutMs = 20000;
    /// Gathering not complete this long after the local description reports "complete"
    /// anyway: libnice waits for good on a TURN server that accepted TCP and then went quiet
    /// (a refused TLS tunnel, a black-holed relay), and the room must learn it got nothing.
    int gatheringTimeoutMs = 10000;
    /// Extra certificate authorities for turns: servers, on top of the default TLS configuration.
    QList<QSslCertificate> caCertificates;
};

/// Creates the engine. Initialises GStreamer on first use. The engine owns one pipeline per
/// instance (one per room): one microphone chain, one playback mix, N connections.
std::unique_ptr<Engine> createGstEngine(const GstEngineOptions &options = {}, QObject *parent = nullptr);

/// Whether every GStreamer element the engine needs is installed; `missing` lists the others.
bool gstEngineAvailable(QStringList *missing = nullptr);

} // namespace quavel::rtc::gst
