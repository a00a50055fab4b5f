#pragma once

#include <QString>

// Registers the fonts shipped inside the program: Vazirmatn for Persian and Latin text
// (the system fallback draws Persian with DejaVu, which reads poorly) and the Material
// Icons symbol font.
struct BundledFonts
{
    QString text;  // family for all interface text
    QString icons; // family of the symbol font
    static BundledFonts registerAll();
};
