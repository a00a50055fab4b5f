/*
 * Registers the font files bundled in the resources with QFontDatabase and returns their family
 * names. A family stays empty when none of its files loads, and each failure only logs a warning.
 */
#include "fonts.h"

#include <QDebug>
#include <QFontDatabase>

BundledFonts BundledFonts::registerAll()
{
    BundledFonts families;
    static const char *const textFaces[] = {"Regular", "Medium", "SemiBold", "Bold", "ExtraBold"};
    // The text family is taken from the first weight that loads, so a missing Regular file still
    // yields the name from a later weight.
    for (const char *face : textFaces) {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Vazirmatn-%1.ttf").arg(QLatin1String(face)));
        if (id < 0)
            qWarning("QUAVEL bundled font Vazirmatn-%s could not be loaded", face);
        else if (families.text.isEmpty())
            families.text = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    const int icons = QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/MaterialIcons.woff2"));
    if (icons < 0)
        qWarning("QUAVEL bundled icon font could not be loaded");
    else
        families.icons = QFontDatabase::applicationFontFamilies(icons).value(0);
    return families;
}
