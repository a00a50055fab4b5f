/*
 * Builds the root's services from the shared preferences and records the root in a file-level
 * pointer that instance() returns. The WebRTC engine is made on the first rtcEngine() call unless
 * setRtcEngine put one in place first, and AudioDeviceSettings is given that same engine.
 * roomEnvironment() prefers an environment set by setRoomEnvironment and otherwise builds one from
 * the configuration, which may create the engine. Rooms handed to keepUntilLeft are reparented
 * under a holder object that the destructor resets first.
 */
#include "quavel_app.h"

#include "api_service.h"
#include "app_theme.h"
#include "audio_devices.h"
#include "peer_volume.h"
#include "screen_share.h"
#include "voice_quality.h"
#include "preferences.h"
#include "app_config.h"
#include "debug_log.h"
#include "rtc/gst/gst_engine.h"

#include <QSslCertificate>
#include <QTimer>

namespace {
QuavelApp *g_instance = nullptr;
}

QuavelApp::QuavelApp(Preferences &prefs, const QUrl &serviceBase, QObject *parent)
    : QObject(parent), m_prefs(prefs)
{
    // Only one root may exist at a time; a second construction before the first is destroyed trips
    // this assertion.
    Q_ASSERT(!g_instance);
    g_instance = this;
    m_theme = std::make_unique<QuavelTheme>(prefs);
    m_voiceQuality = std::make_unique<VoiceQualitySettings>(prefs);
    m_audioDevices = std::make_unique<AudioDeviceSettings>(prefs);
    m_peerVolumes = std::make_unique<PeerVolumeSettings>(prefs);
    m_screenShare = std::make_unique<ScreenShareSettings>(prefs);
    m_api = std::make_unique<ApiService>(prefs, serviceBase);
    m_departing = std::make_unique<QObject>();
}

QuavelApp::~QuavelApp()
{
    // Departing rooms are deleted here, before the pointer is cleared and before the other
    // services are destroyed.
    m_departing.reset();
    g_instance = nullptr;
}

quavel::rtc::Engine *QuavelApp::rtcEngine()
{
    if (!m_engine) {
        namespace gst = quavel::rtc::gst;
        QStringList missing;
        // A failed availability check is only logged; the engine is still created.
        if (!gst::gstEngineAvailable(&missing))
            DebugLog::add(QStringLiteral("GStreamer elements missing: %1").arg(missing.join(QStringLiteral(", "))),
                          QStringLiteral("error"));
        gst::GstEngineOptions options;
        const QString bundle = AppConfig::current().caBundle;
        if (!bundle.isEmpty())
            options.caCertificates = QSslCertificate::fromPath(bundle);
        m_ownEngine = gst::createGstEngine(options);
        m_engine = m_ownEngine.get();
        m_audioDevices->setEngine(m_engine);
    }
    return m_engine;
}

void QuavelApp::setRtcEngine(quavel::rtc::Engine *engine)
{
    // Only the pointer changes; an engine already made by rtcEngine() stays owned in m_ownEngine.
    m_engine = engine;
    m_audioDevices->setEngine(engine);
}

RoomEnvironment QuavelApp::roomEnvironment()
{
    if (m_roomEnvironment)
        return *m_roomEnvironment;
    return RoomEnvironment::fromConfig(AppConfig::current(), rtcEngine());
}

void QuavelApp::setRoomEnvironment(std::optional<RoomEnvironment> environment)
{
    m_roomEnvironment = std::move(environment);
}

void QuavelApp::keepUntilLeft(VoiceRoomService *room)
{
    if (!room)
        return;
    room->setParent(m_departing.get());
    // The left signal or the 30-second timer below, whichever comes first, deletes the room. Both
    // use the room as context, so neither fires after it is gone.
    QObject::connect(room, &VoiceRoomService::left, room, &QObject::deleteLater);
    // A leave that never ends (an engine that does not answer) must not keep it forever.
    QTimer::singleShot(30000, room, &QObject::deleteLater);
}

QuavelApp *QuavelApp::instance()
{
    return g_instance;
}
