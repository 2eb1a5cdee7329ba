/*
 * Plain value types shared by the RTC code and the interface: a session description, an ICE
 * candidate, the ICE connection states and a device entry that Qt's meta-object system can read
 * through its properties.
 */
#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace tolvane::rtc {

struct SessionDescription {
    QString type; // "offer" or "answer"
    QString sdp;
};

struct IceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

struct MediaDeviceInfo {
    Q_GADGET
    Q_PROPERTY(QString deviceId MEMBER deviceId CONSTANT)
    Q_PROPERTY(QString label MEMBER label CONSTANT)
    Q_PROPERTY(QString kind MEMBER kind CONSTANT)
public:
    QString deviceId;
    QString label;
    QString kind; // "audioinput" or "audiooutput"
    // The defaulted equality compares deviceId, label and kind, so two entries match only when all
    // three are equal.
    bool operator==(const MediaDeviceInfo&) const = default;
};

inline constexpr QLatin1StringView audioOutputKind{"audiooutput"};
inline constexpr QLatin1StringView audioInputKind{"audioinput"};

} // namespace tolvane::rtc

// Lets a MediaDeviceInfo be held in a QVariant.
Q_DECLARE_METATYPE(tolvane::rtc::MediaDeviceInfo)
