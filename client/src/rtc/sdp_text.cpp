/*
 * Reads SDP and candidate text with line scans and regular expressions, without a full SDP parser.
 * Each function works on the text alone and keeps no state, so they may be called in any order.
 */
#include "rtc/sdp_text.h"

#include <QRegularExpression>

namespace tolvane::rtc {

QStringList mediaIds(const QString& sdp) {
    QStringList mids;
    for (const auto& raw : sdp.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("m="))) {
            // Each m-line opens an empty entry that a later a=mid fills. An a=mid before the first
            // m-line is session level and is skipped. For example, "m=audio\na=mid:0\nm=video"
            // gives ["0", ""].
            mids << QString();
        } else if (line.startsWith(QLatin1String("a=mid:")) && !mids.isEmpty()) {
            mids.last() = line.mid(6);
        }
    }
    return mids;
}

std::optional<int> opusPayloadType(const QString& sdp) {
    // MultilineOption makes ^ match at every line start, so the first opus/48000 rtpmap anywhere
    // in the SDP wins. For example, "a=rtpmap:111 opus/48000/2" gives 111.
    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:([0-9]{1,3}) opus/48000"),
                                           QRegularExpression::CaseInsensitiveOption |
                                               QRegularExpression::MultilineOption);
    const auto match = rtpmap.match(sdp);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toInt();
}

bool isCandidateLine(const QString& text, QString* normalised) {
    static const QRegularExpression pattern(
        QStringLiteral(
            "^candidate:[!-~]{1,32} [0-9]{1,3} (udp|tcp) [0-9]{1,10} [0-9A-Za-z.:_-]+ [0-9]{1,5} typ "
            "(host|srflx|prflx|relay)( [ -~]*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    // The text is trimmed before the prefix is stripped, so leading spaces or a trailing "\r"
    // still leave a line the anchored pattern can match.
    QString line = text.trimmed();
    if (line.startsWith(QLatin1String("a="))) {
        line = line.mid(2);
    }
    if (!pattern.match(line).hasMatch()) {
        return false;
    }
    if (normalised) {
        *normalised = line;
    }
    return true;
}

} // namespace tolvane::rtc
