#pragma once

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>

class ApiService;

// The logic behind the home screen: the group list, its loads and silent refreshes,
// search, and the create / join / delete actions. The QML screen only lays it out.
class HomeModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY identityChanged)
    Q_PROPERTY(bool isAdmin READ isAdmin WRITE setIsAdmin NOTIFY identityChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY loadingChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY groupsChanged)
    Q_PROPERTY(QVariantList groups READ groups NOTIFY groupsChanged)
    Q_PROPERTY(QVariantList filteredGroups READ filteredGroups NOTIFY groupsChanged)
    Q_PROPERTY(bool searchVisible READ searchVisible NOTIFY groupsChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY groupsChanged)

public:
    explicit HomeModel(QObject *parent = nullptr);
    HomeModel(ApiService *api, QObject *parent = nullptr);

    QString username() const { return m_username; }
    void setUsername(const QString &username);
    bool isAdmin() const { return m_isAdmin; }
    void setIsAdmin(bool isAdmin);
    bool loading() const { return m_loading; }
    QString loadError() const { return m_loadError; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString &text);
    QVariantList groups() const { return m_groups.toVariantList(); }
    QVariantList filteredGroups() const;
    bool searchVisible() const { return !m_groups.isEmpty() || !m_searchText.isEmpty(); }
    QString emptyText() const;

    // Rules of the list, public for the tests.
    static bool isPublicGroup(const QJsonValue &isPublic);
    static QJsonArray filterGroups(const QJsonArray &groups, const QString &search);
    // The subtitle line of a group card and whether it is drawn green.
    Q_INVOKABLE static QString subtitleFor(const QVariantMap &group);
    Q_INVOKABLE static bool isPublic(const QVariantMap &group);
    Q_INVOKABLE bool canDelete(const QVariantMap &group) const;

    // Loads the list with the loading indicator; a failure ends the indicator and is
    // reported (see loadError / loadFailed).
    Q_INVOKABLE void load();
    QCoro::Task<void> _load();
    // Replaces the list quietly; failures are ignored.
    QCoro::Task<void> _silentRefresh();
    Q_INVOKABLE void createGroup(const QString &name, bool isPublic);
    Q_INVOKABLE void joinByToken(const QString &token);
    Q_INVOKABLE void deleteGroup(qint64 id);

    // The period of the silent refresh.
    static constexpr int refreshIntervalMs = 10000;

signals:
    void identityChanged();
    void loadingChanged();
    void groupsChanged();
    // A load failed while a list was already shown (it stays); the text is for a message bar.
    void loadFailed(const QString &text);
    void createFailed(const QString &text);
    void created(bool isPublic, const QString &inviteToken);
    void joinFailed(const QString &text);
    void joined(qint64 id, const QString &name);
    void deleteFailed(const QString &text);

private:
    QCoro::Task<void> _create(QString name, bool isPublic);
    QCoro::Task<void> _join(QString token);
    QCoro::Task<void> _delete(qint64 id);
    void setGroups(const QJsonArray &groups);

    QPointer<ApiService> m_api;
    QString m_username;
    bool m_isAdmin = false;
    bool m_loading = true;
    QString m_loadError;
    QString m_searchText;
    QJsonArray m_groups;
    QTimer m_refresh;
};
