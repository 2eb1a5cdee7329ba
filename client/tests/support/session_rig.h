#pragma once

#include "app/app_controller.h"
#include "combined_server.h"
#include "fake_call_server.h"
#include "fake_signalling_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <memory>

namespace tolvane::test {

// A scripted server as one address (REST and signalling) with alice's session, and the options of a
// controller that talks to it with short signalling timings and test audio. Alice (1) has the
// contacts bob (2, online) and carol (3, offline).
class SessionRig {
public:
    SessionRig();
    ~SessionRig();

    static QJsonObject userJson(qint64 id = 1, const QString& name = QStringLiteral("alice"));
    static QJsonObject contactJson(qint64 id, const QString& name, const QString& presence,
                                   const QJsonValue& lastSeen = QJsonValue::Null);
    static QJsonArray contactsJson();
    static QJsonObject historyJson();

    [[nodiscard]] AppController::Options
    options(std::chrono::milliseconds cleanupDelay = std::chrono::milliseconds(300)) const;
    [[nodiscard]] QString baseUrl() const { return front->baseUrl(); }

    // Starts the controller without a stored session and signs alice in; returns once the socket
    // is open and the refresh it started has been applied (the history then holds one call).
    void signIn(AppController& controller);

    FakeCallServer http;
    FakeSignallingServer signalling;
    std::unique_ptr<CombinedServer> front;
    QString storeService;
};

} // namespace tolvane::test
