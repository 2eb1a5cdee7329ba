/*
 * Translates a browser-style list of ICE servers into the settings webrtcbin accepts. For each
 * entry, urlsOf collects its URLs and parseUrl checks each one against the stun/turn grammar. The
 * first plain stun URL becomes the single STUN server. Each turn or turns URL whose entry has a
 * non-empty string username and a string credential becomes a URL with the percent-encoded
 * credentials embedded in it. Every other URL is recorded in skipped.
 */
#include "rtc/ice_servers.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

namespace tolvane::rtc {
namespace {

struct ParsedUrl {
    QString scheme;
    QString host;
    std::optional<int> port;
    std::optional<QString> transport;
};

// "scheme:host[:port][?transport=x]" as in RFC 7064/7065. IPv6 literals are not taken (webrtcbin's
// URI handling breaks on them), nor any other query.
std::optional<ParsedUrl> parseUrl(const QString& url) {
    static const QRegularExpression pattern(QStringLiteral(
        "^(stun|stuns|turn|turns):([A-Za-z0-9.-]+)(?::([0-9]{1,5}))?(?:\\?transport=(udp|tcp))?$"));
    // Surrounding whitespace is ignored before matching, so " stun:h " is read as "stun:h".
    const auto match = pattern.match(url.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    ParsedUrl parsed{match.captured(1), match.captured(2), std::nullopt, std::nullopt};
    // The pattern accepts up to five digits, so 70000 matches but is rejected here, as is 0.
    if (match.hasCaptured(3) && !match.captured(3).isEmpty()) {
        const int port = match.captured(3).toInt();
        if (port < 1 || port > 65535) {
            return std::nullopt;
        }
        parsed.port = port;
    }
    if (match.hasCaptured(4) && !match.captured(4).isEmpty()) {
        parsed.transport = match.captured(4);
    }
    return parsed;
}

QString hostPort(const ParsedUrl& url) {
    // For example, host "example.org" with port 3478 gives "example.org:3478"; without a port only
    // the host is returned.
    return url.port ? QStringLiteral("%1:%2").arg(url.host).arg(*url.port) : url.host;
}

QString encoded(const QString& text) {
    // A ':' or '@' in a user name or password would break the userinfo part of the URL, so each is
    // escaped: "a@b" becomes "a%40b".
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QStringList urlsOf(const QJsonObject& server) {
    // "urls" takes precedence over the older "url" key, even when "urls" holds an unusable value.
    const auto urls = server.contains(QLatin1String("urls")) ? server.value(QLatin1String("urls"))
                                                             : server.value(QLatin1String("url"));
    if (urls.isString()) {
        return {urls.toString()};
    }
    QStringList list;
    for (const auto& url : urls.toArray()) {
        // Non-string array elements become empty strings, which fail parseUrl and end up in
        // skipped, so the caller still sees them.
        list << (url.isString() ? url.toString() : QString());
    }
    return list;
}

} // namespace

IceServerSettings mapIceServers(const QJsonArray& iceServers) {
    IceServerSettings settings;
    for (const auto& entry : iceServers) {
        // A non-object entry becomes an empty object, which yields no URLs and so adds nothing.
        const auto server = entry.toObject();
        const auto username = server.value(QLatin1String("username"));
        const auto credential = server.value(QLatin1String("credential"));
        for (const auto& url : urlsOf(server)) {
            const auto parsed = parseUrl(url);
            if (!parsed || parsed->scheme == QLatin1String("stuns")) {
                settings.skipped << url;
                continue;
            }
            if (parsed->scheme == QLatin1String("stun")) {
                // webrtcbin holds a single STUN server; a transport parameter means nothing for STUN.
                if (settings.stunServer || parsed->transport) {
                    settings.skipped << url;
                } else {
                    settings.stunServer = QStringLiteral("stun://") + hostPort(*parsed);
                }
                continue;
            }
            // An empty credential is accepted, but an empty user name is not.
            if (!username.isString() || !credential.isString() || username.toString().isEmpty()) {
                settings.skipped << url;
                continue;
            }
            QString turn = QStringLiteral("%1://%2:%3@%4")
                               .arg(parsed->scheme, encoded(username.toString()),
                                    encoded(credential.toString()), hostPort(*parsed));
            if (parsed->transport) {
                turn += QStringLiteral("?transport=") + *parsed->transport;
            }
            settings.turnServers << turn;
        }
    }
    return settings;
}

} // namespace tolvane::rtc
