#pragma once

#include <QString>
#include <QUrl>

// Where the client finds its service and relay, resolved once at start-up.
//
// Each value comes from, in order of precedence: an environment variable, the optional
// configuration file named by QUAVEL_CONFIG (INI, keys below), then the build setting.
//   QUAVEL_SERVICE_HOST  / service_host    host of the REST API, room socket and relay
//   QUAVEL_SERVICE_PORT  / service_port    port of the REST API and room socket (8000)
//   QUAVEL_CA_BUNDLE     / ca_bundle       PEM file of extra certificate authorities to trust
//   QUAVEL_TURN_USER     / turn_user       TURN user name
//   QUAVEL_TURN_CREDENTIAL / turn_credential  TURN credential (secret: never logged)
//   QUAVEL_PREFS         / prefs           path of the preferences file
class AppConfig
{
public:
    static AppConfig fromEnvironment();

    QString serviceHost;
    int servicePort = 8000;
    QString caBundle;
    QString turnUser;
    QString turnCredential;
    QString prefsPath;

    // "https://{host}:{port}", the base of every REST path.
    QUrl restBase() const;
    // "wss://{host}:{port}", the base of the room sockets.
    QUrl socketBase() const;

    // Adds the configured CA bundle to the process-wide TLS configuration, so every
    // request and socket trusts it. Returns false (and explains in `error`) when the
    // bundle is set but holds no certificate. Verification itself is never relaxed.
    bool installTrust(QString *error = nullptr) const;

    static AppConfig &current();
    static void setCurrent(const AppConfig &config);
};
