#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

#include <optional>

namespace tolvane {

// The application's own version; what update offers are compared against.
inline const QString appVersion = QStringLiteral("0.1.2");

// The enumerations live in their own meta-object namespace so that no other header has to share
// tolvane's; they are used as tolvane::Presence and tolvane::CallPhase.
namespace enums {
Q_NAMESPACE

enum class Presence { online, offline, busy };
Q_ENUM_NS(Presence)

enum class CallPhase {
    idle,
    calling,
    ringing,
    connecting,
    connected,
    ending,
    ended,
    rejected,
    cancelled,
    failed,
    busy
};
Q_ENUM_NS(CallPhase)
} // namespace enums

using enums::CallPhase;
using enums::Presence;

// Exact, case-sensitive: only "online" and "busy" are recognised; anything else is offline.
[[nodiscard]] Presence presenceFromText(const std::optional<QString>& text);

// Whether candidate is a newer dotted-integer version than appVersion; unreadable text is never newer.
[[nodiscard]] bool isVersionNewer(const QString& candidate);

// Parses an ISO 8601 date-time ('T' or space, optional seconds and fraction, optional Z or offset) into
// local time; a value without a zone is local already. Throws MalformedDataError when it does not parse.
[[nodiscard]] QDateTime parseIsoDateTime(const QString& text);

struct User {
    Q_GADGET
    QML_VALUE_TYPE(user)
    Q_PROPERTY(qint64 id MEMBER id CONSTANT)
    Q_PROPERTY(QString username MEMBER username CONSTANT)
    Q_PROPERTY(QString displayName MEMBER displayName CONSTANT)

public:
    qint64 id = 0;
    QString username;
    QString displayName;

    [[nodiscard]] static User fromJson(const QJsonObject& json);
    friend bool operator==(const User&, const User&) = default;
};

struct Contact {
    Q_GADGET
    QML_VALUE_TYPE(contact)
    Q_PROPERTY(qint64 id MEMBER id CONSTANT)
    Q_PROPERTY(QString username MEMBER username CONSTANT)
    Q_PROPERTY(QString displayName MEMBER displayName CONSTANT)
    Q_PROPERTY(QString avatar READ _avatarText CONSTANT)
    Q_PROPERTY(tolvane::enums::Presence presence MEMBER presence CONSTANT)
    Q_PROPERTY(QString lastSeen READ _lastSeenText CONSTANT)

public:
    qint64 id = 0;
    QString username;
    QString displayName;
    std::optional<QString> avatar;
    Presence presence = Presence::offline;
    std::optional<QString> lastSeen;

    [[nodiscard]] static Contact fromJson(const QJsonObject& json);
    // A lastSeen that is not given keeps the old one; copyWith never clears it.
    [[nodiscard]] Contact copyWith(Presence newPresence, std::optional<QString> newLastSeen = {}) const;
    friend bool operator==(const Contact&, const Contact&) = default;

private:
    QString _avatarText() const { return avatar.value_or(QString()); }
    QString _lastSeenText() const { return lastSeen.value_or(QString()); }
};

struct CallHistoryItem {
    Q_GADGET
    QML_VALUE_TYPE(callHistoryItem)
    Q_PROPERTY(qint64 callerId MEMBER callerId CONSTANT)
    Q_PROPERTY(QString callerName MEMBER callerName CONSTANT)
    Q_PROPERTY(QString calleeName MEMBER calleeName CONSTANT)
    Q_PROPERTY(QDateTime startTime MEMBER startTime CONSTANT)
    Q_PROPERTY(QString status MEMBER status CONSTANT)

public:
    qint64 callerId = 0;
    QString callerName;
    QString calleeName;
    QDateTime startTime; // local time
    QString status;

    [[nodiscard]] static CallHistoryItem fromJson(const QJsonObject& json);
    friend bool operator==(const CallHistoryItem&, const CallHistoryItem&) = default;
};

struct CallInfo {
    Q_GADGET
    QML_VALUE_TYPE(callInfo)
    Q_PROPERTY(QString callId MEMBER callId CONSTANT)
    Q_PROPERTY(tolvane::Contact contact MEMBER contact CONSTANT)
    Q_PROPERTY(tolvane::enums::CallPhase phase MEMBER phase CONSTANT)
    Q_PROPERTY(bool outgoing MEMBER outgoing CONSTANT)
    Q_PROPERTY(QDateTime connectedAt READ _connectedAtValue CONSTANT)

public:
    QString callId;
    Contact contact;
    CallPhase phase = CallPhase::idle;
    bool outgoing = false;
    std::optional<QDateTime> connectedAt;

    // A connectedAt that is not given keeps the old one.
    [[nodiscard]] CallInfo copyWith(CallPhase newPhase, std::optional<QDateTime> newConnectedAt = {}) const;
    friend bool operator==(const CallInfo&, const CallInfo&) = default;

private:
    QDateTime _connectedAtValue() const { return connectedAt.value_or(QDateTime()); }
};

struct AppUpdate {
    Q_GADGET
    QML_VALUE_TYPE(appUpdate)
    Q_PROPERTY(QString version MEMBER version CONSTANT)
    Q_PROPERTY(QString url MEMBER url CONSTANT)

public:
    QString version;
    QString url;

    friend bool operator==(const AppUpdate&, const AppUpdate&) = default;
};

// One entry that is not an object or does not convert fails the whole list.
[[nodiscard]] QList<Contact> contactsFromJson(const QJsonArray& array);
[[nodiscard]] QList<CallHistoryItem> historyFromJson(const QJsonArray& array);

// QML looks enum values up only by names starting with a capital, so QML gets these capitalised
// mirrors (Presence.Online, CallPhase.Connected) of the same numeric values.
namespace qml {
namespace PresenceValues {
Q_NAMESPACE
QML_NAMED_ELEMENT(Presence)
enum Value {
    Online = int(Presence::online),
    Offline = int(Presence::offline),
    Busy = int(Presence::busy),
};
Q_ENUM_NS(Value)
} // namespace PresenceValues

namespace CallPhaseValues {
Q_NAMESPACE
QML_NAMED_ELEMENT(CallPhase)
enum Value {
    Idle = int(CallPhase::idle),
    Calling = int(CallPhase::calling),
    Ringing = int(CallPhase::ringing),
    Connecting = int(CallPhase::connecting),
    Connected = int(CallPhase::connected),
    Ending = int(CallPhase::ending),
    Ended = int(CallPhase::ended),
    Rejected = int(CallPhase::rejected),
    Cancelled = int(CallPhase::cancelled),
    Failed = int(CallPhase::failed),
    Busy = int(CallPhase::busy),
};
Q_ENUM_NS(Value)
} // namespace CallPhaseValues
} // namespace qml

} // namespace tolvane

Q_DECLARE_METATYPE(tolvane::User)
Q_DECLARE_METATYPE(tolvane::Contact)
Q_DECLARE_METATYPE(tolvane::CallHistoryItem)
Q_DECLARE_METATYPE(tolvane::CallInfo)
Q_DECLARE_METATYPE(tolvane::AppUpdate)
