/*
 * Every cue goes through play(). It uses a test-installed player if one is set, otherwise one
 * process-wide QSoundEffect, and beeps when nothing played. Player, clock and last-join time are
 * file-level globals, so every caller shares one join throttle.
 */
#include "sound_fx.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSoundEffect>
#include <QUrl>

#include <optional>

namespace {
std::function<bool(const QString &)> g_player;
std::function<qint64()> g_clock;
std::optional<qint64> g_lastJoin;

QSoundEffect *sharedEffect()
{
    // Configured once, on the first cue of the process; it stays ready for the next one.
    static QSoundEffect *effect = [] {
        auto *e = new QSoundEffect(qApp);
        e->setVolume(0.45f);
        e->setLoopCount(1);
        return e;
    }();
    return effect;
}

bool playShared(const QString &asset)
{
    QSoundEffect *effect = sharedEffect();
    // Stopping first lets a new cue cut off the one still sounding. The source is reset only when
    // it differs, so repeating a cue reuses the loaded sound.
    effect->stop();
    const QUrl source(QStringLiteral("qrc:/") + asset);
    if (effect->source() != source)
        effect->setSource(source);
    // Only an error status counts as failure; a sound that is still loading is reported as played.
    if (effect->status() == QSoundEffect::Error)
        return false;
    effect->play();
    return true;
}
} // namespace

void SoundFx::setPlayer(std::function<bool(const QString &)> player)
{
    g_player = std::move(player);
}

void SoundFx::setClock(std::function<qint64()> clock)
{
    g_clock = std::move(clock);
}

qint64 SoundFx::now()
{
    if (g_clock)
        return g_clock();
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

void SoundFx::play(const QString &asset)
{
    bool played = false;
    try {
        // With no application object the shared player is never created. An exception from a test
        // player counts as not played.
        played = g_player ? g_player(asset) : (qApp && playShared(asset));
    } catch (...) {
        played = false;
    }
    // The beep needs a widget application; under a plain core application a failed cue stays
    // silent.
    if (!played && qobject_cast<QApplication *>(qApp))
        QApplication::beep();
}

void SoundFx::micOn() { play(QStringLiteral("sfx/mic_on.wav")); }
void SoundFx::micOff() { play(QStringLiteral("sfx/mic_off.wav")); }
void SoundFx::message() { play(QStringLiteral("sfx/message.wav")); }
void SoundFx::qualityUp() { play(QStringLiteral("sfx/quality_up.wav")); }
void SoundFx::qualityDown() { play(QStringLiteral("sfx/quality_down.wav")); }

void SoundFx::userJoined()
{
    const qint64 t = now();
    // Times are in milliseconds. A join 3000 ms after the last is dropped and does not move the
    // window; one 5000 ms or more later plays and restarts it.
    if (g_lastJoin && t - *g_lastJoin < 5000)
        return;
    g_lastJoin = t;
    play(QStringLiteral("sfx/user_joined.wav"));
}

void SoundFx::resetJoinThrottle()
{
    g_lastJoin.reset();
}
