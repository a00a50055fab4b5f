#pragma once
#include <QByteArray>
#include <QString>

// Secrets handling for the service: passwords are kept only as salted PBKDF2 digests
// and bearer tokens only as SHA-256 digests, so a leaked database reveals neither.
namespace crypto {

QByteArray randomBytes(int count);
// URL-safe random text, used for bearer tokens.
QString randomToken(int bytes = 32);
// Human-typable random text (no look-alike characters) for generated passwords and invite codes.
QString randomReadable(int length);

// Self-describing digest "pbkdf2-sha256$<iterations>$<salt b64>$<hash b64>", so the
// iteration count can be raised later without invalidating stored passwords.
QString hashPassword(const QString &password, int iterations);
bool verifyPassword(const QString &password, const QString &stored);

QString tokenDigest(const QString &token);

}  // namespace crypto
