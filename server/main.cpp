// quavel-server: the reference service (REST + room signalling over one TLS port).
#include "config.h"
#include "crypto.h"
#include "rest_api.h"
#include "room_hub.h"
#include "store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHttpServer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    // Only write() is async-signal-safe; the event loop does the real shutdown.
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

void installSignalHandlers(QCoreApplication &app)
{
    if (::pipe(signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
}

int fail(const QString &message)
{
    std::fprintf(stderr, "quavel-server: %s\n", qPrintable(message));
    return 1;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quavel-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION_TEXT));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral(
        "Quavel reference service: REST API and room signalling (WSS) on one TLS port.\n\n"
        "Commands:\n"
        "  (none)             serve\n"
        "  create-admin NAME  create an administrator; its random password is printed once,\n"
        "                     alone on the last line"));
    cli.addHelpOption();
    cli.addVersionOption();
    const QCommandLineOption configOpt("config", "INI configuration file.", "FILE");
    const QCommandLineOption listenOpt("listen", "Address to listen on (default 127.0.0.1).", "ADDR");
    const QCommandLineOption portOpt("port", "TLS port for REST and WebSocket (default 8000; 0 picks a free port).", "N");
    const QCommandLineOption dataOpt("data", "Data folder; the SQLite database lives here (default ./data).", "DIR");
    const QCommandLineOption dbOpt("db", "Database URL: sqlite:///path/file.sqlite or postgresql://user:pass@host:5432/db.", "URL");
    const QCommandLineOption certOpt("cert", "TLS certificate chain (PEM).", "FILE");
    const QCommandLineOption keyOpt("key", "TLS private key (PEM).", "FILE");
    cli.addOptions({configOpt, listenOpt, portOpt, dataOpt, dbOpt, certOpt, keyOpt});
    cli.addPositionalArgument("command", "Optional: create-admin NAME", "[create-admin NAME]");
    cli.process(app);

    ServerConfig config;
    if (cli.isSet(configOpt))
        if (const QString e = config.loadFile(cli.value(configOpt)); !e.isEmpty())
            return fail(e);
    if (cli.isSet(listenOpt))
        config.listen = cli.value(listenOpt);
    if (cli.isSet(portOpt)) {
        bool ok = false;
        config.port = cli.value(portOpt).toInt(&ok);
        if (!ok || config.port < 0 || config.port > 65535)
            return fail(QStringLiteral("invalid --port"));
    }
    if (cli.isSet(dataOpt))
        config.dataDir = cli.value(dataOpt);
    if (cli.isSet(dbOpt))
        config.dbUrl = cli.value(dbOpt);
    if (cli.isSet(certOpt))
        config.certFile = cli.value(certOpt);
    if (cli.isSet(keyOpt))
        config.keyFile = cli.value(keyOpt);

    const QStringList args = cli.positionalArguments();
    if (!args.isEmpty() && !(args.size() == 2 && args[0] == QLatin1String("create-admin")))
        return fail(QStringLiteral("unknown command; see --help"));

    Store store;
    if (QString e; !store.open(config, &e))
        return fail(QStringLiteral("database: ") + e);

    if (!args.isEmpty()) {
        const QString name = args[1].trimmed();
        if (const QString e = validateUsername(name); !e.isEmpty())
            return fail(e);
        const QString password = crypto::randomReadable(16);
        if (!store.createAccount(name, crypto::hashPassword(password, config.pbkdf2Iterations), true))
            return fail(QStringLiteral("user %1 already exists").arg(name));
        std::printf("Created administrator %s. Its password is shown only this once:\n%s\n",
                    qPrintable(name), qPrintable(password));
        return 0;
    }

    if (config.certFile.isEmpty() || config.keyFile.isEmpty())
        return fail(QStringLiteral("--cert and --key are required: the service speaks TLS only"));
    QFile certFile(config.certFile), keyFile(config.keyFile);
    if (!certFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read certificate %1").arg(config.certFile));
    if (!keyFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read key %1").arg(config.keyFile));
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (chain.isEmpty() || key.isNull())
        return fail(QStringLiteral("certificate or key could not be parsed"));

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients authenticate with tokens, not certificates

    QHttpServer server;
    RoomHub hub(store, config);
    RestApi api(server, store, hub, config);
    server.sslSetup(tls);
    const QHostAddress address(config.listen);
    if (address.isNull())
        return fail(QStringLiteral("invalid --listen address %1").arg(config.listen));
    const quint16 port = server.listen(address, quint16(config.port));
    if (port == 0)
        return fail(QStringLiteral("cannot listen on %1:%2").arg(config.listen).arg(config.port));

    installSignalHandlers(app);
    // Tests and scripts read this line to learn the port when --port 0 was given.
    std::printf("quavel-server listening on https://%s:%u (database: %s)\n", qPrintable(address.toString()), port,
                qPrintable(store.driverName()));
    std::fflush(stdout);
    const int rc = app.exec();
    // Password work still running waits for the main thread; let it finish before teardown.
    while (!QThreadPool::globalInstance()->waitForDone(10))
        QCoreApplication::processEvents();
    hub.flushUsage();
    return rc;
}
