// Runs against the session's real Secret Service (gnome-keyring started by the test environment).
#include "services/secure_store.h"

#include <QCoroTask>
#include <QTest>
#include <QUuid>

using namespace tolvane;

namespace {

template <typename T> T wait(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}
void wait(QCoro::Task<> task) {
    QCoro::waitFor(std::move(task));
}

} // namespace

class TestSecureStore : public QObject {
    Q_OBJECT

private:
    // A service name of its own per test run keeps entries of other runs out of the way.
    const QString _service =
        QStringLiteral("tolvane-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

private Q_SLOTS:
    void writtenReadBackAndRemoved() {
        const SecureStore store(_service);
        const QString key = QStringLiteral("tolvane_auth_token");
        // Characters beyond ASCII and surrounding spaces must come back exactly.
        const QString value = QStringLiteral(" t\u00f6ken/+=\u20ac ");

        QCOMPARE(wait(store.read(key)), std::nullopt);
        wait(store.write(key, value));
        QCOMPARE(wait(store.read(key)), std::optional<QString>(value));

        wait(store.write(key, QStringLiteral("second")));
        QCOMPARE(wait(store.read(key)), std::optional<QString>(QStringLiteral("second")));

        wait(store.remove(key));
        QCOMPARE(wait(store.read(key)), std::nullopt);
        wait(store.remove(key)); // a missing entry is not an error
    }

    void serviceNamesKeepEntriesApart() {
        const SecureStore first(_service + QStringLiteral("-a"));
        const SecureStore second(_service + QStringLiteral("-b"));
        const QString key = QStringLiteral("k");

        wait(first.write(key, QStringLiteral("one")));
        QCOMPARE(wait(second.read(key)), std::nullopt);
        wait(second.write(key, QStringLiteral("two")));
        wait(second.remove(key));
        QCOMPARE(wait(first.read(key)), std::optional<QString>(QStringLiteral("one")));
        wait(first.remove(key));
    }

    void operationOutlivesTheStore() {
        const QString key = QStringLiteral("k");
        QCoro::Task<> writing = [&] {
            const SecureStore temporary(_service);
            return temporary.write(key, QStringLiteral("v"));
        }();
        wait(std::move(writing));
        const SecureStore store(_service);
        QCOMPARE(wait(store.read(key)), std::optional<QString>(QStringLiteral("v")));
        wait(store.remove(key));
    }
};

QTEST_GUILESS_MAIN(TestSecureStore)
#include "tst_securestore.moc"
