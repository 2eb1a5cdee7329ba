/*
 * Holds the wire strings of the signalling protocol, namely message types, JSON member keys and
 * compared values, along with the call texts the controller shows. All are inline constants, so
 * each includer shares one definition. _handleMessage matches incoming types against these;
 * callStart, callAnswer, callDecline, callCancel and callEnd are not among the types it matches.
 */
#pragma once

#include <QLatin1StringView>
#include <QString>

// Wire names of the signalling messages and the texts the controller shows for calls.
namespace tolvane {

namespace signalling {

// Message types, both directions.
inline constexpr QLatin1StringView sessionReady{"session.ready"};
inline constexpr QLatin1StringView presenceChanged{"presence.changed"};
inline constexpr QLatin1StringView callStart{"call.start"};
inline constexpr QLatin1StringView callOutgoing{"call.outgoing"};
inline constexpr QLatin1StringView callIncoming{"call.incoming"};
inline constexpr QLatin1StringView callAnswer{"call.answer"};
inline constexpr QLatin1StringView callAccepted{"call.accepted"};
inline constexpr QLatin1StringView callDecline{"call.decline"};
inline constexpr QLatin1StringView callDeclined{"call.declined"};
inline constexpr QLatin1StringView callCancel{"call.cancel"};
inline constexpr QLatin1StringView callCancelled{"call.cancelled"};
// In remoteEnd, callTimeout ends the call with the noAnswer text, and callFailed becomes the busy
// phase only when its reason member equals busyReason; callEnded carries no text.
inline constexpr QLatin1StringView callTimeout{"call.timeout"};
inline constexpr QLatin1StringView callFailed{"call.failed"};
inline constexpr QLatin1StringView callEnd{"call.end"};
inline constexpr QLatin1StringView callEnded{"call.ended"};
inline constexpr QLatin1StringView callConnected{"call.connected"};
// A signal message is acted on only when its callId equals the current call's.
inline constexpr QLatin1StringView signalType{"signal"};
inline constexpr QLatin1StringView error{"error"};

// Members.
inline constexpr QLatin1StringView typeKey{"type"};
inline constexpr QLatin1StringView userKey{"user"};
inline constexpr QLatin1StringView contactsKey{"contacts"};
inline constexpr QLatin1StringView userIdKey{"userId"};
inline constexpr QLatin1StringView presenceKey{"presence"};
inline constexpr QLatin1StringView lastSeenKey{"lastSeen"};
inline constexpr QLatin1StringView calleeIdKey{"calleeId"};
inline constexpr QLatin1StringView callIdKey{"callId"};
inline constexpr QLatin1StringView callerKey{"caller"};
inline constexpr QLatin1StringView descriptionKey{"description"};
inline constexpr QLatin1StringView candidateKey{"candidate"};
inline constexpr QLatin1StringView reasonKey{"reason"};
inline constexpr QLatin1StringView codeKey{"code"};
inline constexpr QLatin1StringView messageKey{"message"};
// Inside a session description.
inline constexpr QLatin1StringView descriptionTypeKey{"type"};
inline constexpr QLatin1StringView offerType{"offer"};
inline constexpr QLatin1StringView answerType{"answer"};

// Values.
inline constexpr QLatin1StringView busyReason{"busy"};
// Matched against the code of an error message; any other code shows the message member if it is a
// string, else requestFailed.
inline constexpr QLatin1StringView userOfflineCode{"USER_OFFLINE"};
inline constexpr QLatin1StringView callInProgressCode{"CALL_IN_PROGRESS"};

} // namespace signalling

// The id an outgoing call carries until the server has assigned one; it never goes on the wire.
inline const QString pendingCallId = QStringLiteral("pending");

namespace callText {

inline const QString rejected = QStringLiteral("Call rejected");
inline const QString cancelled = QStringLiteral("Call cancelled");
inline const QString noAnswer = QStringLiteral("No answer");
inline const QString userBusy = QStringLiteral("User busy");
inline const QString failed = QStringLiteral("Call failed");
inline const QString userOffline = QStringLiteral("User offline");
inline const QString callInProgress = QStringLiteral("A call is already in progress");
inline const QString requestFailed = QStringLiteral("Request failed");
// Shown when the socket disconnects while a call exists.
inline const QString connectionLost = QStringLiteral("Network connection lost");
inline const QString microphonePermission = QStringLiteral("Microphone permission required");
inline const QString microphoneFailed = QStringLiteral("Could not start microphone");

} // namespace callText

} // namespace tolvane
