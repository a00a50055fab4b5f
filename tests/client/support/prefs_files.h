#pragma once

#include "preferences.h"

#include <QTemporaryDir>
#include <memory>

// A fresh preferences file per test, all in one temporary folder.
class PrefsFiles
{
public:
    std::unique_ptr<Preferences> next()
    {
        return std::make_unique<Preferences>(m_dir.filePath(QStringLiteral("prefs-%1.ini").arg(++m_count)));
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    int m_count = 0;
};
