#pragma once

// The app signed in against a LiveStack, on the real GStreamer engine with a silent
// microphone, no speakers and its ICE agent on loopback. Header-only: only the live tests
// (which also link the live stack) use it.
#include "app_config.h"
#include "live_stack.h"
#include "preferences.h"
#include "quavel_app.h"
#include "rtc/gst/gst_engine.h"
#include "support/quick_frame.h"

#include <QSslCertificate>

namespace live_app {

inline void signIn(Preferences &prefs, const QString &token, const QString &user)
{
    prefs.setText(QStringLiteral("session_token"), token);
    prefs.setText(QStringLiteral("session_username"), user);
    prefs.setBoolean(QStringLiteral("session_is_admin"), false);
}

inline std::unique_ptr<quavel::rtc::Engine> engine(const LiveStack &stack)
{
    quavel::rtc::gst::GstEngineOptions options;
    options.microphoneSourceOverride = QStringLiteral("audiotestsrc is-live=true wave=silence");
    options.playbackSinkOverride = QStringLiteral("fakesink sync=true");
    options.localAddresses = {QStringLiteral("127.0.0.1")};
    options.caCertificates = QSslCertificate::fromPath(stack.caPath());
    return quavel::rtc::gst::createGstEngine(options);
}

// Opens the app's frame for the stack's service and hands room visits `engine` and the
// stack's relay. Null when the window did not come up.
inline QQuickWindow *open(QuickFrame &frame, Preferences &prefs, const LiveStack &stack, quavel::rtc::Engine *engine)
{
    QQuickWindow *window =
        frame.open(prefs, QUrl(QStringLiteral("https://%1:%2").arg(stack.host()).arg(stack.port())));
    if (!window)
        return nullptr;
    AppConfig config;
    config.serviceHost = stack.host();
    config.servicePort = stack.port();
    config.turnUser = stack.turnUser();
    config.turnCredential = stack.turnCredential();
    frame.app()->setRtcEngine(engine);
    frame.app()->setRoomEnvironment(RoomEnvironment::fromConfig(config, engine));
    return window;
}

} // namespace live_app
