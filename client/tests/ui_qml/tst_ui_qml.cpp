/*
 * Starts the QML quick tests with a controller written in QML. It supplies C++ records as context
 * properties, so views are checked against the same gadget types the real controller hands out.
 * The records are one user, two contacts, two history items, a ringing and a connected call, and
 * an update notice. screenshotDir passes an environment variable through unchanged, and is empty
 * when it is unset.
 */
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QtQuickTest>

#include "models/app_models.h"

Q_IMPORT_QML_PLUGIN(TolvanePlugin)

// The screens against a scripted controller written in QML (FakeController.qml).
class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral(":/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("records"), records());
        // Where scripts/screenshots wants its pictures (only its scene reads this).
        engine->rootContext()->setContextProperty(QStringLiteral("screenshotDir"),
                                                  qEnvironmentVariable("TOLVANE_SCREENSHOTS_DIR"));
    }

private:
    // The controller hands QML its records as gadgets, not as script objects: the views are also
    // checked against these.
    static QVariantMap records() {
        using namespace tolvane;
        const User user{7, QStringLiteral("ann.lee"), QStringLiteral("Ann Lee")};
        Contact bob;
        bob.id = 2;
        bob.username = QStringLiteral("bob");
        // The leading space and lower case are kept as given, for the views to present.
        bob.displayName = QStringLiteral(" bob stone");
        bob.presence = Presence::online;
        // cy starts as a copy of bob, so it keeps bob's username. Only id, display name and
        // presence differ.
        Contact cy = bob;
        cy.id = 3;
        cy.displayName = QStringLiteral("Cy");
        cy.presence = Presence::busy;
        // The caller id 7 is the user's own. The next item has caller 3, so it is a call to the
        // user.
        const CallHistoryItem outgoing{7, QStringLiteral("Ann Lee"), QStringLiteral("Bob"),
                                       QDateTime(QDate(2025, 3, 7), QTime(18, 30)),
                                       QStringLiteral("answered")};
        const CallHistoryItem incoming{3, QStringLiteral("Cy"), QStringLiteral("Ann Lee"),
                                       QDateTime(QDate(2024, 12, 31), QTime(23, 59)),
                                       QStringLiteral("missed")};
        // The ringing call with bob carries no connection time.
        CallInfo ringing{QStringLiteral("c1"), bob, CallPhase::ringing, false, std::nullopt};
        // The connected copy started 65 s before the records were built, so its elapsed time reads
        // about 01:05 when the tests start.
        CallInfo connected =
            ringing.copyWith(CallPhase::connected, QDateTime::currentDateTime().addSecs(-65));
        return {
            {QStringLiteral("user"), QVariant::fromValue(user)},
            {QStringLiteral("contacts"), QVariantList{QVariant::fromValue(bob), QVariant::fromValue(cy)}},
            {QStringLiteral("history"),
             QVariantList{QVariant::fromValue(outgoing), QVariant::fromValue(incoming)}},
            {QStringLiteral("ringing"), QVariant::fromValue(ringing)},
            {QStringLiteral("connected"), QVariant::fromValue(connected)},
            {QStringLiteral("update"),
             QVariant::fromValue(
                 AppUpdate{QStringLiteral("0.2.0"), QStringLiteral("https://example.test/p")})},
        };
    }
};

QUICK_TEST_MAIN_WITH_SETUP(ui_qml, Setup)

#include "tst_ui_qml.moc"
