// quavel-bot: signs in, joins a group's room on the same controller and engine as the
// client, sends a tone or a WAV file as its microphone, optionally records what it hears,
// and prints the room's state as JSON lines. Used by tests, benchmarks and operators to
// exercise rooms without a screen.
#include "api_service.h"
#include "app_config.h"
#include "audio_devices.h"
#include "debug_log.h"
#include "errors.h"
#include "peer_volume.h"
#include "preferences.h"
#include "rtc/gst/gst_engine.h"
#include "voice_quality.h"
#include "voice_room_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// Writes one compact JSON object per line and flushes immediately, so a reading process sees each
// event as it happens even when stdout is a pipe.
void emitLine(const QJsonObject &line)
{
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// An unlisted enum value falls out of the switch and gives an empty string, which appears in the
// JSON as "".
QString stateName(RoomConnectionState state)
{
    switch (state) {
    case RoomConnectionState::waitingForPeers: return QStringLiteral("waitingForPeers");
    case RoomConnectionState::connecting: return QStringLiteral("connecting");
    case RoomConnectionState::relayed: return QStringLiteral("relayed");
    case RoomConnectionState::reconnecting: return QStringLiteral("reconnecting");
    case RoomConnectionState::failed: return QStringLiteral("failed");
    case RoomConnectionState::disconnected: return QStringLiteral("disconnected");
    }
    return {};
}

QString endReasonName(RoomEndReason reason)
{
    switch (reason) {
    case RoomEndReason::kicked: return QStringLiteral("kicked");
    case RoomEndReason::banned: return QStringLiteral("banned");
    case RoomEndReason::quotaExhausted: return QStringLiteral("quotaExhausted");
    case RoomEndReason::sessionReplaced: return QStringLiteral("sessionReplaced");
    }
    return {};
}

// gst-launch text is parsed, so a path must not be able to end the quoted value.
QString quoted(QString path)
{
    // Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are
    // not doubled again. Example: a"b becomes a\"b, then "a\"b" once wrapped.
    path.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    path.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// Values are checked in main before use. A tone of 0 means no tone, actAfter is in seconds, and an
// empty autoQuality leaves the stored setting unchanged.
struct Options {
    QString user, password, token;
    int group = 0;
    double tone = 0;
    QString play, record;
    int seconds = 10;
    QStringList chat;
    QStringList moderate; // "mod-kick:name"
    int actAfter = 0;
    QString tier;
    std::optional<bool> autoQuality;
};

class Bot : public QObject
{
public:
    Bot(Options options, AppConfig config) : m_options(std::move(options)), m_config(std::move(config)) {}

    // One visit: sign in unless a token was given, build the engine with the microphone and
    // playback overridden, join, report every half second, then leave. Returns 1 when a start step
    // fails, 2 when the service ended the visit, and 0 when the time ran out.
    QCoro::Task<int> run()
    {
        // The directory and its preferences file exist only until run returns, which is after the
        // room has left.
        QTemporaryDir dir;
        // A private preferences file: the bot never touches a user's settings.
        Preferences prefs(dir.filePath(QStringLiteral("bot.ini")));
        ApiService api(prefs, m_config.restBase());
        QString token = m_options.token;
        QString username = m_options.user;
        // With --token the login step is skipped, and the name stays the one given by --user.
        if (token.isEmpty()) {
            QJsonObject session;
            try {
                session = co_await api.login(m_options.user, m_options.password);
            } catch (...) {
                emitLine({{"event", "error"}, {"stage", "login"}, {"text", errorText(std::current_exception())}});
                co_return 1;
            }
            token = session.value(QLatin1String("token")).toString();
            // The name in the reply is preferred, so the room shows the account's stored spelling.
            // It falls back to --user when the reply has none.
            username = session.value(QLatin1String("username")).toString(m_options.user);
            if (token.isEmpty()) {
                emitLine({{"event", "error"}, {"stage", "login"}, {"text", QStringLiteral("no token in the reply")}});
                co_return 1;
            }
        }

        quavel::rtc::gst::GstEngineOptions engineOptions;
        // --play takes precedence over --tone. Without either, a live silent source still gives
        // the engine a microphone to send.
        if (!m_options.play.isEmpty())
            engineOptions.microphoneSourceOverride =
                QStringLiteral("filesrc location=%1 ! wavparse ! audioconvert ! audioresample").arg(quoted(m_options.play));
        else if (m_options.tone > 0)
            engineOptions.microphoneSourceOverride =
                QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.4 freq=%1").arg(m_options.tone);
        else
            engineOptions.microphoneSourceOverride = QStringLiteral("audiotestsrc is-live=true wave=silence");
        // Recording writes 48 kHz mono 16-bit WAV. Without it, fakesink with sync=true still
        // consumes playback at real-time pace.
        if (!m_options.record.isEmpty())
            engineOptions.playbackSinkOverride =
                QStringLiteral("audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! wavenc ! "
                               "filesink location=%1")
                    .arg(quoted(m_options.record));
        else
            engineOptions.playbackSinkOverride = QStringLiteral("fakesink sync=true");
        // The engine is handed the bundle's certificates itself, in addition to the process-wide
        // trust installed in main.
        if (!m_config.caBundle.isEmpty())
            engineOptions.caCertificates = QSslCertificate::fromPath(m_config.caBundle);
        // A comma-separated list, split as is with no trimming of spaces.
        if (qEnvironmentVariableIsSet("QUAVEL_BOT_LOCAL_ADDRESSES"))
            engineOptions.localAddresses = qEnvironmentVariable("QUAVEL_BOT_LOCAL_ADDRESSES").split(QLatin1Char(','));
        QStringList missing;
        // Checked before the engine is created. On failure, missing names what is absent, and that
        // text is reported.
        if (!quavel::rtc::gst::gstEngineAvailable(&missing)) {
            emitLine({{"event", "error"}, {"stage", "engine"}, {"text", missing.join(QStringLiteral(", "))}});
            co_return 1;
        }
        std::unique_ptr<quavel::rtc::Engine> engine = quavel::rtc::gst::createGstEngine(engineOptions);

        // The preferences file is new, so load gives defaults. Sound effects are turned off, and
        // tier and automatic quality are changed only when asked.
        VoiceQualitySettings quality(prefs);
        quality.load();
        quality.setSfxEnabled(false);
        if (!m_options.tier.isEmpty())
            quality.setTier(m_options.tier);
        if (m_options.autoQuality)
            quality.setAuto(*m_options.autoQuality);
        PeerVolumeSettings volumes(prefs);
        volumes.load();
        AudioDeviceSettings audio(prefs);
        audio.setEngine(engine.get());

        // The engine and settings are locals declared before the room, so they are destroyed after
        // it.
        VoiceRoomService room(&audio, m_options.group, username, &quality, token, &volumes,
                              RoomEnvironment::fromConfig(m_config, engine.get()));
        // What the chat showed at the last change: new lines and deleted ones are told apart
        // from it (a deletion shifts positions, so counting would skip the next new line).
        QList<ChatMessage> shownMessages;
        // Each chat line and moderation command goes once, at its time into the visit.
        struct Action {
            int atMs;
            QString type, value;
            bool done = false;
        };
        QList<Action> actions;
        for (const QString &line : std::as_const(m_options.chat))
            actions.append({m_options.actAfter * 1000, QStringLiteral("chat"), line});
        // For "mod-kick:bob@12", the text after the last '@' gives atMs 12000 and leaves
        // "mod-kick:bob", which splits into type "mod-kick" and value "bob". Unparseable seconds
        // give 0. A command with no colon, or starting with one, adds no action.
        for (QString command : std::as_const(m_options.moderate)) {
            int atMs = m_options.actAfter * 1000;
            const qsizetype at = command.lastIndexOf(QLatin1Char('@'));
            if (at > 0) {
                atMs = int(command.mid(at + 1).toDouble() * 1000);
                command.truncate(at);
            }
            const qsizetype colon = command.indexOf(QLatin1Char(':'));
            if (colon > 0)
                actions.append({atMs, command.left(colon), command.mid(colon + 1)});
        }
        // Each change is compared against the last snapshot. Lines that vanished are reported as
        // deleted first, then lines not seen before as chat, using ChatMessage equality.
        QObject::connect(&room, &VoiceRoomService::changed, &room, [&] {
            const auto messages = room.messages();
            for (const ChatMessage &m : shownMessages)
                if (!messages.contains(m))
                    emitLine({{"event", "deleted"}, {"from", m.username}, {"content", m.content},
                              {"id", m.id ? QJsonValue(*m.id) : QJsonValue()}});
            for (const ChatMessage &m : messages)
                if (!shownMessages.contains(m))
                    emitLine({{"event", "chat"}, {"from", m.username}, {"content", m.content},
                              {"id", m.id ? QJsonValue(*m.id) : QJsonValue()}});
            shownMessages = messages;
            // Each consume call takes a pending item once, so every notice, moderation message and
            // blocked join is printed a single time.
            if (const auto notice = room.consumeNotice())
                emitLine({{"event", "notice"}, {"text", notice->text}, {"isDowngrade", notice->isDowngrade}});
            if (const auto text = room.consumeModerationMessage())
                emitLine({{"event", "moderation"}, {"text", *text}});
            if (const auto text = room.consumeJoinBlocked())
                emitLine({{"event", "joinBlocked"}, {"text", *text}});
        });

        // A failure to join is reported under the stage "microphone".
        try {
            co_await room.connect();
        } catch (...) {
            emitLine({{"event", "error"}, {"stage", "microphone"}, {"text", errorText(std::current_exception())}});
            co_return 1;
        }

        QTimer status;
        int ticks = 0;
        // Fires every 500 ms, so t counts seconds since reporting began: tick 3 prints t 1.5.
        QObject::connect(&status, &QTimer::timeout, &room, [&] {
            ++ticks;
            QJsonObject levels;
            const auto peerLevels = room.peerLevels();
            for (auto it = peerLevels.begin(); it != peerLevels.end(); ++it)
                levels.insert(it.key(), it.value());
            emitLine({{"event", "status"},
                      {"t", ticks * 0.5},
                      {"state", stateName(room.state())},
                      {"members", QJsonArray::fromStringList(room.peers())},
                      {"bitrate", room.bitrateKbps()},
                      {"latency", room.latencyMs() ? QJsonValue(*room.latencyMs()) : QJsonValue()},
                      {"myLevel", room.myLevel()},
                      {"levels", levels},
                      {"relayFailed", room.relayFailed()},
                      {"muted", room.iAmRoomMuted()},
                      {"wall", QDateTime::currentMSecsSinceEpoch()}});
            // An action is due once ticks*500 reaches atMs. atMs 12000 fires on tick 24, and atMs
            // 0 fires on the first tick at 0.5 s. done keeps each one from firing twice.
            for (Action &action : actions) {
                if (action.done || ticks * 500 < action.atMs)
                    continue;
                action.done = true;
                if (action.type == QLatin1String("chat"))
                    room.sendChat(action.value);
                else
                    room.moderate(action.type, action.value);
                emitLine({{"event", "sent"}, {"type", action.type}, {"value", action.value},
                          {"wall", QDateTime::currentMSecsSinceEpoch()}});
            }
        });
        status.start(500);

        // The visit lasts the asked time, or until the service ends it.
        QEventLoop wait;
        QTimer::singleShot(m_options.seconds * 1000, &wait, &QEventLoop::quit);
        // When the service ends the visit, the wait stops half a second later, leaving time for a
        // last status tick before leaving.
        QObject::connect(&room, &VoiceRoomService::changed, &wait, [&] {
            if (room.endReason())
                QTimer::singleShot(500, &wait, &QEventLoop::quit);
        });
        wait.exec();
        status.stop();

        // Taken before leave is awaited. A visit that simply ran its full time has no reason,
        // which gives exit status 0.
        const auto reason = room.endReason();
        co_await room.leave();
        emitLine({{"event", "end"},
                  {"endReason", reason ? QJsonValue(endReasonName(*reason)) : QJsonValue()},
                  {"state", stateName(room.state())}});
        // The log goes to stderr, so stdout carries only JSON lines.
        if (qEnvironmentVariableIsSet("QUAVEL_BOT_LOG"))
            std::fputs((DebugLog::asText() + QLatin1Char('\n')).toUtf8().constData(), stderr);
        co_return reason ? 2 : 0;
    }

private:
    Options m_options;
    AppConfig m_config;
};

// The status is stored and also passed to exit, so app.exec in main returns the bot's result.
QCoro::Task<> runAndQuit(Bot &bot, int &status)
{
    status = co_await bot.run();
    QCoreApplication::exit(status);
}

} // namespace

// Usage errors return 64 before any network work. A CA bundle with no certificate returns 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quavel-bot"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A headless Quavel room member"));
    parser.addHelpOption();
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("NAME"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Password."), QStringLiteral("PASS"));
    const QCommandLineOption token(QStringLiteral("token"), QStringLiteral("Session token instead of a password."),
                                   QStringLiteral("TOKEN"));
    const QCommandLineOption group(QStringLiteral("group"), QStringLiteral("Group id."), QStringLiteral("ID"));
    const QCommandLineOption tone(QStringLiteral("tone"), QStringLiteral("Send a sine tone."), QStringLiteral("HZ"));
    const QCommandLineOption play(QStringLiteral("play"), QStringLiteral("Send a WAV file."), QStringLiteral("FILE.wav"));
    const QCommandLineOption record(QStringLiteral("record"), QStringLiteral("Record what is heard."),
                                    QStringLiteral("FILE.wav"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Length of the visit (10)."),
                                     QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption chat(QStringLiteral("chat"), QStringLiteral("Send a chat line (repeatable)."),
                                  QStringLiteral("TEXT"));
    const QCommandLineOption moderate(QStringLiteral("moderate"),
                                      QStringLiteral("Send a moderation command, e.g. mod-kick:NAME or mod-kick:NAME@12 at 12 s (repeatable)."),
                                      QStringLiteral("TYPE:TARGET"));
    const QCommandLineOption after(QStringLiteral("after"), QStringLiteral("Seconds before chat and moderation (0)."),
                                   QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption tier(QStringLiteral("tier"), QStringLiteral("Voice tier id."), QStringLiteral("ID"));
    const QCommandLineOption manual(QStringLiteral("no-auto-quality"), QStringLiteral("Turn automatic quality off."));
    parser.addOptions({user, password, token, group, tone, play, record, seconds, chat, moderate, after, tier, manual});
    parser.process(app);

    Options options;
    options.user = parser.value(user);
    options.password = parser.value(password);
    options.token = parser.value(token);
    bool ok = false;
    options.group = parser.value(group).toInt(&ok);
    // --user is required even with --token, because it names the room member when no login reply
    // is available.
    if (options.user.isEmpty() || (options.password.isEmpty() && options.token.isEmpty()) || !ok) {
        std::fputs("quavel-bot: --user, --password (or --token) and --group are required\n", stderr);
        return 64;
    }
    options.tone = parser.value(tone).toDouble();
    options.play = parser.value(play);
    if (!options.play.isEmpty() && !QFileInfo(options.play).isReadable()) {
        std::fputs("quavel-bot: the file to play cannot be read\n", stderr);
        return 64;
    }
    options.record = parser.value(record);
    // At least one second. A missing or unparseable value gives 0 and so becomes 1.
    options.seconds = std::max(1, parser.value(seconds).toInt());
    options.chat = parser.values(chat);
    options.moderate = parser.values(moderate);
    options.actAfter = std::max(0, parser.value(after).toInt());
    options.tier = parser.value(tier);
    // The flag can only turn automatic quality off. Without it, the stored setting is left alone.
    if (parser.isSet(manual))
        options.autoQuality = false;

    const AppConfig config = AppConfig::fromEnvironment();
    // Stored as the shared configuration before the bot starts, so code that reads
    // AppConfig::current sees the same values.
    AppConfig::setCurrent(config);
    QString trustError;
    if (!config.installTrust(&trustError)) {
        std::fprintf(stderr, "quavel-bot: %s\n", qPrintable(trustError));
        return 1;
    }

    Bot bot(options, config);
    // Stays 1 until run finishes and overwrites it.
    int status = 1;
    // Started from the event loop, so an early end still reaches a running loop.
    QTimer::singleShot(0, &app, [&] { runAndQuit(bot, status); });
    return app.exec();
}
