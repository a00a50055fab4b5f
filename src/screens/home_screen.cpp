#include "home_screen.h"

#include "api_service.h"
#include "errors.h"
#include "quavel_app.h"

#include <QJsonObject>

HomeModel::HomeModel(QObject *parent) : HomeModel(QuavelApp::instance() ? QuavelApp::instance()->api() : nullptr, parent) {}

HomeModel::HomeModel(ApiService *api, QObject *parent) : QObject(parent), m_api(api)
{
    m_refresh.setInterval(refreshIntervalMs);
    connect(&m_refresh, &QTimer::timeout, this, [this] { _silentRefresh(); });
    m_refresh.start();
}

void HomeModel::setUsername(const QString &username)
{
    if (m_username == username)
        return;
    m_username = username;
    emit identityChanged();
}

void HomeModel::setIsAdmin(bool isAdmin)
{
    if (m_isAdmin == isAdmin)
        return;
    m_isAdmin = isAdmin;
    emit identityChanged();
}

void HomeModel::setSearchText(const QString &text)
{
    if (m_searchText == text)
        return;
    m_searchText = text;
    emit groupsChanged();
}

void HomeModel::setGroups(const QJsonArray &groups)
{
    m_groups = groups;
    emit groupsChanged();
}

bool HomeModel::isPublicGroup(const QJsonValue &isPublic)
{
    switch (isPublic.type()) {
    case QJsonValue::Bool:
        return isPublic.toBool();
    case QJsonValue::Double:
        return isPublic.toDouble() != 0;
    case QJsonValue::String: {
        const QString text = isPublic.toString();
        return text == QLatin1String("1") || text.toLower() == QLatin1String("true");
    }
    default:
        return true;
    }
}

bool HomeModel::isPublic(const QVariantMap &group)
{
    return isPublicGroup(QJsonValue::fromVariant(group.value(QStringLiteral("is_public"))));
}

QJsonArray HomeModel::filterGroups(const QJsonArray &groups, const QString &search)
{
    const QString query = search.trimmed().toLower();
    if (query.isEmpty())
        return groups;
    QJsonArray out;
    for (const QJsonValue &g : groups) {
        const QJsonObject group = g.toObject();
        if (group.value(QLatin1String("name")).toString().toLower().contains(query)
            || group.value(QLatin1String("owner_username")).toString().toLower().contains(query))
            out.append(g);
    }
    return out;
}

QVariantList HomeModel::filteredGroups() const
{
    return filterGroups(m_groups, m_searchText).toVariantList();
}

QString HomeModel::emptyText() const
{
    if (!m_searchText.trimmed().isEmpty())
        return QStringLiteral("گروهی با «%1» پیدا نشد").arg(m_searchText);
    return QStringLiteral("هنوز گروه عمومیای نیست. یکی بساز!");
}

QString HomeModel::subtitleFor(const QVariantMap &group)
{
    const qint64 online = group.value(QStringLiteral("online_count")).toLongLong();
    if (online > 0) {
        QString text = QStringLiteral("%1 نفر داخل").arg(online);
        const QStringList preview = group.value(QStringLiteral("online_preview")).toStringList();
        if (!preview.isEmpty())
            text += QStringLiteral(" · ") + preview.join(QStringLiteral("، "));
        return text;
    }
    if (isPublic(group))
        return QStringLiteral("خالی · ساختهی %1").arg(group.value(QStringLiteral("owner_username")).toString());
    return QStringLiteral("فقط با کد دعوت");
}

bool HomeModel::canDelete(const QVariantMap &group) const
{
    return m_isAdmin || group.value(QStringLiteral("owner_username")).toString() == m_username;
}

void HomeModel::load()
{
    _load();
}

QCoro::Task<void> HomeModel::_load()
{
    QPointer<HomeModel> self(this);
    QPointer<ApiService> api = m_api;
    // The quota refresh starts here once the quota service exists.
    m_loading = true;
    m_loadError.clear();
    emit loadingChanged();

    QJsonArray groups;
    std::optional<QString> failure;
    try {
        groups = co_await api->listPublicGroups();
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        // With a list on screen the old list stays and the failure is a passing message;
        // with nothing to show the list area says what went wrong and offers a retry.
        if (m_groups.isEmpty())
            m_loadError = *failure;
        else
            emit loadFailed(*failure);
    } else {
        setGroups(groups);
    }
    m_loading = false;
    emit loadingChanged();
}

QCoro::Task<void> HomeModel::_silentRefresh()
{
    QPointer<HomeModel> self(this);
    try {
        const QJsonArray groups = co_await m_api->listPublicGroups();
        if (!self)
            co_return;
        setGroups(groups);
        if (!m_loadError.isEmpty()) {
            m_loadError.clear();
            emit loadingChanged();
        }
    } catch (...) {
        // A failed background refresh keeps the list as it is.
    }
}

void HomeModel::createGroup(const QString &name, bool isPublic)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    _create(trimmed, isPublic);
}

QCoro::Task<void> HomeModel::_create(QString name, bool isPublic)
{
    QPointer<HomeModel> self(this);
    QString inviteToken;
    std::optional<QString> failure;
    try {
        const QJsonObject reply = co_await m_api->createGroup(name, isPublic);
        inviteToken = reply.value(QLatin1String("invite_token")).toString();
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        emit createFailed(*failure);
        co_return;
    }
    // A public group's code, even when the reply carries one, is not shown.
    emit created(isPublic, isPublic ? QString() : inviteToken);
    co_await _load();
}

void HomeModel::joinByToken(const QString &token)
{
    _join(token.trimmed());
}

QCoro::Task<void> HomeModel::_join(QString token)
{
    QPointer<HomeModel> self(this);
    try {
        const QJsonObject group = co_await m_api->joinByToken(token);
        if (self)
            emit joined(group.value(QLatin1String("id")).toInteger(), group.value(QLatin1String("name")).toString());
    } catch (...) {
        if (self)
            emit joinFailed(errorText(std::current_exception()));
    }
}

void HomeModel::deleteGroup(qint64 id)
{
    _delete(id);
}

QCoro::Task<void> HomeModel::_delete(qint64 id)
{
    QPointer<HomeModel> self(this);
    std::optional<QString> failure;
    try {
        co_await m_api->deleteGroup(id);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        emit deleteFailed(*failure);
        co_return;
    }
    co_await _load();
}
