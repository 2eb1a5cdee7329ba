/*
 * Data-driven Qt Test cases for the json helpers, each `_data` slot feeding rows to the slot of
 * the same name through QFETCH. `parse` yields a result holding either a value or a failure kind.
 * `isInteger` and `requireInteger` accept only numbers written as whole-number literals within 64
 * bits. `requireX` and `asObject` throw MalformedDataError on a wrong type, and the optional
 * getters treat a JSON null the same as a missing key.
 */
#include "models/json.h"

#include <QTest>

using namespace tolvane;

class TestJson : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void integers_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("integer");
        QTest::addColumn<qint64>("value");
        QTest::newRow("plain") << QByteArray(R"({"a":5})") << true << qint64(5);
        QTest::newRow("negative") << QByteArray(R"({"a":-42})") << true << qint64(-42);
        // 9007199254740993 is 2^53+1, which a double cannot hold exactly, so this row checks that
        // the integer value is kept at full precision.
        QTest::newRow("large") << QByteArray(R"({"a":9007199254740993})") << true << qint64(9007199254740993);
        // A literal with a fraction or exponent is rejected even when its value is whole, so 5.0,
        // 5e0 and 1E3 are all not integers.
        QTest::newRow("whole fraction") << QByteArray(R"({"a":5.0})") << false << qint64(0);
        QTest::newRow("exponent") << QByteArray(R"({"a":5e0})") << false << qint64(0);
        QTest::newRow("capital exponent") << QByteArray(R"({"a":1E3})") << false << qint64(0);
        QTest::newRow("fraction") << QByteArray(R"({"a":5.5})") << false << qint64(0);
        QTest::newRow("string of digits") << QByteArray(R"({"a":"5"})") << false << qint64(0);
        // This value is beyond the qint64 maximum, so it must be rejected rather than wrapped or
        // clamped.
        QTest::newRow("beyond 64 bits") << QByteArray(R"({"a":92233720368547758070})") << false << qint64(0);
        // Key b holds an escaped quote followed by 5.0 inside a string, and a after it must still
        // read as the integer 7.
        QTest::newRow("number in a string is untouched")
            << QByteArray("{\"b\":\"x\\\"5.0\",\"a\":7}") << true << qint64(7);
    }
    void integers() {
        QFETCH(QByteArray, text);
        QFETCH(bool, integer);
        QFETCH(qint64, value);
        const auto parsed = json::parse(text);
        QVERIFY(parsed.value);
        const QJsonObject object = parsed.value->toObject();
        QCOMPARE(json::isInteger(object.value("a")), integer);
        if (integer) {
            QCOMPARE(json::requireInteger(object, QLatin1StringView("a")), value);
        } else {
            // The value column is ignored here because every non-integer row must make
            // requireInteger throw instead of returning a number.
            QVERIFY_THROWS_EXCEPTION(MalformedDataError,
                                     (void)json::requireInteger(object, QLatin1StringView("a")));
        }
    }

    // Values rejected as integers still parse as ordinary JSON: 5.0 stays a double and "5.0" stays
    // a string.
    void nonIntegersKeepTheirValue() {
        const auto parsed = json::parse(R"({"a":[0.25, 5.0, "5.0"]})");
        const QJsonArray a = parsed.value->toObject().value("a").toArray();
        QCOMPARE(a.at(0).toDouble(), 0.25);
        QVERIFY(qFuzzyCompare(a.at(1).toDouble(), 5.0));
        QCOMPARE(a.at(2).toString(), QStringLiteral("5.0"));
    }

    void parseFailures_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("failure"); // -1: parses
        // Empty input, HTML error pages and truncated text all report NotJson, while bad UTF-8
        // bytes have their own failure kind.
        QTest::newRow("empty") << QByteArray() << int(json::ParseFailure::NotJson);
        QTest::newRow("html") << QByteArray("<html>502</html>") << int(json::ParseFailure::NotJson);
        QTest::newRow("bad utf-8") << QByteArray("{\"a\":\"\xff\xfe\"}")
                                   << int(json::ParseFailure::InvalidUtf8);
        QTest::newRow("truncated") << QByteArray(R"({"a":)") << int(json::ParseFailure::NotJson);
        // A top-level array or scalar parses successfully, so parse does not require an object.
        QTest::newRow("array") << QByteArray("[1,2]") << -1;
        QTest::newRow("scalar") << QByteArray("42") << -1;
        QTest::newRow("utf-8 text") << QByteArray("{\"a\":\"caf\xc3\xa9\"}") << -1;
    }
    void parseFailures() {
        QFETCH(QByteArray, text);
        QFETCH(int, failure);
        const auto parsed = json::parse(text);
        if (failure < 0) {
            QVERIFY(parsed.value);
            QVERIFY(!parsed.failure);
        } else {
            QVERIFY(!parsed.value);
            QCOMPARE(int(*parsed.failure), failure);
        }
    }

    // The optional getters return nullopt for both null and a missing key. requireString still
    // throws on null, a present value of the wrong type throws even through optionalString, and
    // asObject rejects a number.
    void nullCountsAsAbsent() {
        const QJsonObject o = json::parse(R"({"s":null,"i":null,"o":null,"bad":3})").value->toObject();
        QCOMPARE(json::optionalString(o, QLatin1StringView("s")), std::nullopt);
        QCOMPARE(json::optionalString(o, QLatin1StringView("missing")), std::nullopt);
        QCOMPARE(json::optionalInteger(o, QLatin1StringView("i")), std::nullopt);
        QVERIFY(!json::optionalObject(o, QLatin1StringView("o")));
        QVERIFY_THROWS_EXCEPTION(MalformedDataError, (void)json::requireString(o, QLatin1StringView("s")));
        QVERIFY_THROWS_EXCEPTION(MalformedDataError, (void)json::optionalString(o, QLatin1StringView("bad")));
        QVERIFY_THROWS_EXCEPTION(MalformedDataError,
                                 (void)json::asObject(QJsonValue(3), QLatin1StringView("x")));
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
