#include "services/foreground_service.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>

Q_IMPORT_QML_PLUGIN(TolvanePlugin)

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Tolvane"));
    QGuiApplication::setApplicationName(QStringLiteral("Tolvane"));
    // Developer runs of a second client on one machine (scripts/run --second): another application
    // name gives it a stored session of its own, so two users can call each other.
    if (const QString profile = qEnvironmentVariable("TOLVANE_PROFILE"); !profile.isEmpty()) {
        QGuiApplication::setApplicationName(QStringLiteral("Tolvane-") + profile);
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tolvane::initCommunicationPort();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(":/qt/qml"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvane/ui/Main.qml")));
    return app.exec();
}
