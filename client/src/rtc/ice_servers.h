#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tolvane::rtc {

// Browser-style ICE server objects ({urls, username, credential}) translated into what webrtcbin
// takes: one STUN server as "stun://host:port" and TURN servers as "turn(s)://user:pass@host:port".
// URLs it cannot take are listed in `skipped` instead of being passed on half-working.
struct IceServerSettings {
    std::optional<QString> stunServer;
    QStringList turnServers;
    QStringList skipped;
};

[[nodiscard]] IceServerSettings mapIceServers(const QJsonArray& iceServers);

} // namespace tolvane::rtc
