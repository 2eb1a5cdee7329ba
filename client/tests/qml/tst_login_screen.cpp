// The real login screen and root window, offscreen, driven with keyboard and mouse; sign-in goes
// through a real controller to a scripted server.
#include "app/app_controller.h"
#include "fake_call_server.h"
#include "task_runner.h"

#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(TolvanePlugin)

using namespace tolvane;
using namespace tolvane::test;
using namespace Qt::StringLiterals;

namespace {

const QString loginPath = u"/api/auth/login"_s;
const QString updatesPath = u"/api/updates/latest"_s;

QJsonObject userJson() {
    return {{"id", 1}, {"username", "alice"}, {"displayName", "Alice A."}};
}

QJsonObject updateJson(const QString& version) {
    return {{"version", version},
            {"windows", QJsonObject{{"url", "/downloads/tolvane-" + version + ".msi"}}}};
}

// The screen the root window shows now.
QString shownScreen(QObject* root) {
    auto* loader = root->findChild<QObject*>(u"screen"_s);
    auto* shown = loader ? qvariant_cast<QObject*>(loader->property("item")) : nullptr;
    return shown ? shown->objectName() : QString();
}

QList<QObject*> updateDialogs(QObject* root) {
    QList<QObject*> dialogs;
    for (QObject* object : root->findChildren<QObject*>()) {
        if (QByteArray(object->metaObject()->className()).startsWith("UpdateDialog")) {
            dialogs << object;
        }
    }
    return dialogs;
}

const QByteArray loginWindow = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvane

ApplicationWindow {
    id: window
    required property AppController controller
    Material.theme: Material.Dark
    color: Theme.page
    width: 480
    height: 640
    visible: true
    LoginScreen {
        anchors.fill: parent
        controller: window.controller
    }
}
)";

} // namespace

class TestLoginScreen : public QObject {
    Q_OBJECT

    QQmlEngine* _engine = nullptr;
    QString _service;

    std::unique_ptr<QQuickWindow> show(const QByteArray& qml, const QVariantMap& properties) {
        QQmlComponent component(_engine);
        component.setData(qml, QUrl(u"qrc:/test/Window.qml"_s));
        std::unique_ptr<QObject> created(component.createWithInitialProperties(properties));
        if (!created) {
            qWarning() << component.errors();
            return {};
        }
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(created.release()));
        window->requestActivate();
        if (!QTest::qWaitForWindowActive(window.get())) {
            return {};
        }
        return window;
    }

    static QQuickItem* item(QQuickWindow* window, const char* name) {
        auto* found = window->findChild<QQuickItem*>(QString::fromLatin1(name));
        if (!found) {
            qFatal("no item %s", name);
        }
        return found;
    }

    static void type(QQuickWindow* window, const QString& text) {
        for (const QChar c : text) {
            QTest::keyClick(window, c.toLatin1());
        }
    }

    static void click(QQuickWindow* window, QQuickItem* target) {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }

    std::unique_ptr<AppController> controllerFor(const FakeCallServer& server) {
        AppController::Options options;
        options.serverUrl = server.baseUrl();
        options.secureStoreService = _service;
        auto controller = std::make_unique<AppController>(options);
        runTask(controller->initialize());
        return controller;
    }

private Q_SLOTS:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QQuickStyle::setStyle(u"Material"_s);
        _engine = new QQmlEngine(this);
        _engine->addImportPath(u":/qt/qml"_s);
    }

    void init() { _service = u"tolvane-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces); }

    void cleanup() { runTask(SecureStore(_service).remove(authTokenKey)); }

    void typeSubmitSeeProgressThenError() {
        FakeCallServer server;
        server.setReply("POST", loginPath,
                        ScriptedReply::json(401, QJsonObject{{"error", "Invalid username or password"}}));
        const auto controller = controllerFor(server);
        const auto window = show(loginWindow, {{u"controller"_s, QVariant::fromValue(controller.get())}});
        QVERIFY(window);
        QQuickItem* username = item(window.get(), "usernameField");
        QQuickItem* password = item(window.get(), "passwordField");
        QQuickItem* button = item(window.get(), "signInButton");
        QQuickItem* progress = button->findChild<QQuickItem*>(u"progress"_s);
        QVERIFY(progress);
        QQuickItem* message = item(window.get(), "messageText");

        QVERIFY(username->hasActiveFocus());
        QVERIFY(button->isEnabled());
        QVERIFY(!progress->isVisible());
        QVERIFY(!message->isVisible());

        type(window.get(), u"  alice "_s);
        // Enter in the username field moves on to the password and does not sign in.
        QTest::keyClick(window.get(), Qt::Key_Return);
        QVERIFY(password->hasActiveFocus());
        QVERIFY(server.requests(loginPath).isEmpty());
        QCOMPARE(QQmlProperty::read(password, u"echoMode"_s).toInt(), 2); // TextInput.Password

        type(window.get(), u" pass word"_s);
        QTest::keyClick(window.get(), Qt::Key_Return);

        // The sign-in has started: progress in the button, button disabled, focus off the fields.
        QVERIFY(progress->isVisible());
        QCOMPARE(progress->width(), 18.0);
        QCOMPARE(progress->height(), 18.0);
        QVERIFY(!button->isEnabled());
        QVERIFY(!password->hasActiveFocus());
        QVERIFY(!username->hasActiveFocus());

        QTRY_VERIFY_WITH_TIMEOUT(message->isVisible(), 20000);
        QCOMPARE(QQmlProperty::read(message, u"text"_s).toString(), u"Invalid username or password"_s);
        QVERIFY(button->isEnabled());
        QVERIFY(!progress->isVisible());

        const auto logins = server.requests(loginPath);
        QCOMPARE(logins.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(logins.first().body).object();
        QCOMPARE(body.value("username").toString(), u"alice"_s);
        QCOMPARE(body.value("password").toString(), u" pass word"_s);
        // The fields keep what was typed.
        QCOMPARE(QQmlProperty::read(username, u"text"_s).toString(), u"  alice "_s);
    }

    void emptyFieldsStillSignIn() {
        FakeCallServer server;
        server.setReply("POST", loginPath,
                        ScriptedReply::json(401, QJsonObject{{"error", "Missing credentials"}}));
        const auto controller = controllerFor(server);
        const auto window = show(loginWindow, {{u"controller"_s, QVariant::fromValue(controller.get())}});
        QVERIFY(window);

        click(window.get(), item(window.get(), "signInButton"));

        QTRY_COMPARE_WITH_TIMEOUT(server.requests(loginPath).size(), 1, 20000);
        const QJsonObject body = QJsonDocument::fromJson(server.requests(loginPath).first().body).object();
        QCOMPARE(body, (QJsonObject{{"username", ""}, {"password", ""}}));
        QTRY_COMPARE_WITH_TIMEOUT(QQmlProperty::read(item(window.get(), "messageText"), u"text"_s).toString(),
                                  u"Missing credentials"_s, 20000);
    }

    void passwordToggleKeepsText() {
        FakeCallServer server;
        const auto controller = controllerFor(server);
        const auto window = show(loginWindow, {{u"controller"_s, QVariant::fromValue(controller.get())}});
        QVERIFY(window);
        QQuickItem* password = item(window.get(), "passwordField");
        QQuickItem* toggle = item(window.get(), "passwordToggle");
        const auto tooltip = [toggle] {
            return QQmlProperty(toggle, u"ToolTip.text"_s, qmlContext(toggle)).read().toString();
        };
        password->forceActiveFocus();
        type(window.get(), u"s3cret"_s);
        QCOMPARE(tooltip(), u"Show password"_s);

        click(window.get(), toggle);
        QCOMPARE(QQmlProperty::read(password, u"echoMode"_s).toInt(), 0); // TextInput.Normal
        QCOMPARE(tooltip(), u"Hide password"_s);
        QCOMPARE(QQmlProperty::read(password, u"text"_s).toString(), u"s3cret"_s);
        // The toggle does not take the focus from the field.
        QVERIFY(password->hasActiveFocus());

        click(window.get(), toggle);
        QCOMPARE(QQmlProperty::read(password, u"echoMode"_s).toInt(), 2);
        QCOMPARE(tooltip(), u"Show password"_s);
        QCOMPARE(QQmlProperty::read(password, u"text"_s).toString(), u"s3cret"_s);
        QVERIFY(server.requests(loginPath).isEmpty());
    }

    void columnFitsTheWindow_data() {
        QTest::addColumn<QSize>("windowSize");
        QTest::addColumn<qreal>("columnWidth");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("wide and tall") << QSize(900, 700) << 420.0 << false;
        QTest::newRow("narrow") << QSize(300, 700) << 252.0 << false;
        QTest::newRow("short") << QSize(600, 240) << 420.0 << true;
    }

    void columnFitsTheWindow() {
        QFETCH(QSize, windowSize);
        QFETCH(qreal, columnWidth);
        QFETCH(bool, scrolls);
        FakeCallServer server;
        const auto controller = controllerFor(server);
        const auto window = show(loginWindow, {{u"controller"_s, QVariant::fromValue(controller.get())}});
        QVERIFY(window);
        window->resize(windowSize);
        QQuickItem* column = item(window.get(), "loginColumn");
        QQuickItem* scroller = item(window.get(), "loginScroller");

        QTRY_COMPARE(scroller->height(), qreal(windowSize.height()));
        QTRY_COMPARE(column->width(), columnWidth);
        QCOMPARE(column->x() + column->width() / 2, scroller->width() / 2);
        QCOMPARE(QQmlProperty::read(scroller, u"contentHeight"_s).toReal() > scroller->height(), scrolls);
    }

    void operationsResolveInQml() {
        FakeCallServer server;
        server.setReply("POST", loginPath, ScriptedReply::json(401, QJsonObject{{"error", "No"}}));
        const auto controller = controllerFor(server);
        QQmlComponent component(_engine);
        component.setData(R"(
import QtQml
import Tolvane
QtObject {
    required property AppController controller
    property var added: "pending"
    property var signedIn: "pending"
    Component.onCompleted: {
        controller.addContactByPhoneQml("+4917012345").then(reason => added = reason);
        controller.loginQml("alice", "pw").then(ok => signedIn = ok);
    }
}
)",
                          QUrl(u"qrc:/test/Operations.qml"_s));
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{u"controller"_s, QVariant::fromValue(controller.get())}}));
        QVERIFY2(object, qPrintable(component.errorString()));

        QTRY_COMPARE_WITH_TIMEOUT(object->property("added").toString(), authenticationRequiredText, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(object->property("signedIn"), QVariant(false), 20000);
    }

    void rootShowsLoginAfterStartWithoutSession() {
        QQmlComponent component(_engine, QUrl(u"qrc:/qt/qml/Tolvane/ui/Main.qml"_s));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QCOMPARE(window->title(), u"Tolvane"_s);
        auto* controller = qvariant_cast<AppController*>(root->property("controller"));
        QVERIFY(controller);

        QTRY_VERIFY_WITH_TIMEOUT(controller->initialized(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QQuickItem*>(u"usernameField"_s), 20000);
        QCOMPARE(controller->message(), std::nullopt);
    }

    void rootChoosesTheScreen_data() {
        QTest::addColumn<QString>("initialized");
        QTest::addColumn<QString>("signedIn");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("screen");
        QTest::newRow("starting") << u"false"_s << u"false"_s << u"undefined"_s << u"loadingScreen"_s;
        QTest::newRow("starting, whatever the session")
            << u"false"_s << u"true"_s << u"({})"_s << u"loadingScreen"_s;
        QTest::newRow("signed out") << u"true"_s << u"false"_s << u"undefined"_s << u"loginScreen"_s;
        QTest::newRow("signed out with a call left")
            << u"true"_s << u"false"_s << u"({})"_s << u"loginScreen"_s;
        QTest::newRow("signed in") << u"true"_s << u"true"_s << u"undefined"_s << u"homeScreen"_s;
        QTest::newRow("in a call") << u"true"_s << u"true"_s << u"({phase: 1})"_s << u"callScreen"_s;
    }

    void rootChoosesTheScreen() {
        QFETCH(QString, initialized);
        QFETCH(QString, signedIn);
        QFETCH(QString, call);
        QFETCH(QString, screen);
        QQmlComponent component(_engine, QUrl(u"qrc:/qt/qml/Tolvane/ui/Main.qml"_s));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));

        QQmlExpression choice(qmlContext(root.get()), root.get(),
                              u"screenFor(%1, %2, %3) === %4"_s.arg(initialized, signedIn, call, screen));
        QCOMPARE(choice.evaluate(), QVariant(true));
        QVERIFY(!choice.hasError());
    }

    // The root on a real controller: the screens follow the session, and a newer version found at
    // start is offered once, over whatever screen shows.
    void rootFollowsTheSessionAndOffersTheUpdateOnce() {
        FakeCallServer server;
        server.setReply("POST", loginPath,
                        ScriptedReply::json(200, QJsonObject{{"token", "tok-1"}, {"user", userJson()}}));
        server.setReply("GET", u"/api/contacts"_s,
                        ScriptedReply::json(200, QJsonObject{{"contacts", QJsonArray{}}}));
        server.setReply("GET", u"/api/calls/history"_s,
                        ScriptedReply::json(200, QJsonObject{{"calls", QJsonArray{}}}));
        server.setReply("POST", u"/api/auth/logout"_s, ScriptedReply::raw(200, {}));
        server.setReply("GET", updatesPath, ScriptedReply::json(200, updateJson(u"0.3.0"_s)));
        AppController::Options options;
        options.serverUrl = server.baseUrl();
        options.secureStoreService = _service;
        QList<QUrl> opened;
        options.openUrl = [&opened](const QUrl& url) {
            opened << url;
            return true;
        };
        AppController controller(options);

        QQmlComponent component(_engine, QUrl(u"qrc:/qt/qml/Tolvane/ui/Main.qml"_s));
        std::unique_ptr<QObject> root(
            component.createWithInitialProperties({{u"controller"_s, QVariant::fromValue(&controller)}}));
        QVERIFY2(root, qPrintable(component.errorString()));
        QCOMPARE(shownScreen(root.get()), u"loadingScreen"_s);

        QTRY_COMPARE_WITH_TIMEOUT(shownScreen(root.get()), u"loginScreen"_s, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(updateDialogs(root.get()).size(), 1, 20000);
        QObject* dialog = updateDialogs(root.get()).first();
        QTRY_VERIFY(dialog->property("visible").toBool());
        QCOMPARE(dialog->findChild<QObject*>(u"text"_s)->property("text").toString(),
                 u"Tolvane 0.3.0 is available. Download and install the update."_s);

        QVERIFY(runTask(controller.login(u"alice"_s, u"pw"_s)));
        QTRY_COMPARE_WITH_TIMEOUT(shownScreen(root.get()), u"homeScreen"_s, 20000);
        // Later notifications with the same version offer nothing more.
        runTask(controller.checkForUpdates());
        QTest::qWait(50);
        QCOMPARE(updateDialogs(root.get()).size(), 1);

        QMetaObject::invokeMethod(dialog, "close");
        QTRY_COMPARE(updateDialogs(root.get()).size(), 0);
        runTask(controller.checkForUpdates());
        QTest::qWait(50);
        QCOMPARE(updateDialogs(root.get()).size(), 0);

        // Another version is offered again.
        server.setReply("GET", updatesPath, ScriptedReply::json(200, updateJson(u"0.4.0"_s)));
        runTask(controller.checkForUpdates());
        QTRY_COMPARE_WITH_TIMEOUT(updateDialogs(root.get()).size(), 1, 20000);
        // The offered update goes back to the controller as it came: "Download" opens its address.
        QMetaObject::invokeMethod(updateDialogs(root.get()).first(), "download");
        QTRY_COMPARE_WITH_TIMEOUT(updateDialogs(root.get()).size(), 0, 20000);
        QCOMPARE(opened, (QList<QUrl>{QUrl(server.baseUrl() + u"/downloads/tolvane-0.4.0.msi"_s)}));

        runTask(controller.logout());
        QTRY_COMPARE_WITH_TIMEOUT(shownScreen(root.get()), u"loginScreen"_s, 20000);
    }
};

QTEST_MAIN(TestLoginScreen)
#include "tst_login_screen.moc"
