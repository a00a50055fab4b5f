#include "startup_gate.h"

#include "api_service.h"
#include "app_theme.h"
#include "errors.h"
#include "audio_devices.h"
#include "peer_volume.h"
#include "quavel_app.h"
#include "screen_share.h"
#include "voice_quality.h"

#include <QPointer>

StartupGate::StartupGate(QObject *parent) : StartupGate(QuavelApp::instance(), parent) {}

StartupGate::StartupGate(QuavelApp *app, QObject *parent) : QObject(parent), m_app(app) {}

void StartupGate::componentComplete()
{
    // Each time the gate is created (and shown) the sequence runs from the start.
    run();
}

QCoro::QmlTask StartupGate::retry()
{
    return run();
}

QCoro::Task<void> StartupGate::run()
{
    if (m_state != State::Loading || !m_errorText.isEmpty()) {
        m_state = State::Loading;
        m_errorText.clear();
        emit stateChanged();
    }
    co_await _init();
}

void StartupGate::settle(State state, const QString &errorText)
{
    m_state = state;
    m_errorText = errorText;
    emit stateChanged();
}

QCoro::Task<void> StartupGate::_init()
{
    QPointer<StartupGate> self(this);
    // A retry started while an earlier run is still waiting supersedes that run.
    const quint64 generation = ++m_generation;
    QuavelApp *app = m_app;
    ApiService *api = app->api();

    // 1. Preferences of the shared services, in this order: QuavelTheme,
    //    VoiceQualitySettings, CustomFontSettings, AudioDeviceSettings, PeerVolumeSettings,
    //    QuotaService (loadPrefs), ScreenShareSettings. Those not built yet join in their places.
    app->theme()->load();
    app->voiceQuality()->load();
    co_await app->audioDevices()->load();
    if (!self)
        co_return;
    app->peerVolumes()->load();
    app->screenShare()->load();

    // 2. The stored session.
    const bool restored = api->restoreSession();

    std::optional<State> destination;
    std::optional<QString> error;
    bool unauthorized = false;

    if (restored) {
        try {
            // Proves that the service is reachable and still accepts the token.
            co_await api->listPublicGroups();
            co_await api->syncProfile();
            // The silent update check and the personal style load start here, unawaited.
            destination = State::Home;
        } catch (const UnauthorizedException &) {
            unauthorized = true;
        } catch (...) {
            error = ::errorText(std::current_exception());
        }
        if (unauthorized) {
            api->clearSession();
            destination = State::Login;
        }
    } else {
        try {
            // Only proves that the service is reachable; the value is not needed here.
            co_await api->registrationStatus();
            destination = State::Login;
        } catch (...) {
            error = ::errorText(std::current_exception());
        }
    }

    if (!self || generation != m_generation)
        co_return;
    m_username = api->username().value_or(QString());
    m_isAdmin = api->isAdmin();
    if (error)
        settle(State::Error, *error);
    else
        settle(*destination);
}
