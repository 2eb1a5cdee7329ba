#pragma once

// Starts a tolvane-server for a benchmark: a fresh database with the demo users, on a free loopback
// port unless another listening address is given.

#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

namespace tolvane::bench {

struct DemoServer {
    QString url;                      // http://127.0.0.1:PORT
    QMap<QString, QString> passwords; // demo username → password
};

// False when the server did not come up with its three demo users within ten seconds.
inline bool startDemoServer(QProcess& process, const QString& serverPath, const QString& dbPath,
                            DemoServer& server, const QString& listen = QStringLiteral("127.0.0.1:0")) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(serverPath, {QStringLiteral("serve"), QStringLiteral("--listen"), listen,
                               QStringLiteral("--db"), dbPath, QStringLiteral("--demo")});
    QString output;
    static const QRegularExpression listening(QStringLiteral("listening on (http://[0-9.]+:\\d+)"));
    while (process.waitForReadyRead(10000)) {
        output += QString::fromUtf8(process.readAll());
        const auto m = listening.match(output);
        if (m.hasMatch()) {
            server.url = m.captured(1);
            break;
        }
    }
    static const QRegularExpression demo(QStringLiteral("^\\s+(\\w+)\\s+(\\S+)\\s+\\("),
                                         QRegularExpression::MultilineOption);
    for (auto it = demo.globalMatch(output); it.hasNext();) {
        const auto m = it.next();
        server.passwords.insert(m.captured(1), m.captured(2));
    }
    return !server.url.isEmpty() && server.passwords.size() >= 3;
}

} // namespace tolvane::bench
