/*
 * Checks that ConfigService::loadServerAddress always yields the built-in server URL, whatever the
 * user-scope settings hold under the server address key, and that it saves that URL there. Each
 * test reaches the same native store through store(). QStandardPaths test mode is switched on
 * once, and init() clears the store, so every test starts from an empty store. The last test also
 * checks that an address already stored as the built-in URL leaves the settings file untouched.
 */
#include "task_runner.h"

#include "services/config_service.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using namespace tolvane;
using namespace tolvane::test;
using namespace Qt::StringLiterals;

namespace {

const QString key = u"server_address"_s;
const QString builtIn = u"https://calls.example.test"_s;

// Each call opens its own QSettings on the same organization and application pair, so a read made
// after loadServerAddress sees what the service saved.
std::unique_ptr<QSettings> store() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, u"Tolvane"_s,
                                       u"Tolvane"_s);
}

} // namespace

class TestConfigService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() { store()->clear(); }

    void builtInUrlReplacesWhatIsStored_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("nothing stored") << QVariant();
        QTest::newRow("another address") << QVariant(u"https://old.example.test"_s);
        // An address that differs from the built-in one only by a trailing slash still counts as
        // different, and is replaced by the exact built-in string.
        QTest::newRow("built-in with a trailing slash") << QVariant(builtIn + u"/"_s);
    }
    void builtInUrlReplacesWhatIsStored() {
        QFETCH(QVariant, stored);
        if (stored.isValid()) {
            store()->setValue(key, stored);
        }
        QCOMPARE(runTask(ConfigService(builtIn).loadServerAddress()), builtIn);
        QCOMPARE(store()->value(key).toString(), builtIn);
    }

    void builtInUrlAlreadyStoredIsNotWritten() {
        QString file;
        {
            // The scope ends before the file is touched, so the QSettings object is destroyed and
            // has flushed its value to disk first.
            const auto settings = store();
            settings->setValue(key, builtIn);
            file = settings->fileName();
        }
        // Backdating the modification time makes any rewrite visible: a write would move the time
        // to the present, and the last comparison would fail.
        const QDateTime old(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        QCOMPARE(runTask(ConfigService(builtIn).loadServerAddress()), builtIn);
        QCOMPARE(QFileInfo(file).lastModified().toUTC(), old);
    }

    void defaultIsTheBuildsUrl() {
        // TOLVANE_SERVER_URL is a string literal macro, so a default-constructed service must
        // report and load exactly that address.
        QCOMPARE(ConfigService::builtInServerUrl(), QStringLiteral(TOLVANE_SERVER_URL));
        QCOMPARE(runTask(ConfigService().loadServerAddress()), QStringLiteral(TOLVANE_SERVER_URL));
    }
};

QTEST_MAIN(TestConfigService)
#include "tst_config_service.moc"
