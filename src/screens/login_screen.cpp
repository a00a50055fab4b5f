/*
 * Backs the sign-in and registration screens: each public action starts a coroutine and returns at
 * once, and results reach the view through the changed and signedIn signals. Login and
 * registration share the same sequence: setBusy(true), run the service calls, then finish(), which
 * clears busy, sets the error text and emits signedIn only on success. The private sign-in step
 * does the server login, stores the session and syncs the profile. A coroutine touches the model
 * again only if the model still exists after its awaits.
 */
#include "login_screen.h"

#include "api_service.h"
#include "errors.h"
#include "quavel_app.h"

#include <QJsonObject>

LoginModel::LoginModel(QObject *parent) : LoginModel(QuavelApp::instance() ? QuavelApp::instance()->api() : nullptr, parent) {}

LoginModel::LoginModel(ApiService *api, QObject *parent) : QObject(parent), m_api(api) {}

void LoginModel::setBusy(bool busy, const QString &error)
{
    m_busy = busy;
    m_errorText = error;
    emit changed();
}

void LoginModel::probeRegistration()
{
    // The task is not awaited; the result reaches the view only through the registrationOpen
    // property and its changed signal.
    _probeRegistration();
}

QCoro::Task<void> LoginModel::_probeRegistration()
{
    QPointer<LoginModel> self(this);
    try {
        const bool open = co_await m_api->registrationStatus();
        // The model may be destroyed while the request is pending, so the flag is written only
        // while the QPointer still points at it.
        if (self) {
            m_registrationOpen = open;
            emit changed();
        }
    } catch (...) {
        // The closed-registration link stays on offer.
    }
}

QCoro::Task<std::pair<QString, bool>> LoginModel::_signIn(ApiService *api, QString username, QString password)
{
    const QJsonObject reply = co_await api->login(username, password);
    const QString name = reply.value(QLatin1String("username")).toString();
    // Only the boolean true makes an administrator (a 1 does not).
    const bool isAdmin = reply.value(QLatin1String("is_admin")) == QJsonValue(true);
    // Storing the session comes before the profile sync, and an exception from either call goes to
    // the caller, which turns it into the error text.
    api->saveSession(reply.value(QLatin1String("token")).toString(), name, isAdmin);
    co_await api->syncProfile();
    co_return std::pair{name, isAdmin};
}

void LoginModel::login(const QString &username, const QString &password)
{
    // A second tap while an action is running is dropped, so at most one sign-in or registration
    // runs at a time.
    if (m_busy)
        return;
    _login(username, password);
}

QCoro::Task<void> LoginModel::_login(QString username, QString password)
{
    QPointer<LoginModel> self(this);
    // The service pointer is read once, before any await, and that same pointer is used for the
    // whole action.
    ApiService *api = m_api;
    setBusy(true);
    std::optional<QString> failure;
    std::pair<QString, bool> account;
    try {
        account = co_await _signIn(api, username.trimmed(), password);
    } catch (...) {
        failure = ::errorText(std::current_exception());
    }
    // After the awaits the model may already be gone; finish() runs only if it still exists.
    if (self)
        finish(failure, account);
}

void LoginModel::registerAccount(const QString &username, const QString &password)
{
    if (m_busy)
        return;
    _register(username, password);
}

QCoro::Task<void> LoginModel::_register(QString username, QString password)
{
    QPointer<LoginModel> self(this);
    ApiService *api = m_api;
    setBusy(true);
    const QString name = username.trimmed();
    std::optional<QString> failure;
    std::pair<QString, bool> account;
    try {
        co_await api->registerAccount(name, password);
        // The trimmed name that was registered is also the name used to sign in, so the two calls
        // always agree.
        account = co_await _signIn(api, name, password);
    } catch (...) {
        failure = ::errorText(std::current_exception());
    }
    if (self)
        finish(failure, account);
}

void LoginModel::finish(const std::optional<QString> &failure, const std::pair<QString, bool> &account)
{
    // On success value_or gives an empty string, which clears any earlier error text.
    setBusy(false, failure.value_or(QString()));
    if (!failure)
        emit signedIn(account.first, account.second);
}
