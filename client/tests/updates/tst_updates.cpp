// The update check and download of the controller against a scripted server.
#include "app/app_controller.h"
#include "fake_call_server.h"
#include "models/json.h"
#include "task_runner.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// Registered so that std::optional<AppUpdate> can serve as a QTest data column in check_data and
// be read back with QFETCH.
Q_DECLARE_METATYPE(std::optional<tolvane::AppUpdate>)

namespace {

// The controller polls this path for the update descriptor. Each test scripts the reply here and
// counts the requests made to it.
const QString updatesPath = u"/api/updates/latest"_s;
const QString earlierUrl = u"https://downloads.example.test/tolvane-0.2.0.msi"_s;
// The update that startedWithEarlierUpdate leaves in the controller. Rows whose new check yields
// nothing usable expect the controller to still hold exactly this value afterwards.
const AppUpdate earlier{u"0.2.0"_s, earlierUrl};

// The reply body carries a version, a windows package and a linux entry whose url is a number. The
// rows with a well-formed windows package expect success anyway, so the check must not reject the
// linux entry.
QJsonObject descriptor(const QString& version, const QJsonObject& windows) {
    return {{"version", version}, {"windows", windows}, {"linux", QJsonObject{{"url", 5}}}};
}

// A package whose fields all have the expected types: url as a string, sha256 as a string and size
// as an integer. Rows that test type checking build their own object instead.
QJsonObject package(const QString& url) {
    return {{"url", url}, {"sha256", "9f86d081884c7d659a2feaa0c55ad015"}, {"size", 48211456}};
}

} // namespace

class TestUpdates : public QObject {
    Q_OBJECT

    QString _service;
    // Every URL passed to the stubbed openUrl, in call order. The download tests count it to see
    // whether the system was asked at all. init clears it.
    QList<QUrl> _opened;

    // Points the controller at the given server and uses this test's own secure-store service
    // name. The 20 s connect and response-head limits apply to every call. openUrl is replaced so
    // that nothing is launched: it records the target and reports success.
    AppController::Options options(const QString& url) {
        AppController::Options o;
        o.serverUrl = url;
        o.secureStoreService = _service;
        o.api.connect = 20s;
        o.api.responseHead = 20s;
        o.openUrl = [this](const QUrl& target) {
            _opened.append(target);
            return true;
        };
        return o;
    }

    // A controller whose start-up check found `earlier`.
    std::unique_ptr<AppController> startedWithEarlierUpdate(FakeCallServer& server) {
        // The 0.2.0 descriptor with earlierUrl as its absolute url, which the controller takes
        // unchanged, so update() can equal `earlier` exactly.
        server.setReply("GET", updatesPath,
                        ScriptedReply::json(200, descriptor(u"0.2.0"_s, package(earlierUrl))));
        auto controller = std::make_unique<AppController>(options(server.baseUrl()));
        // initialize returns before the start-up check has finished (see
        // startupStartsTheCheckWithoutWaiting), so the result has to be polled for below.
        runTask(controller->initialize());
        // QTRY_COMPARE bails out with a plain `return`, which does not compile in a function
        // returning unique_ptr. The void lambda absorbs that return: on a timeout the test is
        // marked failed and the controller is still returned.
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(controller->update(), std::optional(earlier), 20000);
        }();
        return controller;
    }

private Q_SLOTS:
    // QStandardPaths test mode moves the standard locations to test-only directories, so these
    // tests never read or write the user's real data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init() {
        // Runs before every test function and every data row. A new UUID gives each one a service
        // name that no earlier run has used.
        _service = u"tolvane-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
        _opened.clear();
    }

    // The held reply keeps the start-up check open. So initialize completing while
    // checkingForUpdates() is still true shows that start-up does not await the check.
    void startupStartsTheCheckWithoutWaiting() {
        FakeCallServer server;
        server.setReply("GET", updatesPath, ScriptedReply::holding());
        AppController controller(options(server.baseUrl()));

        runTask(controller.initialize());

        QVERIFY(controller.initialized());
        QVERIFY(controller.checkingForUpdates());
        // Polled because the request is sent after initialize has already returned.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(updatesPath).size(), 1, 20000);
        // The descriptor is public: no session token goes with it.
        QCOMPARE(server.requests(updatesPath).first().header("authorization"), std::nullopt);
    }

    // The columns are: reply is the second descriptor served; result is what checkForUpdates
    // returns; after is update() afterwards; malformed is whether MalformedDataError must escape.
    // "{base}" stands for the server address, which is known only once the server exists in check.
    void check_data() {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<std::optional<AppUpdate>>("result");
        QTest::addColumn<std::optional<AppUpdate>>("after");
        QTest::addColumn<bool>("malformed");

        const std::optional<AppUpdate> none;
        const auto found = [](const QString& version, const QString& url) {
            return std::optional(AppUpdate{version, url});
        };
        const auto ok = [](const QJsonObject& body) {
            return ScriptedReply::json(200, body);
        };

        // 0.1.2 and 0.1.1 clear the update, so 0.1.2 counts as not newer than what is installed. A
        // reply without any version clears it too.
        QTest::newRow("installed version clears the update")
            << ok(descriptor(u"0.1.2"_s, package(u"/t.msi"_s))) << none << none << false;
        QTest::newRow("older version clears the update")
            << ok(descriptor(u"0.1.1"_s, package(u"/t.msi"_s))) << none << none << false;
        QTest::newRow("no version clears the update") << ok(QJsonObject{}) << none << none << false;
        // A newer version with no windows package, or one without a url, returns nothing. The
        // earlier update is kept rather than cleared.
        QTest::newRow("newer without windows keeps the earlier update")
            << ok(QJsonObject{{"version", "0.3.0"}}) << none << std::optional(earlier) << false;
        QTest::newRow("newer without url keeps the earlier update")
            << ok(descriptor(u"0.3.0"_s, QJsonObject{{"size", 12}})) << none << std::optional(earlier)
            << false;
        // A leading-slash path is joined to the server base. For example
        // "/downloads/Tolvane%20Setup.msi" becomes base + "/downloads/Tolvane%20Setup.msi", and
        // the percent-escape stays encoded.
        QTest::newRow("path resolved against the server")
            << ok(descriptor(u"0.3.0"_s, package(u"/downloads/Tolvane%20Setup.msi"_s)))
            << found(u"0.3.0"_s, u"{base}/downloads/Tolvane%20Setup.msi"_s)
            << found(u"0.3.0"_s, u"{base}/downloads/Tolvane%20Setup.msi"_s) << false;
        // A reference with no leading slash still ends up directly under the base, as base +
        // "/files/t.msi".
        QTest::newRow("relative reference resolved against the server")
            << ok(descriptor(u"0.3.0"_s, QJsonObject{{"url", "files/t.msi"}}))
            << found(u"0.3.0"_s, u"{base}/files/t.msi"_s) << found(u"0.3.0"_s, u"{base}/files/t.msi"_s)
            << false;
        // An absolute url is kept byte for byte: "a/../" is not collapsed and "%2F" in the query
        // is not decoded.
        QTest::newRow("absolute url taken unchanged")
            << ok(descriptor(u"0.3.0"_s, package(u"https://cdn.example.test/a/../t.msi?sig=A%2Fb"_s)))
            << found(u"0.3.0"_s, u"https://cdn.example.test/a/../t.msi?sig=A%2Fb"_s)
            << found(u"0.3.0"_s, u"https://cdn.example.test/a/../t.msi?sig=A%2Fb"_s) << false;
        // Each wrongly typed field raises MalformedDataError, returns nothing and keeps the
        // earlier update. A string size and a fractional size are both wrong types.
        QTest::newRow("size as a string")
            << ok(descriptor(u"0.3.0"_s, QJsonObject{{"url", "/t.msi"}, {"size", "48211456"}})) << none
            << std::optional(earlier) << true;
        QTest::newRow("size with a fraction")
            << ok(descriptor(u"0.3.0"_s, QJsonObject{{"url", "/t.msi"}, {"size", 1.5}})) << none
            << std::optional(earlier) << true;
        QTest::newRow("sha256 as a number")
            << ok(descriptor(u"0.3.0"_s, QJsonObject{{"url", "/t.msi"}, {"sha256", 7}})) << none
            << std::optional(earlier) << true;
        QTest::newRow("url as a number")
            << ok(descriptor(u"0.3.0"_s, QJsonObject{{"url", 7}})) << none << std::optional(earlier) << true;
        QTest::newRow("url that does not parse")
            << ok(descriptor(u"0.3.0"_s, package(u"https://[cdn.example.test/t.msi"_s))) << none
            << std::optional(earlier) << true;
        QTest::newRow("windows as a string") << ok(QJsonObject{{"version", "0.3.0"}, {"windows", "/t.msi"}})
                                             << none << std::optional(earlier) << true;
        QTest::newRow("version as a number")
            << ok(QJsonObject{{"version", 3}, {"windows", package(u"/t.msi"_s)}}) << none
            << std::optional(earlier) << true;
        // Transport-level failures (an error status, or a body that is not JSON) are not malformed
        // data. They return nothing without throwing and keep the earlier update.
        QTest::newRow("server error keeps the earlier update")
            << ScriptedReply::json(500, QJsonObject{{"error", "Boom"}}) << none << std::optional(earlier)
            << false;
        QTest::newRow("reply that is not JSON keeps the earlier update")
            << ScriptedReply::raw(200, "<html>", "text/html") << none << std::optional(earlier) << false;
    }

    void check() {
        QFETCH(ScriptedReply, reply);
        QFETCH(std::optional<AppUpdate>, result);
        QFETCH(std::optional<AppUpdate>, after);
        QFETCH(bool, malformed);
        FakeCallServer server;
        // The start-up check has already made one request, which is why two are expected at the
        // end.
        const auto controller = startedWithEarlierUpdate(server);
        QVERIFY(!controller->checkingForUpdates());
        // Loops over pointers to both expected values so that "{base}" is replaced in place with
        // the live server address.
        for (auto* expected : {&result, &after}) {
            if (*expected) {
                (*expected)->url.replace(u"{base}"_s, server.baseUrl());
            }
        }
        server.setReply("GET", updatesPath, reply);
        // Records checkingForUpdates() at every changed emission. Rows that clear the update still
        // expect exactly {true, false}, so the update change must come in the same emission that
        // ends the check.
        QList<bool> checking;
        connect(controller.get(), &AppController::changed, this,
                [&] { checking.append(controller->checkingForUpdates()); });

        std::optional<AppUpdate> returned;
        bool raisedMalformed = false;
        try {
            // runTask drives the coroutine to completion and hands back its value. An exception
            // thrown inside it reaches this catch.
            returned = runTask(controller->checkForUpdates());
        } catch (const MalformedDataError&) {
            raisedMalformed = true;
        }

        QCOMPARE(raisedMalformed, malformed);
        QCOMPARE(returned, result);
        QCOMPARE(controller->update(), after);
        // Screens see the check start and end, whatever the outcome.
        QCOMPARE(checking, (QList<bool>{true, false}));
        // No outcome of the check, including failures, sets a user-visible message.
        QCOMPARE(controller->message(), std::nullopt);
        QCOMPARE(server.requests(updatesPath).size(), 2);
    }

    void secondCheckWhileOneRunsSendsNothing() {
        FakeCallServer server;
        const auto controller = startedWithEarlierUpdate(server);
        auto later = ScriptedReply::json(200, descriptor(u"0.3.0"_s, package(u"/t3.msi"_s)));
        // The 300 ms delay keeps the first check in flight while the second one is made.
        later.delay = 300ms;
        server.setReply("GET", updatesPath, later);

        // Not awaited yet. checkingForUpdates() being true right after the call shows that the
        // check has already begun.
        auto first = controller->checkForUpdates();
        QVERIFY(controller->checkingForUpdates());
        // Completes at once with what is known now.
        QCOMPARE(runTask(controller->checkForUpdates()), std::optional(earlier));
        // The second call completed without ending the first check.
        QVERIFY(controller->checkingForUpdates());

        const auto found = runTask(std::move(first));
        QCOMPARE(found, std::optional(AppUpdate{u"0.3.0"_s, server.baseUrl() + u"/t3.msi"_s}));
        QVERIFY(!controller->checkingForUpdates());
        // The start-up request plus the first check only, so the overlapping call sent nothing.
        QCOMPARE(server.requests(updatesPath).size(), 2);
    }

    void unreachableServerKeepsTheUpdate() {
        auto server = std::make_unique<FakeCallServer>();
        const auto controller = startedWithEarlierUpdate(*server);
        // Destroying the server closes its port, so the next request cannot connect.
        server.reset();

        QCOMPARE(runTask(controller->checkForUpdates()), std::nullopt);
        QCOMPARE(controller->update(), std::optional(earlier));
        QVERIFY(!controller->checkingForUpdates());
        QCOMPARE(controller->message(), std::nullopt);
    }

    // Only http and https, with either letter case in the scheme, are handed over, and only with a
    // host. Other schemes, a URL without a host, an unparsable URL and an empty URL are all
    // refused.
    void downloadHandsOnlyWebAddressesToTheSystem_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("handedOver");
        QTest::newRow("https") << u"https://downloads.example.test/t.msi"_s << true;
        QTest::newRow("http") << u"http://127.0.0.1:8080/t.msi"_s << true;
        QTest::newRow("upper-case scheme") << u"HTTPS://downloads.example.test/t.msi"_s << true;
        QTest::newRow("file") << u"file:///C:/Windows/System32/calc.exe"_s << false;
        QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::newRow("custom handler") << u"ms-settings:windowsupdate"_s << false;
        QTest::newRow("no host") << u"https:///t.msi"_s << false;
        QTest::newRow("not a URL") << u"https://[downloads"_s << false;
        QTest::newRow("empty") << QString() << false;
    }

    void downloadHandsOnlyWebAddressesToTheSystem() {
        QFETCH(QString, url);
        QFETCH(bool, handedOver);
        // No server runs here. The download result depends only on the URL check and on openUrl.
        AppController controller(options(u"http://127.0.0.1:9"_s));

        QCOMPARE(runTask(controller.downloadUpdate(AppUpdate{u"0.3.0"_s, url})), handedOver);
        QCOMPARE(_opened.size(), handedOver ? 1 : 0);
        if (handedOver) {
            // Compared as QUrl values rather than text, so the upper-case row compares after
            // QUrl's own parsing.
            QCOMPARE(_opened.first(), QUrl(url));
        }
    }

    void downloadReportsTheSystemsRefusal() {
        auto o = options(u"http://127.0.0.1:9"_s);
        // The system declining to open the URL makes downloadUpdate resolve false.
        o.openUrl = [](const QUrl&) {
            return false;
        };
        AppController controller(o);
        QVERIFY(!runTask(controller.downloadUpdate(earlier)));
    }

    // What the screens get: the update as a value or null, a download answer even when asking the
    // system fails, and no answer at all for a malformed descriptor.
    void operationsResolveInQml() {
        FakeCallServer server;
        auto o = options(server.baseUrl());
        // Shared, so that every copy of the lambda stored in the options counts into the same
        // integer.
        auto asked = std::make_shared<int>(0);
        o.openUrl = [asked](const QUrl&) -> bool {
            ++*asked;
            throw std::runtime_error("no handler");
        };
        // The start-up descriptor offers 0.1.2, which is not newer, so no update exists yet and
        // checkNone resolves to null.
        server.setReply("GET", updatesPath,
                        ScriptedReply::json(200, descriptor(u"0.1.2"_s, package(u"/t.msi"_s))));
        AppController controller(o);
        runTask(controller.initialize());
        // Waiting here keeps checkNone from overlapping the start-up check; an overlapping call
        // would send no request and upset the count of 4 below.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.checkingForUpdates(), 20000);

        QQmlEngine engine;
        QQmlComponent component(&engine);
        // Each property starts as "pending", so a promise that never settles can be told apart
        // from one that resolves to null or false.
        component.setData(R"(
import QtQml
QtObject {
    required property var controller
    property var none: "pending"
    property var found: "pending"
    property string version
    property var opened: "pending"
    property var refused: "pending"
    property var malformed: "pending"
    function checkNone() { controller.checkForUpdatesQml().then(u => none = u); }
    function checkFound() {
        controller.checkForUpdatesQml().then(u => {
            found = u;
            version = u.version;
            controller.downloadUpdateQml(u).then(ok => opened = ok);
            controller.downloadUpdateQml({"version": "0.3.0", "url": "https://x.test/t.msi"}).then(ok => refused = ok);
        });
    }
    function checkMalformed() { controller.checkForUpdatesQml().then(u => malformed = u); }
}
)",
                          QUrl(u"qrc:/test/Updates.qml"_s));
        // controller is a required property, so it has to be supplied at creation.
        std::unique_ptr<QObject> object(
            component.createWithInitialProperties({{u"controller"_s, QVariant::fromValue(&controller)}}));
        // A QML error leaves the object null, and the component error text is shown.
        QVERIFY2(object, qPrintable(component.errorString()));

        QMetaObject::invokeMethod(object.get(), "checkNone");
        QTRY_VERIFY_WITH_TIMEOUT(object->property("none").isNull(), 20000);

        server.setReply("GET", updatesPath,
                        ScriptedReply::json(200, descriptor(u"0.3.0"_s, package(u"/t.msi"_s))));
        QMetaObject::invokeMethod(object.get(), "checkFound");
        QTRY_COMPARE_WITH_TIMEOUT(object->property("version").toString(), u"0.3.0"_s, 20000);
        // The system was asked once and threw, yet the promise still resolves, to false.
        QTRY_COMPARE_WITH_TIMEOUT(object->property("opened"), QVariant(false), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(object->property("refused"), QVariant(false), 20000);
        // A plain object is not an update: the system is asked only once.
        QCOMPARE(*asked, 1);

        // A string size makes this descriptor malformed.
        server.setReply(
            "GET", updatesPath,
            ScriptedReply::json(200, descriptor(u"0.4.0"_s, QJsonObject{{"url", "/t.msi"}, {"size", "1"}})));
        QMetaObject::invokeMethod(object.get(), "checkMalformed");
        // Four requests in all: start-up, checkNone, checkFound and checkMalformed.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(updatesPath).size(), 4, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!controller.checkingForUpdates(), 20000);
        // Lets any queued promise callbacks run, so that "pending" really means the promise was
        // never resolved.
        QCoreApplication::processEvents();
        QCOMPARE(object->property("malformed"), QVariant(u"pending"_s));
        // The malformed check left the 0.3.0 update from checkFound in place.
        QCOMPARE(controller.update(), std::optional(AppUpdate{u"0.3.0"_s, server.baseUrl() + u"/t.msi"_s}));
    }
};

QTEST_MAIN(TestUpdates)
#include "tst_updates.moc"
