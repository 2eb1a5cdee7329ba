/*
 * Runs the server binary as a child process. addUser runs a single `user add` command to
 * completion and feeds the password on standard input. start launches `serve` on loopback and
 * reads merged output until the listening line gives the port. stop and kill end the process and
 * add what it printed last to the captured output, and the destructor calls stop. Failures come
 * back as text, and an empty string means success.
 */
#include "server_process.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

namespace {

// The binary path is fixed at build time by the TOLVANE_SERVER_BINARY macro.
const QString serverBinary = QStringLiteral(TOLVANE_SERVER_BINARY);
// One limit serves starting, `user add` and waiting for an exit.
constexpr int startLimitMs = 30000;

} // namespace

ServerProcess::ServerProcess(QString databasePath)
    : _databasePath(std::move(databasePath)) {
    // stderr is merged into stdout so that errors and the listening line are read from one stream.
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

ServerProcess::~ServerProcess() {
    stop();
}

QString ServerProcess::addUser(const QString& databasePath, const QString& username,
                               const QString& displayName, const QString& phone, const QString& password) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(serverBinary,
                  {QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("--db"), databasePath,
                   QStringLiteral("--username"), username, QStringLiteral("--display-name"), displayName,
                   QStringLiteral("--phone"), phone});
    process.write(password.toUtf8() + '\n');
    // Closing standard input ends the password input for the child.
    process.closeWriteChannel();
    if (!process.waitForFinished(startLimitMs)) {
        // On a timeout the child is killed and then reaped before the error is returned.
        process.kill();
        process.waitForFinished();
        return QStringLiteral("user add did not finish");
    }
    const QString output = QString::fromUtf8(process.readAll());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("user add failed: ") + output;
    }
    return {};
}

QString ServerProcess::start(quint16 port, QStringList extraArguments) {
    // A running instance is stopped first and the old output cleared, so a restart starts clean.
    stop();
    _output.clear();
    QStringList arguments{QStringLiteral("serve"), QStringLiteral("--listen"),
                          QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--db"), _databasePath};
    arguments += extraArguments;
    _process.start(serverBinary, arguments);
    if (!_process.waitForStarted(startLimitMs)) {
        return QStringLiteral("tolvane-server did not start: ") + _process.errorString();
    }
    static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    const QDeadlineTimer deadline(startLimitMs);
    // The loop also ends if the process exits. The whole output is matched again on each pass, so
    // a line split across reads is still found.
    while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
        _process.waitForReadyRead(100);
        _output += _process.readAll();
        const auto match = listening.match(QString::fromUtf8(_output));
        if (match.hasMatch()) {
            _port = match.captured(1).toUShort();
            return {};
        }
    }
    _output += _process.readAll();
    return QStringLiteral("tolvane-server is not listening: ") + QString::fromUtf8(_output);
}

void ServerProcess::stop() {
    if (!running()) {
        return;
    }
    _process.terminate();
    if (!_process.waitForFinished(startLimitMs)) {
        // If SIGTERM does not end the process within the limit, it is killed.
        kill();
    }
    _output += _process.readAll();
}

void ServerProcess::kill() {
    if (!running()) {
        return;
    }
    _process.kill();
    _process.waitForFinished(startLimitMs);
    _output += _process.readAll();
}

QString ServerProcess::baseUrl() const {
    // Before a successful start, _port is 0 and so is the port in this URL.
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}
