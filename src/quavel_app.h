#pragma once

#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

#include "voice_room_service.h"

class Preferences;
class QuavelTheme;
class ApiService;
class VoiceQualitySettings;
class AudioDeviceSettings;
class PeerVolumeSettings;
class ScreenShareSettings;
namespace quavel::rtc {
class Engine;
}

// The application root: creates the one instance of every shared service, in a fixed
// order, and keeps them for the whole run. QML reaches each of them by type through
// its singleton `create`, which hands out the instance made here.
//
// Creation order: QuavelTheme, CustomFontSettings, AppLockSettings (made and loaded by
// the entry, handed in), VoiceQualitySettings, AudioDeviceSettings, PeerVolumeSettings,
// ScreenShareSettings, UpdateService, ApiService, QuotaService, PremiumStyleSettings.
// Services not built yet take their place in this list when they arrive.
class QuavelApp : public QObject
{
    Q_OBJECT

public:
    // `prefs` must outlive the root; `serviceBase` is "https://{host}:{port}".
    QuavelApp(Preferences &prefs, const QUrl &serviceBase, QObject *parent = nullptr);
    ~QuavelApp() override;

    // The root made by the entry (or by a test). Exactly one exists at a time.
    static QuavelApp *instance();

    Preferences &prefs() const { return m_prefs; }
    QuavelTheme *theme() const { return m_theme.get(); }
    ApiService *api() const { return m_api.get(); }
    VoiceQualitySettings *voiceQuality() const { return m_voiceQuality.get(); }
    AudioDeviceSettings *audioDevices() const { return m_audioDevices.get(); }
    PeerVolumeSettings *peerVolumes() const { return m_peerVolumes.get(); }
    ScreenShareSettings *screenShare() const { return m_screenShare.get(); }

    // The WebRTC engine shared by every room visit: made on first use (the GStreamer
    // engine, trusting the configured CA bundle) and handed to AudioDeviceSettings.
    quavel::rtc::Engine *rtcEngine();
    // Tests put their own engine in place before the first visit; not owned.
    void setRtcEngine(quavel::rtc::Engine *engine);
    // Where a room visit finds its socket, relay and engine: the build and run-time
    // configuration, unless a test set its own.
    RoomEnvironment roomEnvironment();
    void setRoomEnvironment(std::optional<RoomEnvironment> environment);
    // Keeps a disposed room until it has left (its microphone and connections released),
    // then deletes it; the room screen that owned it may already be gone.
    void keepUntilLeft(VoiceRoomService *room);

private:
    Preferences &m_prefs;
    std::unique_ptr<QuavelTheme> m_theme;
    std::unique_ptr<VoiceQualitySettings> m_voiceQuality;
    std::unique_ptr<AudioDeviceSettings> m_audioDevices;
    std::unique_ptr<PeerVolumeSettings> m_peerVolumes;
    std::unique_ptr<ScreenShareSettings> m_screenShare;
    std::unique_ptr<ApiService> m_api;
    std::unique_ptr<quavel::rtc::Engine> m_ownEngine;
    quavel::rtc::Engine *m_engine = nullptr;
    std::optional<RoomEnvironment> m_roomEnvironment;
    // Declared after the engine so departing rooms go before it.
    std::unique_ptr<QObject> m_departing;
};
