/*
 * Keeps the chosen microphone and audio output plus a speakerphone flag in Preferences, and lists
 * the devices the RTC engine reports. `load()` reads the three stored values and then awaits
 * `refresh()`, which rebuilds both lists from the engine and forgets, in memory only, a stored id
 * the engine no longer reports. The setters update memory, emit `changed()` and write Preferences
 * straight away; `setOutput` also reroutes playback. `audioConstraints` turns the chosen
 * microphone and the caller's processing switches into the map used to open a microphone.
 */
#include "audio_devices.h"

#include "preferences.h"
#include "rtc/rtc_engine.h"

namespace {
const QString kInput = QStringLiteral("audio_input_id");
const QString kOutput = QStringLiteral("audio_output_id");
const QString kSpeaker = QStringLiteral("audio_speakerphone");
} // namespace

// A case-insensitive substring match of the label against the hint words, so "AirPods Pro" is
// lowered to "airpods pro" and matches "airpod".
bool AudioDeviceInfo::looksBluetooth() const
{
    static const char *const hints[] = {"bluetooth", "airpod", "bt ", "headset", "hands-free",
                                        "handsfree", "sco", "buds", "wireless"};
    const QString lower = label.toLower();
    for (const char *hint : hints)
        if (lower.contains(QLatin1String(hint)))
            return true;
    return false;
}

AudioDeviceSettings::AudioDeviceSettings(Preferences &prefs, QObject *parent) : QObject(parent), m_prefs(prefs) {}

void AudioDeviceSettings::setEngine(quavel::rtc::Engine *engine)
{
    m_engine = engine;
}

QCoro::Task<void> AudioDeviceSettings::load()
{
    m_inputId = m_prefs.text(kInput);
    m_outputId = m_prefs.text(kOutput);
    // With nothing stored, the speakerphone flag starts on.
    m_speakerphone = m_prefs.boolean(kSpeaker).value_or(true);
    co_await refresh();
}

QCoro::Task<void> AudioDeviceSettings::refresh()
{
    // The object may be destroyed while the enumeration is awaited; this guard is checked once the
    // enumeration is over.
    QPointer<AudioDeviceSettings> self(this);
    QList<AudioDeviceInfo> inputs, outputs;
    // Set only when enumeration succeeds, so a failing or missing engine leaves any stored ids
    // untouched.
    bool listed = false;
    if (m_engine) {
        try {
            const auto devices = co_await m_engine->enumerateDevices();
            for (const auto &d : devices) {
                if (d.kind == QLatin1String("audioinput"))
                    inputs.append({d.deviceId, d.label.isEmpty() ? QStringLiteral("میکروفون %1").arg(d.deviceId) : d.label});
                else if (d.kind == QLatin1String("audiooutput"))
                    outputs.append({d.deviceId, d.label.isEmpty() ? QStringLiteral("خروجی %1").arg(d.deviceId) : d.label});
            }
            listed = true;
        } catch (...) {
        }
    }
    if (!self)
        co_return;
    // The lists are replaced even when enumeration failed, which leaves them empty.
    m_inputs = inputs;
    m_outputs = outputs;
    if (listed) {
        // A device that went away falls back to the system default for this run only.
        auto present = [](const QList<AudioDeviceInfo> &list, const QString &id) {
            return std::any_of(list.begin(), list.end(), [&](const AudioDeviceInfo &d) { return d.id == id; });
        };
        if (m_inputId && !present(m_inputs, *m_inputId))
            m_inputId.reset();
        if (m_outputId && !present(m_outputs, *m_outputId))
            m_outputId.reset();
    }
    // Emitted on every path that gets past the destruction check, whether or not listing worked.
    emit changed();
}

void AudioDeviceSettings::setInput(const std::optional<QString> &id)
{
    m_inputId = id;
    emit changed();
    save();
}

void AudioDeviceSettings::setOutput(const std::optional<QString> &id)
{
    m_outputId = id;
    emit changed();
    save();
    // The returned task is not awaited, so routing runs on its own after the choice has been
    // saved.
    applyOutput();
}

void AudioDeviceSettings::setSpeakerphone(bool value)
{
    m_speakerphone = value;
    emit changed();
    save();
    // A desktop has no speakerphone switch; the choice is only remembered.
}

QCoro::Task<void> AudioDeviceSettings::applyOutput()
{
    // An empty id is treated like no choice, and playback is left on the system default.
    if (!m_engine || !m_outputId || m_outputId->isEmpty())
        co_return;
    // Routing failures are swallowed, and the stored choice stays as it is.
    try {
        co_await m_engine->selectAudioOutput(*m_outputId);
    } catch (...) {
    }
}

std::optional<AudioDeviceInfo> AudioDeviceSettings::selectedInput() const
{
    if (!m_inputId)
        return std::nullopt;
    // Gives nothing when the stored id is not in the current list, for example before the first
    // refresh or after a failed one.
    for (const auto &d : m_inputs)
        if (d.id == *m_inputId)
            return d;
    return std::nullopt;
}

bool AudioDeviceSettings::bluetoothInputSelected() const
{
    const auto input = selectedInput();
    return input && input->looksBluetooth();
}

bool AudioDeviceSettings::anyBluetooth() const
{
    for (const auto &d : m_inputs)
        if (d.looksBluetooth())
            return true;
    for (const auto &d : m_outputs)
        if (d.looksBluetooth())
            return true;
    return false;
}

QVariantMap AudioDeviceSettings::audioConstraints(bool autoGain, bool echo, bool highPass, bool noise, bool typing) const
{
    // An empty id counts as no choice, the same as in `applyOutput`.
    const bool hasInput = m_inputId && !m_inputId->isEmpty();
    QVariantMap constraints{
        {QStringLiteral("echoCancellation"), echo},
        {QStringLiteral("noiseSuppression"), noise},
        {QStringLiteral("autoGainControl"), autoGain},
        {QStringLiteral("channelCount"), 1},
    };
    if (hasInput)
        constraints.insert(QStringLiteral("deviceId"), *m_inputId);
    // The same switches are repeated as single-key maps in a legacy "optional" list, and the
    // chosen device is added there as "sourceId".
    QVariantList optional{
        QVariantMap{{QStringLiteral("googHighpassFilter"), highPass}},
        QVariantMap{{QStringLiteral("googNoiseSuppression"), noise}},
        QVariantMap{{QStringLiteral("googNoiseSuppression2"), noise}},
        QVariantMap{{QStringLiteral("googEchoCancellation"), echo}},
        QVariantMap{{QStringLiteral("googAutoGainControl"), autoGain}},
        QVariantMap{{QStringLiteral("googTypingNoiseDetection"), typing}},
    };
    if (hasInput)
        optional.append(QVariantMap{{QStringLiteral("sourceId"), *m_inputId}});
    constraints.insert(QStringLiteral("optional"), optional);
    return constraints;
}

void AudioDeviceSettings::save()
{
    // A cleared choice removes the key, so the next `load()` reads it back as no value.
    if (m_inputId)
        m_prefs.setText(kInput, *m_inputId);
    else
        m_prefs.remove(kInput);
    if (m_outputId)
        m_prefs.setText(kOutput, *m_outputId);
    else
        m_prefs.remove(kOutput);
    m_prefs.setBoolean(kSpeaker, m_speakerphone);
}
