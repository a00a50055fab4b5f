#pragma once

#include <QString>
#include <QTemporaryDir>

// A throw-away certificate authority and a server certificate for localhost and
// 127.0.0.1 signed by it, made with the openssl command line in a temporary folder.
class TestTls
{
public:
    TestTls();
    bool isValid() const { return m_valid; }
    QString caPath() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    QString certPath() const { return m_dir.filePath(QStringLiteral("server.pem")); }
    QString keyPath() const { return m_dir.filePath(QStringLiteral("server.key")); }
    QString error() const { return m_error; }

private:
    bool run(const QStringList &args);
    QTemporaryDir m_dir;
    bool m_valid = false;
    QString m_error;
};
