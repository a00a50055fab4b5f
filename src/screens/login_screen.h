#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>

class ApiService;

// The logic behind the sign-in and registration screens: the registration probe, the
// login and register actions, and what they store. The screens lay it out and leave for
// the home screen when `signedIn` fires.
class LoginModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool registrationOpen READ registrationOpen NOTIFY changed)

public:
    explicit LoginModel(QObject *parent = nullptr);
    LoginModel(ApiService *api, QObject *parent = nullptr);

    bool busy() const { return m_busy; }
    QString errorText() const { return m_errorText; }
    bool registrationOpen() const { return m_registrationOpen; }

    // Asks the service whether it accepts new accounts; failures leave the flag false.
    Q_INVOKABLE void probeRegistration();
    QCoro::Task<void> _probeRegistration();
    // Signs in (user name trimmed, password as typed).
    Q_INVOKABLE void login(const QString &username, const QString &password);
    QCoro::Task<void> _login(QString username, QString password);
    // Creates the account, then signs in with it.
    Q_INVOKABLE void registerAccount(const QString &username, const QString &password);
    QCoro::Task<void> _register(QString username, QString password);

signals:
    void changed();
    void signedIn(const QString &username, bool isAdmin);

private:
    // Login, session store and profile sync, shared by both actions; throws on failure.
    static QCoro::Task<std::pair<QString, bool>> _signIn(ApiService *api, QString username, QString password);
    void setBusy(bool busy, const QString &error = {});
    // Ends an action: busy off, the error shown, or the signed-in account announced.
    void finish(const std::optional<QString> &failure, const std::pair<QString, bool> &account);

    QPointer<ApiService> m_api;
    bool m_busy = false;
    QString m_errorText;
    bool m_registrationOpen = false;
};
