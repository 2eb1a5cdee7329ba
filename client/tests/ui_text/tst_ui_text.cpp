/*
 * Data-driven checks of the text helpers: dates relative to a given now, elapsed call time, call
 * status by phase, and the integer-taking facade that QML calls. The time zone rows depend on
 * initTestCase setting TZ to a zone west of UTC before any data row is built, so the local times
 * in the rows are taken in that zone.
 */
#include <QTest>

#include <ctime>

#include "ui/text_format.h"

using namespace std::chrono_literals;
using tolvane::CallPhase;

class TestUiText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // A zone west of UTC, so a UTC time shortly before midnight UTC lands on the previous local day.
        qputenv("TZ", "America/New_York");
        // tzset makes the C library reread TZ; setting the variable alone doesn't change a zone it
        // has already loaded.
        tzset();
    }

    void formatDate_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("expected");

        // The reference now is 10:00 local. Any time on the same local day shows as Today with
        // hours and minutes, and any other day as month/day/year with the time.
        const QDateTime newYear(QDate(2025, 1, 1), QTime(10, 0));
        QTest::newRow("today just after midnight")
            << QDateTime(QDate(2025, 1, 1), QTime(0, 7)) << newYear << "Today 00:07";
        QTest::newRow("today late") << QDateTime(QDate(2025, 1, 1), QTime(23, 59, 59)) << newYear
                                    << "Today 23:59";
        // One minute before that day's midnight is already another day, so the full date appears.
        QTest::newRow("yesterday before midnight")
            << QDateTime(QDate(2024, 12, 31), QTime(23, 59)) << newYear << "12/31/2024 23:59";
        QTest::newRow("no leading zeros in month and day")
            << QDateTime(QDate(2025, 3, 7), QTime(18, 30)) << newYear << "3/7/2025 18:30";
        QTest::newRow("same day and month of another year")
            << QDateTime(QDate(2024, 1, 1), QTime(9, 5)) << newYear << "1/1/2024 09:05";
        // 04:59 UTC is 23:59 of the previous evening five hours west, so this row shows a full
        // date.
        QTest::newRow("utc time shown in local time")
            << QDateTime(QDate(2025, 1, 1), QTime(4, 59), Qt::UTC) << newYear << "12/31/2024 23:59";
        // A now of 02:00 UTC is 21:00 local on the previous day, the same local day as 20:00, so
        // the row shows Today.
        QTest::newRow("utc now compared by local day")
            << QDateTime(QDate(2024, 12, 31), QTime(20, 0))
            << QDateTime(QDate(2025, 1, 1), QTime(2, 0), Qt::UTC) << "Today 20:00";
    }

    void formatDate() {
        QFETCH(QDateTime, time);
        QFETCH(QDateTime, now);
        QFETCH(QString, expected);
        QCOMPARE(tolvane::ui_text::formatDate(time, now), expected);
    }

    void formatElapsed_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("expected");
        // Fractions of seconds are dropped, and minutes and seconds are padded to two digits.
        // Hours appear only from 3600 s, without padding or upper bound.
        QTest::newRow("start") << qint64(0) << "00:00";
        QTest::newRow("fraction truncated") << qint64(59'999'999) << "00:59";
        QTest::newRow("one minute") << qint64(60'000'000) << "01:00";
        QTest::newRow("just under an hour") << qint64(3'599'000'000) << "59:59";
        QTest::newRow("one hour") << qint64(3'600'000'000) << "1:00:00";
        QTest::newRow("hours minutes seconds") << qint64(3'723'000'000) << "1:02:03";
        // 43259 s is 12 h, 0 min and 59 s.
        QTest::newRow("half a day") << qint64(43'259'000'000) << "12:00:59";
        QTest::newRow("hours unbounded") << qint64(360'000'000'000) << "100:00:00";
        // A negative duration shows as 00:00.
        QTest::newRow("connection time ahead of the clock") << qint64(-5'000'000) << "00:00";
    }

    void formatElapsed() {
        QFETCH(qint64, micros);
        QFETCH(QString, expected);
        QCOMPARE(tolvane::ui_text::formatElapsed(std::chrono::microseconds(micros)), expected);
    }

    void callStatus_data() {
        QTest::addColumn<CallPhase>("phase");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("expected");
        QTest::newRow("idle") << CallPhase::idle << false << "";
        QTest::newRow("calling") << CallPhase::calling << false << u"Calling\u2026"_qs;
        QTest::newRow("ringing") << CallPhase::ringing << false << "Incoming call";
        QTest::newRow("connecting") << CallPhase::connecting << false << u"Connecting\u2026"_qs;
        QTest::newRow("connected without a time") << CallPhase::connected << false << "Connected";
        // connectedAt lies 65 s before now in these rows, so a connected call with a time shows
        // 01:05, and one without shows the word.
        QTest::newRow("connected with a time") << CallPhase::connected << true << "01:05";
        // Ending shows its own text even when a connection time is set.
        QTest::newRow("ending keeps its text after connecting")
            << CallPhase::ending << true << u"Ending\u2026"_qs;
        QTest::newRow("ended") << CallPhase::ended << true << "Call ended";
        QTest::newRow("rejected") << CallPhase::rejected << false << "Call rejected";
        QTest::newRow("cancelled") << CallPhase::cancelled << false << "Call cancelled";
        QTest::newRow("failed") << CallPhase::failed << false << "Call failed";
        QTest::newRow("busy") << CallPhase::busy << false << "User busy";
    }

    void callStatus() {
        QFETCH(CallPhase, phase);
        QFETCH(bool, connected);
        QFETCH(QString, expected);
        const QDateTime now(QDate(2025, 3, 7), QTime(18, 30, 5));
        std::optional<QDateTime> connectedAt;
        // Only rows marked connected get a connection time; the others pass nullopt.
        if (connected)
            connectedAt = now.addSecs(-65);
        QCOMPARE(tolvane::ui_text::callStatus(phase, connectedAt, now), expected);
    }

    void qmlFacadeTakesEnumValues() {
        using tolvane::UiText;
        // Enum values are passed as plain ints, as QML hands them over.
        QCOMPARE(UiText::presenceText(int(tolvane::Presence::online)), u"Online"_qs);
        QCOMPARE(UiText::presenceText(int(tolvane::Presence::offline)), u"Offline"_qs);
        QCOMPARE(UiText::presenceText(int(tolvane::Presence::busy)), u"Busy"_qs);
        QVERIFY(UiText::isIncomingRinging(int(CallPhase::ringing), false));
        // With the second argument true, a ringing phase no longer counts.
        QVERIFY(!UiText::isIncomingRinging(int(CallPhase::ringing), true));
        QVERIFY(!UiText::isIncomingRinging(int(CallPhase::connecting), false));
        // An invalid date stands for a call without a connection time.
        QCOMPARE(UiText::callStatus(int(CallPhase::connected), QDateTime()), u"Connected"_qs);
        // This facade takes no now, so the call is measured against the real clock.
        QCOMPARE(UiText::callStatus(int(CallPhase::connected), QDateTime::currentDateTime().addSecs(-59)),
                 u"00:59"_qs);
    }
};

// Only text functions are tested, so no GUI application is created.
QTEST_GUILESS_MAIN(TestUiText)
#include "tst_ui_text.moc"
