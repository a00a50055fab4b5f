#include "quavel_app.h"

#include "api_service.h"
#include "app_theme.h"
#include "audio_devices.h"
#include "peer_volume.h"
#include "screen_share.h"
#include "voice_quality.h"
#include "preferences.h"

namespace {
QuavelApp *g_instance = nullptr;
}

QuavelApp::QuavelApp(Preferences &prefs, const QUrl &serviceBase, QObject *parent)
    : QObject(parent), m_prefs(prefs)
{
    Q_ASSERT(!g_instance);
    g_instance = this;
    m_theme = std::make_unique<QuavelTheme>(prefs);
    m_voiceQuality = std::make_unique<VoiceQualitySettings>(prefs);
    m_audioDevices = std::make_unique<AudioDeviceSettings>(prefs);
    m_peerVolumes = std::make_unique<PeerVolumeSettings>(prefs);
    m_screenShare = std::make_unique<ScreenShareSettings>(prefs);
    m_api = std::make_unique<ApiService>(prefs, serviceBase);
}

QuavelApp::~QuavelApp()
{
    g_instance = nullptr;
}

QuavelApp *QuavelApp::instance()
{
    return g_instance;
}
