/*
 * Builds the app's model values from server JSON and supplies the parsing they need. Contacts,
 * users and history items read their members through the json helpers. Presence text is mapped to
 * a Presence, and start times are read by parseIsoDateTime, which throws MalformedDataError on any
 * text it cannot turn into a valid local date-time. isVersionNewer compares dotted numeric
 * versions piece by piece against appVersion and treats any unparsable version as not newer.
 */
#include "models/app_models.h"

#include "models/json.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

namespace tolvane {
namespace {

using namespace Qt::StringLiterals;

// One piece of a dotted version as an integer of any length: its sign and its digits without
// leading zeros (zero has no digits and no sign).
struct VersionPiece {
    bool negative = false;
    // Empty for zero, whose negative flag is also false, so -0 and 0 compare equal.
    QString digits;
};

// -1, 0 or 1 as a is smaller than, equal to or greater than b.
int compare(const VersionPiece& a, const VersionPiece& b) {
    if (a.negative != b.negative) {
        return a.negative ? -1 : 1;
    }
    const int sign = a.negative ? -1 : 1;
    // With leading zeros gone, more digits means greater magnitude, and the sign turns that
    // around: -10 against -9 has 2 digits to 1, so the result is -1.
    if (a.digits.size() != b.digits.size()) {
        return a.digits.size() < b.digits.size() ? -sign : sign;
    }
    // Equal lengths make the character order of the digits match numeric order.
    const int order = a.digits.compare(b.digits);
    return order == 0 ? 0 : (order < 0 ? -sign : sign);
}

// The pieces of a dotted version, or nullopt when any piece is not an integer numeral.
std::optional<QList<VersionPiece>> versionPieces(const QString& version) {
    // Allows an optional sign and whitespace around the numeral, and drops leading zeros but keeps
    // at least one digit: "007" gives "7" and "000" gives "0". An empty piece, such as the middle
    // of "1..2", does not match.
    static const QRegularExpression numeral(u"^\\s*([+-]?)0*([0-9]*[0-9])\\s*$"_s);
    QList<VersionPiece> pieces;
    for (const QString& piece : version.split(u'.')) {
        const QRegularExpressionMatch m = numeral.match(piece);
        if (!m.hasMatch()) {
            return std::nullopt;
        }
        VersionPiece value{m.captured(1) == u"-"_s, m.captured(2)};
        // -0 reaches here with the negative flag set and is reset to the sign-free zero.
        if (value.digits == u"0"_s) {
            value = {};
        }
        pieces.append(value);
    }
    return pieces;
}

} // namespace

// Any other text, or none, is offline.
Presence presenceFromText(const std::optional<QString>& text) {
    if (text == u"online"_s) {
        return Presence::online;
    }
    if (text == u"busy"_s) {
        return Presence::busy;
    }
    return Presence::offline;
}

bool isVersionNewer(const QString& candidate) {
    const auto next = versionPieces(candidate);
    const auto current = versionPieces(appVersion);
    if (!next || !current) {
        return false;
    }
    // value(i) past the end gives a zero piece, so "1.2" equals "1.2.0" and "1.2.1" is newer than
    // "1.2". Equal versions are not newer.
    const qsizetype length = std::max(next->size(), current->size());
    for (qsizetype i = 0; i < length; ++i) {
        if (const int order = compare(next->value(i), current->value(i)); order != 0) {
            return order > 0;
        }
    }
    return false;
}

QDateTime parseIsoDateTime(const QString& text) {
    static const QRegularExpression iso(
        u"^([0-9]{4})-([0-9]{2})-([0-9]{2})"
        u"(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]+))?)?(Z|([+-])([0-9]{2})(?::?([0-9]{2}))?)?)?$"_s);
    const QRegularExpressionMatch m = iso.match(text);
    const auto fail = [&text]() -> QDateTime {
        throw MalformedDataError(u"not an ISO 8601 date-time: \"%1\""_s.arg(text).toStdString());
    };
    if (!m.hasMatch()) {
        return fail();
    }
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Milliseconds come from the first three fraction digits, padded on the right: ".5" gives 500,
    // ".123456" gives 123, and none gives 0.
    const QString fraction = m.captured(7).left(3).leftJustified(3, u'0');
    // A date alone means midnight; absent seconds read as 0.
    const QTime time = m.hasCaptured(4) ? QTime(m.captured(4).toInt(), m.captured(5).toInt(),
                                                m.captured(6).toInt(), fraction.toInt())
                                        : QTime(0, 0);
    if (!date.isValid() || !time.isValid()) {
        return fail();
    }
    QDateTime result;
    // A Z suffix means UTC, converted to local time like every zoned result.
    if (m.captured(8) == u"Z"_s) {
        result = QDateTime(date, time, QTimeZone::utc()).toLocalTime();
    } else if (m.hasCaptured(8)) {
        // "+0530" gives 5 and 30, an offset of 19800 seconds; an offset without minutes reads them
        // as 0.
        const int hours = m.captured(10).toInt();
        const int minutes = m.captured(11).toInt();
        if (hours > 23 || minutes > 59) {
            return fail();
        }
        const int sign = m.captured(9) == u"-"_s ? -1 : 1;
        result = QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60))).toLocalTime();
    } else {
        result = QDateTime(date, time, Qt::LocalTime);
        if (!result.isValid()) {
            // A wall-clock time skipped when the clocks went forward: read it with the offset in
            // force before the jump, as clocks and other platforms do, instead of losing the entry.
            const QDateTime dayBefore(date.addDays(-1), time, Qt::LocalTime);
            result = QDateTime(date, time, QTimeZone(dayBefore.offsetFromUtc())).toLocalTime();
        }
    }
    if (!result.isValid()) {
        return fail();
    }
    return result;
}

User User::fromJson(const QJsonObject& json) {
    User user;
    user.id = json::requireInteger(json, "id"_L1);
    user.username = json::requireString(json, "username"_L1);
    user.displayName = json::requireString(json, "displayName"_L1);
    return user;
}

Contact Contact::fromJson(const QJsonObject& json) {
    Contact contact;
    contact.id = json::requireInteger(json, "id"_L1);
    contact.username = json::requireString(json, "username"_L1);
    contact.displayName = json::requireString(json, "displayName"_L1);
    contact.avatar = json::optionalString(json, "avatar"_L1);
    contact.presence = presenceFromText(json::optionalString(json, "presence"_L1));
    contact.lastSeen = json::optionalString(json, "lastSeen"_L1);
    return contact;
}

Contact Contact::copyWith(Presence newPresence, std::optional<QString> newLastSeen) const {
    Contact copy = *this;
    copy.presence = newPresence;
    // Without a new lastSeen the old one stays.
    if (newLastSeen) {
        copy.lastSeen = std::move(newLastSeen);
    }
    return copy;
}

CallHistoryItem CallHistoryItem::fromJson(const QJsonObject& json) {
    CallHistoryItem item;
    (void)json::requireString(json, "id"_L1);
    item.callerId = json::requireInteger(json, "callerId"_L1);
    item.callerName = json::requireString(json, "callerName"_L1);
    (void)json::requireInteger(json, "calleeId"_L1);
    item.calleeName = json::requireString(json, "calleeName"_L1);
    item.startTime = parseIsoDateTime(json::requireString(json, "startTime"_L1));
    item.status = json::requireString(json, "status"_L1);
    return item;
}

CallInfo CallInfo::copyWith(CallPhase newPhase, std::optional<QDateTime> newConnectedAt) const {
    CallInfo copy = *this;
    copy.phase = newPhase;
    // connectedAt likewise stays when none is given.
    if (newConnectedAt) {
        copy.connectedAt = std::move(newConnectedAt);
    }
    return copy;
}

QList<Contact> contactsFromJson(const QJsonArray& array) {
    QList<Contact> contacts;
    contacts.reserve(array.size());
    for (const QJsonValue& entry : array) {
        // An error thrown for any entry leaves the caller without a partial list.
        contacts.append(Contact::fromJson(json::asObject(entry, "contact"_L1)));
    }
    return contacts;
}

QList<CallHistoryItem> historyFromJson(const QJsonArray& array) {
    QList<CallHistoryItem> items;
    items.reserve(array.size());
    for (const QJsonValue& entry : array) {
        items.append(CallHistoryItem::fromJson(json::asObject(entry, "call"_L1)));
    }
    return items;
}

} // namespace tolvane
