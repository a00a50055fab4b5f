#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

class Preferences;
class QQmlEngine;
class QJSEngine;

// The user's appearance choices (accent colour, optional background picture with blur
// and dim), persisted in the preferences store, and the fixed colours of the dark theme.
class QuavelTheme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QColor accent READ accent WRITE setAccent NOTIFY changed)
    // The accent as drawn: follows `accent` over 200 ms when it changes.
    Q_PROPERTY(QColor shownAccent READ shownAccent NOTIFY shownAccentChanged)
    Q_PROPERTY(QString backgroundImage READ backgroundImage WRITE setBackgroundImage NOTIFY changed)
    Q_PROPERTY(bool backgroundBlur READ backgroundBlur WRITE setBackgroundBlur NOTIFY changed)
    Q_PROPERTY(double backgroundBlurAmount READ backgroundBlurAmount WRITE setBackgroundBlurAmount NOTIFY changed)
    Q_PROPERTY(double backgroundDim READ backgroundDim WRITE setBackgroundDim NOTIFY changed)
    Q_PROPERTY(QColor page READ page CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor dim READ dim CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily NOTIFY fontFamilyChanged)
    Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)

public:
    static constexpr QRgb defaultAccent = 0xFFECECEC;
    static constexpr double defaultBlurAmount = 18.0;
    static constexpr double defaultDim = 0.35;

    explicit QuavelTheme(Preferences &prefs, QObject *parent = nullptr);
    static QuavelTheme *create(QQmlEngine *, QJSEngine *);

    QColor accent() const { return m_accent; }
    QColor shownAccent() const { return m_shownAccent; }
    QString backgroundImage() const { return m_backgroundImage; }
    bool backgroundBlur() const { return m_backgroundBlur; }
    double backgroundBlurAmount() const { return m_backgroundBlurAmount; }
    double backgroundDim() const { return m_backgroundDim; }
    static QColor page() { return QColor::fromRgba(0xFF0A0A0B); }
    static QColor surface() { return QColor::fromRgba(0xFF17171A); }
    static QColor error() { return QColor::fromRgba(0xFFCF6679); }
    static QColor dim() { return QColor::fromRgba(0xB3FFFFFF); }
    QString fontFamily() const { return m_fontFamily; }
    QString iconFamily() const { return m_iconFamily; }

    void setFontFamilies(const QString &text, const QString &icons);

    // Whether a picture file is there now (the background checks at each drawing).
    Q_INVOKABLE static bool fileExists(const QString &path);
    Q_INVOKABLE static QUrl fileUrl(const QString &path);

    // Reads every theme key (an absent key keeps its default), then notifies.
    Q_INVOKABLE void load();
    void setAccent(const QColor &accent);
    void setBackgroundImage(const QString &path);
    void setBackgroundBlur(bool blur);
    void setBackgroundBlurAmount(double amount);
    void setBackgroundDim(double dim);
    Q_INVOKABLE void resetToDefaultBW();

signals:
    void changed();
    void fontFamilyChanged();
    void shownAccentChanged();

private:
    void persist();
    // Moves the drawn accent to `m_accent`: at once when loading, animated otherwise.
    void showAccent(bool animate);

    Preferences &m_prefs;
    QColor m_accent = QColor::fromRgba(defaultAccent);
    QColor m_shownAccent = QColor::fromRgba(defaultAccent);
    QVariantAnimation m_accentAnimation;
    QString m_backgroundImage;
    bool m_backgroundBlur = true;
    double m_backgroundBlurAmount = defaultBlurAmount;
    double m_backgroundDim = defaultDim;
    QString m_fontFamily;
    QString m_iconFamily;
};
