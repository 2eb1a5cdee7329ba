/*
 * Runs the QML quick tests against a real AppController that talks HTTP to a scripted server.
 * Setup creates a Live object once the QML engine exists and publishes it as the context property
 * live. Through it, test scripts reach the controller and can count requests or read bodies the
 * server received. The server answers sign-in, profile, contacts, history and logout with fixed
 * data, and answers adding a contact with 404 and a user-not-found error.
 */
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QStandardPaths>
#include <QtQuickTest>

#include "app/app_controller.h"
#include "fake_call_server.h"

// Links the statically built QML module, so its types resolve in the test engine.
Q_IMPORT_QML_PLUGIN(TolvanePlugin)

using tolvane::test::FakeCallServer;
using tolvane::test::ScriptedReply;

// The screens on a real controller that signs in against a scripted server.
class Live : public QObject {
    Q_OBJECT
    Q_PROPERTY(tolvane::AppController* controller READ controller CONSTANT)

public:
    Live() {
        _server.setReply("POST", QStringLiteral("/api/auth/login"),
                         ScriptedReply::json(200, QJsonObject{{"token", "ui-token"}, {"user", user()}}));
        _server.setReply("GET", QStringLiteral("/api/me"),
                         ScriptedReply::json(200, QJsonObject{{"user", user()}}));
        // Contact 3 has the short name cy and presence busy. The history row below is a missed
        // call from cy to the signed-in user 7.
        _server.setReply(
            "GET", QStringLiteral("/api/contacts"),
            ScriptedReply::json(200, QJsonObject{{"contacts", QJsonArray{
                                                                  contact(2, "Bob Stone", "online"),
                                                                  contact(3, "cy", "busy"),
                                                              }}}));
        _server.setReply(
            "GET", QStringLiteral("/api/calls/history"),
            ScriptedReply::json(200, QJsonObject{{"calls", QJsonArray{QJsonObject{
                                                               {"id", "h1"},
                                                               {"callerId", 3},
                                                               {"callerName", "cy"},
                                                               {"calleeId", 7},
                                                               {"calleeName", "Ann Lee"},
                                                               {"startTime", "2025-03-07T18:30:00"},
                                                               {"status", "missed"},
                                                           }}}}));
        _server.setReply("POST", QStringLiteral("/api/contacts"),
                         ScriptedReply::json(404, QJsonObject{{"error", "User not found"}}));
        _server.setReply("POST", QStringLiteral("/api/auth/logout"), ScriptedReply::json(200, QJsonObject{}));

        tolvane::AppController::Options options;
        options.serverUrl = _server.baseUrl();
        // A fixed store service name shared by every run of this test.
        options.secureStoreService = QStringLiteral("TolvaneUiTest");
        // Parented to Live, so it is destroyed with it.
        _controller = new tolvane::AppController(options, this);
    }

    [[nodiscard]] tolvane::AppController* controller() const { return _controller; }

    Q_INVOKABLE [[nodiscard]] int requestCount(const QString& method, const QString& path) const {
        int count = 0;
        // Counts every request to the path whose method matches exactly as Latin-1 bytes.
        for (const auto& request : _server.requests(path)) {
            count += request.method == method.toLatin1() ? 1 : 0;
        }
        return count;
    }

    Q_INVOKABLE [[nodiscard]] QString lastBody(const QString& path) const {
        const auto requests = _server.requests(path);
        // Empty when nothing was sent to the path; otherwise the newest request's body, decoded as
        // UTF-8.
        return requests.isEmpty() ? QString() : QString::fromUtf8(requests.last().body);
    }

private:
    static QJsonObject user() { return {{"id", 7}, {"username", "ann.lee"}, {"displayName", "Ann Lee"}}; }
    static QJsonObject contact(int id, const char* name, const char* presence) {
        // The username is derived from the id, so contact 2 is user2, while the display name is
        // the one passed.
        return {{"id", id},
                {"username", QStringLiteral("user%1").arg(id)},
                {"displayName", name},
                {"presence", presence}};
    }

    FakeCallServer _server;
    tolvane::AppController* _controller = nullptr;
};

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    // Runs before any engine exists, so standard paths are in test mode before the controller is
    // created.
    void applicationAvailable() { QStandardPaths::setTestModeEnabled(true); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral(":/qt/qml"));
        // Live, with its server and controller, is created only here, after the import path is
        // set. cleanupTestCase destroys it.
        _live = std::make_unique<Live>();
        engine->rootContext()->setContextProperty(QStringLiteral("live"), _live.get());
    }
    void cleanupTestCase() { _live.reset(); }

private:
    std::unique_ptr<Live> _live;
};

QUICK_TEST_MAIN_WITH_SETUP(ui_live, Setup)

#include "tst_ui_live.moc"
