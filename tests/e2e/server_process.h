#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The tolvane-server executable run as an operator would run it: accounts made with `user add`,
// `serve` on a loopback port with one SQLite file, stopped with SIGTERM or killed outright.
class ServerProcess {
public:
    explicit ServerProcess(QString databasePath);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Creates an account; the password goes in on standard input. Empty on success, else the output.
    static QString addUser(const QString& databasePath, const QString& username, const QString& displayName,
                           const QString& phone, const QString& password);

    // Serves on 127.0.0.1:port (0: a free port) and returns once the server listens. Empty on
    // success, else what went wrong with the server's output.
    QString start(quint16 port = 0, QStringList extraArguments = {});
    // SIGTERM, and waits for the exit.
    void stop();
    // SIGKILL: the server vanishes without closing anything.
    void kill();

    [[nodiscard]] bool running() const { return _process.state() != QProcess::NotRunning; }
    [[nodiscard]] quint16 port() const { return _port; }
    [[nodiscard]] QString baseUrl() const;
    [[nodiscard]] const QString& databasePath() const { return _databasePath; }
    [[nodiscard]] QByteArray output() const { return _output; }

private:
    QString _databasePath;
    QProcess _process;
    QByteArray _output;
    quint16 _port = 0;
};
