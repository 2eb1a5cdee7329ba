#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tolvane::rtc {

// The a=mid of each m-line in order (empty text for an m-line without one).
[[nodiscard]] QStringList mediaIds(const QString& sdp);
// The payload number an SDP gives Opus (the first rtpmap for opus/48000), if any.
[[nodiscard]] std::optional<int> opusPayloadType(const QString& sdp);
// Whether text is one ICE candidate line ("candidate:..." or "a=candidate:...") of the RFC 8839
// form. The prefix "a=" is dropped in `normalised`.
[[nodiscard]] bool isCandidateLine(const QString& text, QString* normalised = nullptr);

} // namespace tolvane::rtc
