/*
 * Produces the display texts for dates, call durations, call status and presence. The ui_text
 * functions take the clock as a parameter; the UiText methods pass the current time and cast QML's
 * integers back to the enums.
 */
#include "ui/text_format.h"

#include <algorithm>

namespace tolvane {
namespace ui_text {

namespace {

// Pads to at least two digits with zeros: 5 gives "05", while 123 stays "123".
QString twoDigits(qint64 value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

// Both times are compared in local time. Any other day, tomorrow included, takes the dated form
// with unpadded month and day, such as "5/1/2024 09:07".
QString formatDate(const QDateTime& time, const QDateTime& now) {
    const QDateTime local = time.toLocalTime();
    const QDate day = local.date();
    const QString clock = twoDigits(local.time().hour()) + u':' + twoDigits(local.time().minute());
    if (day == now.toLocalTime().date())
        return QStringLiteral("Today ") + clock;
    return QStringLiteral("%1/%2/%3 ").arg(day.month()).arg(day.day()).arg(day.year()) + clock;
}

QString formatElapsed(std::chrono::microseconds elapsed) {
    // A connection time slightly in the future (clock adjusted) reads as zero, not as negative digits.
    const qint64 micros = std::max<qint64>(elapsed.count(), 0);
    // Hours, minutes and seconds are each derived from a running total minus the larger unit.
    // Example: 3,725 s gives hours 1 and totalMinutes 62, so minutes 62 − 60 = 2 and seconds 3725
    // − 3720 = 5, which reads "1:02:05".
    const qint64 hours = micros / 3'600'000'000;
    const qint64 totalMinutes = micros / 60'000'000;
    const qint64 totalSeconds = micros / 1'000'000;
    const QString minutesSeconds =
        twoDigits(totalMinutes - 60 * hours) + u':' + twoDigits(totalSeconds - 60 * totalMinutes);
    if (hours < 1)
        return minutesSeconds;
    return QString::number(hours) + u':' + minutesSeconds;
}

// When connectedAt is missing or invalid, a connected call shows "Connected". msecsTo is negative
// when connectedAt lies after now, and formatElapsed clamps that to zero.
QString callStatus(CallPhase phase, const std::optional<QDateTime>& connectedAt, const QDateTime& now) {
    if (phase == CallPhase::connected && connectedAt && connectedAt->isValid())
        return formatElapsed(std::chrono::milliseconds(connectedAt->msecsTo(now)));
    switch (phase) {
    case CallPhase::idle:
        return {};
    case CallPhase::calling:
        return QStringLiteral("Calling\u2026");
    case CallPhase::ringing:
        return QStringLiteral("Incoming call");
    case CallPhase::connecting:
        return QStringLiteral("Connecting\u2026");
    case CallPhase::connected:
        return QStringLiteral("Connected");
    case CallPhase::ending:
        return QStringLiteral("Ending\u2026");
    case CallPhase::ended:
        return QStringLiteral("Call ended");
    case CallPhase::rejected:
        return QStringLiteral("Call rejected");
    case CallPhase::cancelled:
        return QStringLiteral("Call cancelled");
    case CallPhase::failed:
        return QStringLiteral("Call failed");
    case CallPhase::busy:
        return QStringLiteral("User busy");
    }
    // Reached for an integer outside the enumerators, which a QML caller can pass.
    return {};
}

QString presenceText(Presence presence) {
    switch (presence) {
    case Presence::online:
        return QStringLiteral("Online");
    case Presence::busy:
        return QStringLiteral("Busy");
    case Presence::offline:
        break;
    }
    return QStringLiteral("Offline");
}

} // namespace ui_text

QString UiText::formatDate(const QDateTime& time) {
    return ui_text::formatDate(time, QDateTime::currentDateTime());
}

// An invalid QDateTime from QML becomes no connection time at all.
QString UiText::callStatus(int phase, const QDateTime& connectedAt) {
    std::optional<QDateTime> at;
    if (connectedAt.isValid())
        at = connectedAt;
    return ui_text::callStatus(static_cast<CallPhase>(phase), at, QDateTime::currentDateTime());
}

QString UiText::presenceText(int presence) {
    return ui_text::presenceText(static_cast<Presence>(presence));
}

bool UiText::isOnline(int presence) {
    return static_cast<Presence>(presence) == Presence::online;
}

bool UiText::isIncomingRinging(int phase, bool outgoing) {
    return static_cast<CallPhase>(phase) == CallPhase::ringing && !outgoing;
}

bool UiText::isConnected(int phase) {
    return static_cast<CallPhase>(phase) == CallPhase::connected;
}

} // namespace tolvane
