#pragma once

#include "premium_style.h"
#include "voice_room_service.h"

#include <QAbstractListModel>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QQuickImageProvider>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>

#include <optional>

// Colours that carry meaning on the room screen.
namespace RoomColors {
inline constexpr QRgb red = 0xFFFF5252;
inline constexpr QRgb orange = 0xFFFFAB40;
inline constexpr QRgb green = 0xFF69F0AE;
inline constexpr QRgb amber = 0xFFFFD740;
inline constexpr QRgb panel = 0xFF17171A;
inline constexpr QRgb ink = 0xFF0A0A0B;
inline constexpr QRgb blueGrey = 0xFF90A4AE;
} // namespace RoomColors

// The room screen's rules that need no view, as plain functions the tests read as tables.
namespace RoomRules {
struct StatusLook {
    QString icon; // a name of the Icon widget
    QString text;
    QColor color;
};
StatusLook statusFor(RoomConnectionState state);
// Green below 120 ms, amber up to 299 ms, red from 300 ms.
QColor latencyColor(int ms);
// Red at a minute or less, orange up to ten minutes, dim white above.
QColor remainingColor(qint64 seconds);
// The volume chip under a member's avatar: none when the member is muted for the user
// (the badge says it) or when the percent is unknown or exactly 100.
std::optional<QColor> percentChipColor(bool mutedForMe, std::optional<int> percent);
// How long the screen stays after the service ended the visit: the grace clamped to
// 0…15 s, 0 when unknown.
int endDelayMs(std::optional<int> graceSeconds);
// Within 120 px of the end of the chat, or no list to ask.
bool isAtBottom(bool attached, double maxExtent, double offset);

// How one chat bubble is painted.
struct BubbleLook {
    QColor fill;
    QColor text;
    QColor author; // the author line of other members' bubbles
    QString pattern;
    QColor patternColor;
    bool operator==(const BubbleLook &) const = default;
};
BubbleLook bubbleLookFor(const BubbleStyle &style, bool own, const QColor &accent);
// The quoted text of a reply; the answered message may have been deleted since.
QString quotedText(const std::optional<QString> &content);

// The call-ended dialog for a reason.
struct EndDialog {
    QString icon;
    QColor iconColor;
    QString title;
    QString body;
    bool offersPremium = false;
};
EndDialog endDialogFor(RoomEndReason reason, std::optional<int> secondsUntilReset, const QColor &accent);

// A history element of the service as a chat message; none when it has an unexpected shape.
std::optional<ChatMessage> messageFromJson(const QJsonValue &value);
} // namespace RoomRules

// Decoded avatars for QML, through the "avatars" image provider.
class AvatarImageProvider : public QQuickImageProvider
{
public:
    AvatarImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
    static constexpr const char *name = "avatars";
};

// The members of the room as the grid shows them: the user first, then the others in order.
class RoomMemberModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // Whether any member wears a decoration: the grid then leaves room for it.
    Q_PROPERTY(bool anyDecorated READ anyDecorated NOTIFY countChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        IsSelfRole,
        MutedForMeRole,
        PercentRole,     // int, or undefined when not shown
        ChipColorRole,   // colour of the percent chip, or undefined when there is none
        HintRole,
        AvatarSourceRole,
        AnimatedAvatarRole,
        DecorationRole,
        DecorationColorRole,
        LevelRole,
        InitialRole,
    };
    struct Row {
        QString name;
        bool isSelf = false;
        bool mutedForMe = false;
        std::optional<int> percent;
        std::optional<QColor> chipColor;
        QString hint;
        QString avatarSource;
        bool animatedAvatar = false;
        QString decoration;
        QColor decorationColor;
        double level = 0;
        bool operator==(const Row &) const = default;
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE QVariantMap get(int row) const;

    void setRows(const QList<Row> &rows);
    const QList<Row> &rows() const { return m_rows; }
    bool anyDecorated() const;

signals:
    void countChanged();

private:
    QList<Row> m_rows;
    bool m_anyDecorated = false;
};

// The chat as the list shows it, oldest first; rows are inserted, removed and updated in
// place so that the view keeps its position and its rows.
class RoomMessageModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1, // integer, or null
        AuthorRole,
        ContentRole,
        OwnRole,
        RtlRole,
        FillRole,
        TextColorRole,
        AuthorColorRole,
        PatternRole,
        PatternColorRole,
        HasQuoteRole,
        QuoteAuthorRole,
        QuoteTextRole,
        QuoteRtlRole,
        CanDeleteRole,
    };
    struct Row {
        ChatMessage message;
        bool own = false;
        RoomRules::BubbleLook look;
        bool canDelete = false;
        bool operator==(const Row &) const = default;
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    // A row's message with what the actions need ("messageId", "author", "content", "own",
    // "rtl", "canDelete"); empty for a row that does not exist.
    Q_INVOKABLE QVariantMap get(int row) const;

    void setRows(const QList<Row> &rows);
    const QList<Row> &rows() const { return m_rows; }

signals:
    void countChanged();

private:
    QList<Row> m_rows;
};

// The logic of the room screen: owns the visit's VoiceRoomService from open to close,
// mirrors it for the view, turns its one-shot reports into messages, sounds and the
// call-ended dialog, loads the chat history and hands the call to the call hub.
class RoomScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    // Inputs, fixed before open().
    Q_PROPERTY(int groupId MEMBER m_groupId NOTIFY inputsChanged)
    Q_PROPERTY(QString groupName MEMBER m_groupName NOTIFY inputsChanged)
    Q_PROPERTY(QString username MEMBER m_username NOTIFY inputsChanged)
    // The session token; the signed-in session's when left empty.
    Q_PROPERTY(QString token MEMBER m_token NOTIFY inputsChanged)
    // The accent as drawn, for the bubbles that have no colour of their own.
    Q_PROPERTY(QColor accent READ accent WRITE setAccent NOTIFY accentChanged)

    Q_PROPERTY(RoomMemberModel *members READ members CONSTANT)
    Q_PROPERTY(RoomMessageModel *messages READ messages CONSTANT)
    Q_PROPERTY(QObject *room READ roomObject NOTIFY openChanged)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY openChanged)

    // Status bar.
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString latencyText READ latencyText NOTIFY changed)
    Q_PROPERTY(QColor latencyColor READ latencyColor NOTIFY changed)
    Q_PROPERTY(QString remainingText READ remainingText NOTIFY changed)
    Q_PROPERTY(QColor remainingColor READ remainingColor NOTIFY changed)
    Q_PROPERTY(int memberCount READ memberCount NOTIFY changed)
    Q_PROPERTY(int bitrateKbps READ bitrateKbps NOTIFY changed)

    // Top bar.
    Q_PROPERTY(bool iAmSharing READ iAmSharing NOTIFY changed)
    Q_PROPERTY(bool canScreenShare READ canScreenShare NOTIFY changed)
    Q_PROPERTY(bool showBansDot READ showBansDot NOTIFY changed)

    // Banners.
    Q_PROPERTY(bool relayFailed READ relayFailed NOTIFY changed)
    Q_PROPERTY(bool showRemoteScreen READ showRemoteScreen NOTIFY changed)
    Q_PROPERTY(bool roomMutedMe READ roomMutedMe NOTIFY changed)
    Q_PROPERTY(bool quotaBanner READ quotaBanner NOTIFY changed)
    Q_PROPERTY(bool quotaCritical READ quotaCritical NOTIFY changed)
    Q_PROPERTY(QString quotaText READ quotaText NOTIFY changed)
    Q_PROPERTY(bool noticeShown READ noticeShown NOTIFY noticeChanged)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY noticeChanged)
    Q_PROPERTY(bool noticeIsDowngrade READ noticeIsDowngrade NOTIFY noticeChanged)

    // Controls.
    Q_PROPERTY(bool isMuted READ isMuted NOTIFY changed)
    Q_PROPERTY(bool isDeafened READ isDeafened NOTIFY changed)

    // Chat.
    Q_PROPERTY(bool historyLoading READ historyLoading NOTIFY historyLoadingChanged)
    Q_PROPERTY(bool showJumpToLatest READ showJumpToLatest NOTIFY showJumpToLatestChanged)
    Q_PROPERTY(bool isAtBottom READ isAtBottom NOTIFY showJumpToLatestChanged)
    Q_PROPERTY(bool hasReplyTarget READ hasReplyTarget NOTIFY replyTargetChanged)
    Q_PROPERTY(QString replyAuthor READ replyAuthor NOTIFY replyTargetChanged)
    Q_PROPERTY(QString replyText READ replyText NOTIFY replyTargetChanged)
    Q_PROPERTY(bool replyRtl READ replyRtl NOTIFY replyTargetChanged)

public:
    // How long a quality notice stays (tests shorten it).
    int noticeDurationMs = 5000;

    explicit RoomScreenModel(QObject *parent = nullptr);
    ~RoomScreenModel() override;

    // Creates and connects the room, starts the history load and registers with the call hub.
    Q_INVOKABLE void open();
    // Unregisters, stops listening and disposes the room (which leaves it). Idempotent.
    Q_INVOKABLE void close();

    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleDeafen();
    // Mutes or unmutes a member for this user only.
    Q_INVOKABLE void togglePeerMute(const QString &name);

    // `_sendChat`: false (and nothing sent) for a text that is only white space; the view
    // then keeps its input as it is.
    Q_INVOKABLE bool sendChat(const QString &text);
    // The message the next one answers: a map from RoomMessageModel::get.
    Q_INVOKABLE void setReplyTarget(const QVariantMap &message);
    Q_INVOKABLE void clearReplyTarget();
    // The user confirmed deleting a message (its id, or null).
    Q_INVOKABLE void deleteConfirmed(const QVariant &messageId);

    // The scroller's report: whether a list is attached, its maximum extent and offset.
    Q_INVOKABLE void onScroll(bool attached, double maxExtent, double offset);
    // `_isAtBottom` as of the last report (true before the first).
    bool isAtBottom() const { return m_atBottom; }

    // `_resolveAvatarImage`: the decoded image of an avatar text (a data URL), cached for
    // the whole process; none for no text, a text without a comma or one that does not decode.
    static std::optional<QImage> _resolveAvatarImage(const std::optional<QString> &text);
    // The image provider address of a resolvable avatar text, else empty.
    static QString avatarSource(const std::optional<QString> &text);
    // Decodes done so far (tests check that the cache is used).
    static int avatarDecodeCount();
    // The delay of a pending end of call (tests); -1 when none is pending.
    int pendingEndDelayMs() const;

    VoiceRoomService *room() const { return m_room; }
    QObject *roomObject() const { return m_room; }
    bool isOpen() const { return m_open; }
    RoomMemberModel *members() { return &m_members; }
    RoomMessageModel *messages() { return &m_messages; }
    QColor accent() const { return m_accent; }
    void setAccent(const QColor &accent);

    QString statusIcon() const;
    QString statusText() const;
    QColor statusColor() const;
    QString latencyText() const;
    QColor latencyColor() const;
    QString remainingText() const;
    QColor remainingColor() const;
    int memberCount() const;
    int bitrateKbps() const;
    bool iAmSharing() const;
    bool canScreenShare() const;
    bool showBansDot() const;
    bool relayFailed() const;
    bool showRemoteScreen() const;
    bool roomMutedMe() const;
    bool quotaBanner() const;
    bool quotaCritical() const;
    QString quotaText() const;
    bool noticeShown() const { return m_shownNotice.has_value(); }
    QString noticeText() const { return m_shownNotice ? m_shownNotice->text : QString(); }
    bool noticeIsDowngrade() const { return m_shownNotice && m_shownNotice->isDowngrade; }
    bool isMuted() const;
    bool isDeafened() const;
    bool historyLoading() const { return m_historyLoading; }
    bool showJumpToLatest() const { return m_showJumpToLatest; }
    bool hasReplyTarget() const { return m_replyTarget.has_value(); }
    QString replyAuthor() const { return m_replyTarget ? m_replyTarget->username : QString(); }
    QString replyText() const { return m_replyTarget ? m_replyTarget->content : QString(); }
    bool replyRtl() const;
    std::optional<ChatMessage> replyTarget() const { return m_replyTarget; }

    QCoro::Task<void> _loadHistory();

signals:
    void inputsChanged();
    void accentChanged();
    void openChanged();
    void changed();
    void noticeChanged();
    void historyLoadingChanged();
    void showJumpToLatestChanged();
    void replyTargetChanged();
    // The chat should go to its end after the coming frames.
    void scrollToBottomRequested(bool animated);
    // A transient message bar, shown once.
    void transientMessage(const QString &text, int durationMs);
    // The visit is over: the view closes whatever is open over the room and the room
    // itself, then shows the dialog (see RoomRules::endDialogFor for its fields).
    void callEnded(const QVariantMap &dialog);
    // The tray asked to leave: the view closes the room screen.
    void leaveRequested();

private:
    void _onRoomChanged();
    void rebuildMembers();
    void rebuildMessages();

    int m_groupId = 0;
    QString m_groupName;
    QString m_username;
    QString m_token;
    QColor m_accent = QColor::fromRgba(0xFFECECEC);

    QPointer<VoiceRoomService> m_room;
    bool m_open = false;
    bool m_closed = false;
    RoomMemberModel m_members;
    RoomMessageModel m_messages;

    bool m_historyLoading = true;
    std::optional<ChatMessage> m_replyTarget;
    std::optional<RoomNotice> m_shownNotice;
    quint64 m_noticeSerial = 0; // which notice is shown: a new one is a new object
    bool m_endHandled = false;
    // The reason as it was when the delay started: a later report does not change the dialog.
    RoomEndReason m_endReason = RoomEndReason::kicked;
    QTimer m_endTimer;
    bool m_atBottom = true;
    bool m_showJumpToLatest = false;
    int m_lastMessageCount = 0;
};
