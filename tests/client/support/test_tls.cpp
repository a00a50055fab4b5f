/*
 * Generates a throw-away certificate authority and a server certificate it signs by running the
 * openssl command line three times in the temporary folder: a self-signed CA, then a server key
 * and signing request, then the signed certificate using the extensions file written first.
 * m_valid holds only if all three runs succeed, since && stops at the first failure, and run
 * stores that failure's standard error in m_error.
 */
#include "test_tls.h"

#include <QFile>
#include <QProcess>

TestTls::TestTls()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return;
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ext.close();

    const QString ecKey = QStringLiteral("ec");
    const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
    m_valid = run({"req", "-x509", "-newkey", ecKey, "-pkeyopt", curve, "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                   "-days", "2", "-subj", "/CN=Quavel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
        && run({"req", "-newkey", ecKey, "-pkeyopt", curve, "-nodes", "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=localhost"})
        && run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                "server.pem", "-days", "2", "-extfile", "server.ext"});
}

bool TestTls::run(const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.start(QStringLiteral("openssl"), args);
    // A run that is still going after 30 seconds, or exits non-zero, counts as a failure.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        m_error = QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    return true;
}
