#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QCoroQmlTask>

class QuavelApp;

// The start-up gate: loads every settings service's preferences, restores the stored
// session, proves it with one request, and decides what the first route shows.
//
//   Loading -> Home   (stored session accepted)
//   Loading -> Login  (no session, or the service rejected the stored token)
//   Loading -> Error  (service unreachable or another failure)
//   Error   -> Loading (retry)
class StartupGate : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QString username READ username NOTIFY stateChanged)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY stateChanged)

public:
    enum class State { Loading, Home, Login, Error };
    Q_ENUM(State)

    explicit StartupGate(QObject *parent = nullptr);
    StartupGate(QuavelApp *app, QObject *parent = nullptr);

    State state() const { return m_state; }
    QString errorText() const { return m_errorText; }
    QString username() const { return m_username; }
    bool isAdmin() const { return m_isAdmin; }

    // Runs the start-up sequence; also the retry action of the connection-error view.
    // The state goes back to Loading at once.
    QCoro::Task<void> run();
    Q_INVOKABLE QCoro::QmlTask retry();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void stateChanged();

private:
    QCoro::Task<void> _init();
    void settle(State state, const QString &errorText = {});

    QuavelApp *m_app;
    State m_state = State::Loading;
    QString m_errorText;
    QString m_username;
    bool m_isAdmin = false;
    quint64 m_generation = 0;
};
