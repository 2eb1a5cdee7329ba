/*
 * Qt Test cases for the app models. They cover version comparison, mapping presence text, building
 * Contact, User and CallHistoryItem from JSON along with the list helpers, reading ISO date-times
 * into local time, copyWith on Contact and CallInfo, and reading a CallInfo from QML through the
 * Tolvane plugin. The object and array helpers parse fixture text and stop the run if it is not
 * the expected JSON shape. initTestCase pins the time zone before any test runs, so every
 * local-time expectation is in Europe/Berlin time.
 */
#include "models/app_models.h"
#include "models/json.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>
#include <QTimeZone>
#include <QtQml/qqmlextensionplugin.h>

#include <ctime>

// Links the statically built QML plugin so that `import Tolvane` resolves in readableFromQml.
Q_IMPORT_QML_PLUGIN(TolvanePlugin)

using namespace tolvane;
using namespace Qt::StringLiterals;

namespace {

// A broken fixture aborts with qFatal, so a typo in test JSON cannot pass as a model rejecting its
// input.
QJsonObject object(const QByteArray& text) {
    const auto parsed = json::parse(text);
    if (!parsed.value || !parsed.value->isObject()) {
        qFatal("bad test JSON: %s", text.constData());
    }
    return parsed.value->toObject();
}

QJsonArray array(const QByteArray& text) {
    const auto parsed = json::parse(text);
    if (!parsed.value || !parsed.value->isArray()) {
        qFatal("bad test JSON: %s", text.constData());
    }
    return parsed.value->toArray();
}

// The id, username and display name match the JSON fixtures, so rows differ only in avatar,
// presence and lastSeen.
Contact contact(std::optional<QString> avatar, Presence presence, std::optional<QString> lastSeen) {
    return Contact{7, u"ann"_s, u"Ann Lee"_s, std::move(avatar), presence, std::move(lastSeen)};
}

// A valid entry that historyEntryRules_data breaks one field at a time by text replacement.
const QByteArray historyEntry = R"({"id":"c1","callerId":7,"callerName":"Ann","calleeId":8,"calleeName":"Bo",
                                    "startTime":"2024-05-01T10:00:00Z","status":"answered"})";

} // namespace

class TestAppModels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        // Start times are converted to the machine's zone; pin it so expectations hold anywhere.
        qputenv("TZ", "Europe/Berlin");
        // tzset makes the C runtime reread TZ, so the local-time conversions in startTime follow
        // Berlin's offsets and clock changes.
        tzset();
    }

    void versionNewer_data() {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<bool>("newer");
        for (const char* v : {"0.1.3", "0.1.2.1", "0.2", "0.10.0", "1", "0.01.3", " 0 . 1 . 3 ", "+0.2",
                              "0.1.99999999999999999999", "0.1.2.0.0.1", "-0.2"}) {
            QTest::newRow(v) << QString::fromLatin1(v) << true;
        }
        for (const char* v : {"0.1.2", "0.1.2.0", "0.1", "0.0.9", "-1.5", "ver2.0", "0.2.0-beta", "0..3",
                              "0.2.", "", "1.2e3", "0x2", "0.1.2.-1", "0.1.1.9"}) {
            // Gives the empty candidate a readable row name.
            QTest::newRow(*v ? v : "empty") << QString::fromLatin1(v) << false;
        }
    }
    void versionNewer() {
        QFETCH(QString, candidate);
        QFETCH(bool, newer);
        QCOMPARE(isVersionNewer(candidate), newer);
    }

    // Only the exact lowercase words map to a presence. Capitals, padding, empty text and absence
    // all fall back to offline.
    void presenceText_data() {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<Presence>("presence");
        QTest::newRow("online") << std::optional(u"online"_s) << Presence::online;
        QTest::newRow("busy") << std::optional(u"busy"_s) << Presence::busy;
        QTest::newRow("offline") << std::optional(u"offline"_s) << Presence::offline;
        QTest::newRow("capital") << std::optional(u"Online"_s) << Presence::offline;
        QTest::newRow("padded") << std::optional(u" online"_s) << Presence::offline;
        QTest::newRow("empty") << std::optional(QString()) << Presence::offline;
        QTest::newRow("absent") << std::optional<QString>() << Presence::offline;
    }
    void presenceText() {
        QFETCH(std::optional<QString>, text);
        QFETCH(Presence, presence);
        QCOMPARE(presenceFromText(text), presence);
    }

    // Extra keys are ignored, and a null optional field reads as absent. Unknown presence text
    // becomes offline rather than an error, but any field of the wrong JSON type, or an id that is
    // not an integer literal, throws.
    void contactFromJson_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<Contact>("expected");
        QTest::newRow("all fields")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee","avatar":"a.png",
                              "presence":"busy","lastSeen":"yesterday","extra":[1]})")
            << true << contact(u"a.png"_s, Presence::busy, u"yesterday"_s);
        QTest::newRow("optional keys absent")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee"})") << true
            << contact(std::nullopt, Presence::offline, std::nullopt);
        QTest::newRow("optional keys null")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee","avatar":null,"presence":null,
                              "lastSeen":null})")
            << true << contact(std::nullopt, Presence::offline, std::nullopt);
        QTest::newRow("presence with capital")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee","presence":"Online"})") << true
            << contact(std::nullopt, Presence::offline, std::nullopt);
        QTest::newRow("online")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee","presence":"online"})") << true
            << contact(std::nullopt, Presence::online, std::nullopt);

        // Only fills the column for invalid rows, which throw before any comparison.
        const Contact none;
        QTest::newRow("id as digit string")
            << QByteArray(R"({"id":"7","username":"ann","displayName":"Ann Lee"})") << false << none;
        QTest::newRow("id with fraction")
            << QByteArray(R"({"id":7.0,"username":"ann","displayName":"Ann Lee"})") << false << none;
        QTest::newRow("id with exponent")
            << QByteArray(R"({"id":7e0,"username":"ann","displayName":"Ann Lee"})") << false << none;
        QTest::newRow("id null") << QByteArray(R"({"id":null,"username":"ann","displayName":"Ann Lee"})")
                                 << false << none;
        QTest::newRow("username missing")
            << QByteArray(R"({"id":7,"displayName":"Ann Lee"})") << false << none;
        QTest::newRow("displayName number")
            << QByteArray(R"({"id":7,"username":"ann","displayName":5})") << false << none;
        QTest::newRow("avatar number")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee","avatar":3})") << false << none;
        QTest::newRow("presence number")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee","presence":1})") << false
            << none;
        QTest::newRow("lastSeen object")
            << QByteArray(R"({"id":7,"username":"ann","displayName":"Ann Lee","lastSeen":{}})") << false
            << none;
    }
    void contactFromJson() {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(Contact, expected);
        if (valid) {
            QCOMPARE(Contact::fromJson(object(json)), expected);
        } else {
            QVERIFY_THROWS_EXCEPTION(MalformedDataError, (void)Contact::fromJson(object(json)));
        }
    }

    void userFromJson_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        // The id 2^53+1 must come through exactly, which rules out a trip through double.
        QTest::newRow("valid") << QByteArray(R"({"id":9007199254740993,"username":"ann","displayName":"A"})")
                               << true;
        QTest::newRow("id fraction") << QByteArray(R"({"id":1.0,"username":"ann","displayName":"A"})")
                                     << false;
        QTest::newRow("id missing") << QByteArray(R"({"username":"ann","displayName":"A"})") << false;
        QTest::newRow("username null")
            << QByteArray(R"({"id":1,"username":null,"displayName":"A"})") << false;
        QTest::newRow("displayName bool")
            << QByteArray(R"({"id":1,"username":"ann","displayName":true})") << false;
    }
    void userFromJson() {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        if (valid) {
            QCOMPARE(User::fromJson(object(json)), (User{9007199254740993, u"ann"_s, u"A"_s}));
        } else {
            QVERIFY_THROWS_EXCEPTION(MalformedDataError, (void)User::fromJson(object(json)));
        }
    }

    // Each row keeps the entry valid except for one rule: the id must be a string, the user ids
    // must be integer literals, the status must be present, and the start time must be readable
    // ISO text rather than a number.
    void historyEntryRules_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("id number") << QByteArray(historyEntry).replace(R"("id":"c1")", R"("id":1)");
        QTest::newRow("calleeId missing") << QByteArray(historyEntry).replace(R"("calleeId":8,)", "");
        QTest::newRow("calleeId fraction")
            << QByteArray(historyEntry).replace(R"("calleeId":8)", R"("calleeId":8.0)");
        QTest::newRow("callerId string")
            << QByteArray(historyEntry).replace(R"("callerId":7)", R"("callerId":"7")");
        QTest::newRow("status null")
            << QByteArray(historyEntry).replace(R"("status":"answered")", R"("status":null)");
        QTest::newRow("start time unreadable")
            << QByteArray(historyEntry).replace("2024-05-01T10:00:00Z", "yesterday");
        QTest::newRow("start time number")
            << QByteArray(historyEntry).replace(R"("2024-05-01T10:00:00Z")", "1714557600");
    }
    void historyEntryRules() {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(MalformedDataError, (void)CallHistoryItem::fromJson(object(json)));
        // and one such entry fails the whole list
        QVERIFY_THROWS_EXCEPTION(MalformedDataError,
                                 (void)historyFromJson(array("[" + historyEntry + "," + json + "]")));
    }

    // Converting to UTC compares the instant, because the parsed start time is in local time.
    void historyList() {
        const QList<CallHistoryItem> items = historyFromJson(array("[" + historyEntry + "]"));
        QCOMPARE(items.size(), 1);
        const CallHistoryItem& item = items.first();
        QCOMPARE(item.callerId, 7);
        QCOMPARE(item.callerName, u"Ann"_s);
        QCOMPARE(item.calleeName, u"Bo"_s);
        QCOMPARE(item.status, u"answered"_s);
        QCOMPARE(item.startTime.toUTC(), QDateTime(QDate(2024, 5, 1), QTime(10, 0), QTimeZone::utc()));

        // An empty array gives an empty list, while any non-object or invalid element makes the
        // whole conversion throw.
        QVERIFY(historyFromJson({}).isEmpty());
        QVERIFY_THROWS_EXCEPTION(MalformedDataError,
                                 (void)historyFromJson(array("[" + historyEntry + ",5]")));
        QVERIFY_THROWS_EXCEPTION(MalformedDataError, (void)contactsFromJson(array(R"([null])")));
        QVERIFY_THROWS_EXCEPTION(
            MalformedDataError,
            (void)contactsFromJson(
                array(R"([{"id":1,"username":"a","displayName":"A"},{"id":2,"username":"b"}])")));
        // Input order is kept with no sorting, so the first contact is id 2.
        QCOMPARE(contactsFromJson(array(R"([{"id":2,"username":"b","displayName":"B"},
                                            {"id":1,"username":"a","displayName":"A"}])"))
                     .first()
                     .id,
                 2);
    }

    // All expectations are Berlin wall-clock times. 10:00Z is 12:00 in May (UTC+2) and 11:00 in
    // January (UTC+1). +05:30 gives 04:30Z, so 06:30 local. -05:00 in January gives 15:00Z, so
    // 16:00. +0200 gives 08:00Z, so 10:00. Text without a zone is already local, and .123456
    // seconds keep only 123 ms.
    void startTime_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("local"); // invalid: does not parse
        const auto local = [](int month, int day, int h, int m, int s = 0, int ms = 0) {
            return QDateTime(QDate(2024, month, day), QTime(h, m, s, ms), Qt::LocalTime);
        };
        QTest::newRow("utc in summer") << u"2024-05-01T10:00:00Z"_s << local(5, 1, 12, 0);
        QTest::newRow("utc in winter") << u"2024-01-15T10:00:00Z"_s << local(1, 15, 11, 0);
        QTest::newRow("no zone is local") << u"2024-05-01 10:00:00"_s << local(5, 1, 10, 0);
        QTest::newRow("T without zone") << u"2024-05-01T10:00:00"_s << local(5, 1, 10, 0);
        QTest::newRow("no seconds") << u"2024-05-01T10:07Z"_s << local(5, 1, 12, 7);
        QTest::newRow("fraction") << u"2024-05-01 10:00:05.123456Z"_s << local(5, 1, 12, 0, 5, 123);
        QTest::newRow("short fraction") << u"2024-05-01T10:00:05.5"_s << local(5, 1, 10, 0, 5, 500);
        QTest::newRow("positive offset") << u"2024-05-01T10:00:00+05:30"_s << local(5, 1, 6, 30);
        QTest::newRow("negative offset") << u"2024-01-15T10:00:00-05:00"_s << local(1, 15, 16, 0);
        QTest::newRow("offset without colon") << u"2024-05-01T10:00:00+0200"_s << local(5, 1, 10, 0);
        QTest::newRow("date only") << u"2024-05-01"_s << local(5, 1, 0, 0);
        // 02:30 does not exist on the spring-forward day, so it is expected to land on 03:30. On
        // the fall-back day 02:30 occurs twice and reads back as 02:30.
        QTest::newRow("local time skipped by the clock change")
            << u"2024-03-31 02:30"_s << QDateTime(QDate(2024, 3, 31), QTime(3, 30), Qt::LocalTime);
        QTest::newRow("local time repeated by the clock change")
            << u"2024-10-27 02:30"_s << QDateTime(QDate(2024, 10, 27), QTime(2, 30), Qt::LocalTime);

        // A missing minute, a space before Z, a dot with no digits, an offset of 25 hours or an
        // impossible date make parsing throw.
        for (const char* bad : {"", "yesterday", "2024-13-01T10:00:00Z", "2024-02-30T10:00:00Z",
                                "2024-05-01T25:00Z", "2024-05-01T10:00:00+25:00", "01.05.2024 10:00",
                                "2024-05-01T10", "2024-05-01T10:00:00 Z", "2024-05-01T10:00:00.Z"}) {
            QTest::newRow(*bad ? bad : "empty") << QString::fromLatin1(bad) << QDateTime();
        }
    }
    void startTime() {
        QFETCH(QString, text);
        QFETCH(QDateTime, local);
        if (!local.isValid()) {
            QVERIFY_THROWS_EXCEPTION(MalformedDataError, (void)parseIsoDateTime(text));
            return;
        }
        const QDateTime parsed = parseIsoDateTime(text);
        // The fields are compared one by one instead of comparing QDateTime values, which would
        // only check that the instants are equal, not that the result is in local time with this
        // wall-clock reading.
        QCOMPARE(parsed.timeSpec(), Qt::LocalTime);
        QCOMPARE(parsed.date(), local.date());
        QCOMPARE(parsed.time(), local.time());
    }

    // Passing only a presence keeps the earlier lastSeen, and a second argument replaces it.
    void contactCopyWith() {
        const Contact seen = contact(u"a.png"_s, Presence::online, u"earlier"_s);
        const Contact busy = seen.copyWith(Presence::busy);
        QCOMPARE(busy, contact(u"a.png"_s, Presence::busy, u"earlier"_s));
        QCOMPARE(seen.copyWith(Presence::offline, u"now"_s),
                 contact(u"a.png"_s, Presence::offline, u"now"_s));
        QCOMPARE(seen.presence, Presence::online); // the original is untouched
    }

    // connectedAt stays empty until a time is passed, then carries through later phases such as
    // ending. The id, contact and direction never change.
    void callInfoCopyWith() {
        const CallInfo calling{u"c1"_s, contact(std::nullopt, Presence::online, std::nullopt),
                               CallPhase::calling, true, std::nullopt};
        const CallInfo connecting = calling.copyWith(CallPhase::connecting);
        QCOMPARE(connecting.phase, CallPhase::connecting);
        QVERIFY(!connecting.connectedAt);
        const QDateTime at(QDate(2024, 5, 1), QTime(12, 0), Qt::LocalTime);
        const CallInfo connected = connecting.copyWith(CallPhase::connected, at);
        QCOMPARE(connected.connectedAt, std::optional(at));
        const CallInfo ending = connected.copyWith(CallPhase::ending);
        QCOMPARE(ending.connectedAt, std::optional(at));
        for (const CallInfo& c : {connecting, connected, ending}) {
            QCOMPARE(c.callId, calling.callId);
            QCOMPARE(c.contact, calling.contact);
            QCOMPARE(c.outgoing, calling.outgoing);
        }
    }

    // The screens read the records and compare phases and presences by name.
    void readableFromQml() {
        // The snippet compares against Presence.Online and CallPhase.Connected, so the plugin must
        // expose those names. An absent avatar must read as an empty string, and an absent
        // connectedAt must make isNaN true.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQml
            import Tolvane
            QtObject {
                property var call
                readonly property string name: call.contact.displayName
                readonly property string avatar: call.contact.avatar
                readonly property bool online: call.contact.presence === Presence.Online
                readonly property bool connected: call.phase === CallPhase.Connected
                readonly property bool hasConnectedAt: !isNaN(call.connectedAt)
                readonly property bool outgoing: call.outgoing
            })",
                          QUrl(u"qrc:/test.qml"_s));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        const CallInfo call{u"c1"_s, contact(std::nullopt, Presence::online, std::nullopt),
                            CallPhase::connected, true, std::nullopt};
        // The caller owns the object that the component creates, so unique_ptr deletes it when the
        // test ends.
        std::unique_ptr<QObject> root(
            component.createWithInitialProperties({{u"call"_s, QVariant::fromValue(call)}}));
        QVERIFY2(root, qPrintable(component.errorString()));
        QCOMPARE(root->property("name").toString(), u"Ann Lee"_s);
        QCOMPARE(root->property("avatar").toString(), QString());
        QCOMPARE(root->property("online").toBool(), true);
        QCOMPARE(root->property("connected").toBool(), true);
        QCOMPARE(root->property("outgoing").toBool(), true);
        QCOMPARE(root->property("hasConnectedAt").toBool(), false);
    }
};

QTEST_MAIN(TestAppModels)
#include "tst_app_models.moc"
