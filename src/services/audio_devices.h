#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <optional>

class Preferences;
namespace quavel::rtc {
class Engine;
}

// One microphone or audio output as the user sees it.
struct AudioDeviceInfo {
    QString id;
    QString label;
    // Bluetooth headsets switch to a narrow-band profile while the microphone is open.
    bool looksBluetooth() const;
    bool operator==(const AudioDeviceInfo &) const = default;
};

// Microphone and output choice, remembered across runs, and the microphone constraints
// used whenever a microphone is opened.
class AudioDeviceSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool speakerphone READ speakerphone WRITE setSpeakerphone NOTIFY changed)

public:
    explicit AudioDeviceSettings(Preferences &prefs, QObject *parent = nullptr);

    // The engine that lists devices and routes playback; without one the lists stay empty.
    void setEngine(quavel::rtc::Engine *engine);

    QCoro::Task<void> load();
    QCoro::Task<void> refresh();

    QList<AudioDeviceInfo> inputs() const { return m_inputs; }
    QList<AudioDeviceInfo> outputs() const { return m_outputs; }
    std::optional<QString> inputId() const { return m_inputId; }
    std::optional<QString> outputId() const { return m_outputId; }
    bool speakerphone() const { return m_speakerphone; }

    void setInput(const std::optional<QString> &id);
    void setOutput(const std::optional<QString> &id);
    void setSpeakerphone(bool value);
    QCoro::Task<void> applyOutput();

    std::optional<AudioDeviceInfo> selectedInput() const;
    bool bluetoothInputSelected() const;
    bool anyBluetooth() const;

    // The "audio" member of a microphone request for these processing switches.
    QVariantMap audioConstraints(bool autoGain, bool echo, bool highPass, bool noise, bool typing) const;

signals:
    void changed();

private:
    void save();
    Preferences &m_prefs;
    QPointer<quavel::rtc::Engine> m_engine;
    QList<AudioDeviceInfo> m_inputs;
    QList<AudioDeviceInfo> m_outputs;
    std::optional<QString> m_inputId;
    std::optional<QString> m_outputId;
    bool m_speakerphone = true;
};
