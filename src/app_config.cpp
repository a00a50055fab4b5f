/*
 * Resolves the client's connection settings once per process and keeps them in one shared static
 * instance. fromEnvironment takes each value from an environment variable first, then from an INI
 * file named by QUAVEL_CONFIG, then from a build default. current and setCurrent read and replace
 * the shared instance, which is built lazily the first time either is called. restBase and
 * socketBase derive URLs from host and port. installTrust adds the CA bundle to the default TLS
 * configuration, so it belongs before the first request or socket is made.
 */
#include "app_config.h"

#include "quavel_config.h"

#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QFileInfo>

namespace {
AppConfig &storage()
{
    // Built on the first call to either current or setCurrent, so setCurrent still parses the
    // environment once before overwriting the result.
    static AppConfig config = AppConfig::fromEnvironment();
    return config;
}
} // namespace

AppConfig AppConfig::fromEnvironment()
{
    std::unique_ptr<QSettings> file;
    const QString filePath = qEnvironmentVariable("QUAVEL_CONFIG");
    if (!filePath.isEmpty() && QFileInfo::exists(filePath))
        file = std::make_unique<QSettings>(filePath, QSettings::IniFormat);

    // Only whether the variable is set is checked, so a variable set to an empty value still wins
    // over the file. A file key is consulted only when the file existed.
    auto pick = [&](const char *env, const char *key, const QString &fallback) {
        if (qEnvironmentVariableIsSet(env))
            return qEnvironmentVariable(env);
        if (file && file->contains(QLatin1String(key)))
            return file->value(QLatin1String(key)).toString();
        return fallback;
    };

    AppConfig c;
    c.serviceHost = pick("QUAVEL_SERVICE_HOST", "service_host", QString::fromUtf8(QuavelBuild::serviceHost));
    bool ok = false;
    const int port = pick("QUAVEL_SERVICE_PORT", "service_port", QStringLiteral("8000")).toInt(&ok);
    // A port that is not a number, or is out of range such as "0" or "70000", silently becomes
    // 8000 instead of failing.
    c.servicePort = ok && port > 0 && port < 65536 ? port : 8000;
    c.caBundle = pick("QUAVEL_CA_BUNDLE", "ca_bundle", {});
    c.turnUser = pick("QUAVEL_TURN_USER", "turn_user", QString::fromUtf8(QuavelBuild::turnUser));
    c.turnCredential = pick("QUAVEL_TURN_CREDENTIAL", "turn_credential", QString::fromUtf8(QuavelBuild::turnCredential));
    c.prefsPath = pick("QUAVEL_PREFS", "prefs", {});
    return c;
}

QUrl AppConfig::restBase() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(serviceHost);
    url.setPort(servicePort);
    return url;
}

QUrl AppConfig::socketBase() const
{
    QUrl url = restBase();
    url.setScheme(QStringLiteral("wss"));
    return url;
}

bool AppConfig::installTrust(QString *error) const
{
    if (caBundle.isEmpty())
        return true;
    // An unreadable file, or one holding no PEM certificate, yields an empty list and fails here.
    const auto certificates = QSslCertificate::fromPath(caBundle, QSsl::Pem);
    if (certificates.isEmpty()) {
        if (error)
            *error = QStringLiteral("No certificate could be read from the CA bundle %1").arg(caBundle);
        return false;
    }
    // The process default is copied, extended and stored back, so authorities already trusted stay
    // trusted alongside the bundle.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}

AppConfig &AppConfig::current()
{
    return storage();
}

void AppConfig::setCurrent(const AppConfig &config)
{
    storage() = config;
}
