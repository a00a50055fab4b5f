// Readers for the constraint objects the room passes to getUserMedia / getDisplayMedia.
#pragma once

#include <QString>
#include <QVariantMap>

namespace quavel::rtc {

/// Microphone processing and device choice, read from the "audio" member of a getUserMedia
/// request. Both the standard keys and the legacy "optional" goog* entries are understood;
/// a standard key wins over its goog* twin. Processing defaults to on, as in browsers.
struct AudioConstraints {
    bool echoCancellation = true;
    bool noiseSuppression = true;
    bool autoGainControl = true;
    bool highPassFilter = true;
    /// Accepted and remembered, but no element of this GStreamer detects typing noise.
    bool typingNoiseDetection = true;
    int channelCount = 1;
    QString deviceId; ///< empty = system default

    /// `audio` is the member's value: true, an object, or (for no audio) false / absent.
    static AudioConstraints fromVariant(const QVariant &audio);
};

/// Screen or window capture settings, read from a getDisplayMedia request.
struct DisplayConstraints {
    QString sourceId;
    int frameRate = 15;
    int maxWidth = 1280;
    int maxHeight = 720;
    bool audio = false;

    static DisplayConstraints fromVariant(const QVariantMap &request);
};

} // namespace quavel::rtc
