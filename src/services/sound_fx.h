#pragma once

#include <QString>

#include <functional>

// The short sound cues of a room, played through one shared player for the whole process.
// Which switches allow a cue is the caller's business; the join cue throttles itself.
class SoundFx
{
public:
    SoundFx() = delete;

    static void micOn();
    static void micOff();
    static void message();
    // At most once per 5 seconds.
    static void userJoined();
    static void qualityUp();
    static void qualityDown();

    // Forgets the last join cue, so the first join of a new visit always sounds.
    static void resetJoinThrottle();

    // Milliseconds of a monotonic clock; the room's cue throttles use it too.
    static qint64 now();

    // Seams for tests: what plays an asset ("sfx/mic_on.wav"; false when it could not be
    // played) and what the clock reads. Null restores the real one.
    static void setPlayer(std::function<bool(const QString &asset)> player);
    static void setClock(std::function<qint64()> clock);

private:
    static void play(const QString &asset);
};
