/*
 * Holds the user's accent colour and background picture settings, reading them from the
 * Preferences store in load() and writing every key back through persist() after each setter. The
 * accent has two values: m_accent is the chosen colour, and m_shownAccent is the one drawn.
 * showAccent moves the drawn value to the chosen one either at once or through a 200 ms
 * QVariantAnimation, whose valueChanged updates it step by step. create hands QML the instance the
 * application already owns, marked as C++-owned.
 */
#include "app_theme.h"

#include "preferences.h"
#include "quavel_app.h"

#include <QFileInfo>
#include <QJSEngine>
#include <algorithm>

namespace {
// Keys in the preferences store; load() reads each of them and persist() writes all of them.
const QString kAccent = QStringLiteral("theme_accent");
const QString kBgPath = QStringLiteral("theme_bg_path");
const QString kBgBlur = QStringLiteral("theme_bg_blur");
const QString kBgBlurAmount = QStringLiteral("theme_bg_blur_amount");
const QString kBgDim = QStringLiteral("theme_bg_dim");
} // namespace

QuavelTheme::QuavelTheme(Preferences &prefs, QObject *parent) : QObject(parent), m_prefs(prefs)
{
    // Theme changes animate over 200 ms.
    m_accentAnimation.setDuration(200);
    // Each animation step copies the interpolated colour into m_shownAccent, so the drawn accent
    // moves gradually while accent already holds the final colour.
    connect(&m_accentAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_shownAccent = value.value<QColor>();
        emit shownAccentChanged();
    });
}

void QuavelTheme::showAccent(bool animate)
{
    // Stopping first means a change that arrives mid-animation starts from the colour drawn at
    // that moment. Without animation the drawn accent jumps and notifies once.
    m_accentAnimation.stop();
    if (!animate) {
        m_shownAccent = m_accent;
        emit shownAccentChanged();
        return;
    }
    m_accentAnimation.setStartValue(m_shownAccent);
    m_accentAnimation.setEndValue(m_accent);
    m_accentAnimation.start();
}

QuavelTheme *QuavelTheme::create(QQmlEngine *, QJSEngine *)
{
    QuavelTheme *theme = QuavelApp::instance()->theme();
    // A QML singleton factory's result would otherwise pass to the QML engine's ownership, so the
    // engine could delete an object the application still uses.
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

void QuavelTheme::setFontFamilies(const QString &text, const QString &icons)
{
    // The icon family is exposed as a CONSTANT property, so it is stored without a signal; the
    // text family notifies only when it differs.
    m_iconFamily = icons;
    if (m_fontFamily != text) {
        m_fontFamily = text;
        emit fontFamilyChanged();
    }
}

bool QuavelTheme::fileExists(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

QUrl QuavelTheme::fileUrl(const QString &path)
{
    return QUrl::fromLocalFile(path);
}

void QuavelTheme::load()
{
    // The accent is stored as the integer form of its ARGB value. For example, the default
    // 0xFFECECEC is written by persist() as 4293717228 and reads back as the same colour. An
    // absent key keeps the current accent.
    if (const auto argb = m_prefs.integer(kAccent))
        m_accent = QColor::fromRgba(static_cast<QRgb>(static_cast<quint32>(*argb)));
    m_backgroundImage = m_prefs.text(kBgPath).value_or(QString());
    m_backgroundBlur = m_prefs.boolean(kBgBlur).value_or(true);
    // Stored values are taken as they are; only the setters clamp.
    m_backgroundBlurAmount = m_prefs.real(kBgBlurAmount).value_or(defaultBlurAmount);
    m_backgroundDim = m_prefs.real(kBgDim).value_or(defaultDim);
    // Jumps without animating, so start-up does not fade from the default accent to the stored
    // one.
    showAccent(false);
    emit changed();
}

void QuavelTheme::setAccent(const QColor &accent)
{
    m_accent = accent;
    showAccent(true);
    emit changed();
    persist();
}

void QuavelTheme::setBackgroundImage(const QString &path)
{
    m_backgroundImage = path;
    emit changed();
    persist();
}

void QuavelTheme::setBackgroundBlur(bool blur)
{
    m_backgroundBlur = blur;
    emit changed();
    persist();
}

void QuavelTheme::setBackgroundBlurAmount(double amount)
{
    // For example, a request for 55 is stored and persisted as 40.
    m_backgroundBlurAmount = std::clamp(amount, 0.0, 40.0);
    emit changed();
    persist();
}

void QuavelTheme::setBackgroundDim(double dim)
{
    // For example, a request for 1.0 becomes 0.85.
    m_backgroundDim = std::clamp(dim, 0.0, 0.85);
    emit changed();
    persist();
}

void QuavelTheme::resetToDefaultBW()
{
    // Restores every default, animating the accent, and persists them; the empty path makes
    // persist() remove the picture key.
    m_accent = QColor::fromRgba(defaultAccent);
    showAccent(true);
    m_backgroundImage.clear();
    m_backgroundBlur = true;
    m_backgroundBlurAmount = defaultBlurAmount;
    m_backgroundDim = defaultDim;
    emit changed();
    persist();
}

void QuavelTheme::persist()
{
    // All five keys are rewritten on every change. An empty picture path removes its key, so
    // load() reads it back as an empty string.
    m_prefs.setInteger(kAccent, static_cast<qint64>(m_accent.rgba()));
    if (m_backgroundImage.isEmpty())
        m_prefs.remove(kBgPath);
    else
        m_prefs.setText(kBgPath, m_backgroundImage);
    m_prefs.setBoolean(kBgBlur, m_backgroundBlur);
    m_prefs.setReal(kBgBlurAmount, m_backgroundBlurAmount);
    m_prefs.setReal(kBgDim, m_backgroundDim);
    m_prefs.sync();
}
