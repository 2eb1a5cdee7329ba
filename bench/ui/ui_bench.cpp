// Footprint of the real client with its window (offscreen): time from process start to the first
// frame of the login screen, then, signed in with the home screen shown, RSS, PSS and CPU while idle.
// It starts its own tolvane-server on the client's built-in (loopback) address with demo users.
//
//   tolvane-bench-ui --server PATH [--idle-seconds S] [--out FILE]
#include "app/app_controller.h"
#include "demo_server.h"
#include "figures.h"
#include "services/config_service.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

Q_IMPORT_QML_PLUGIN(TolvanePlugin)

using namespace tolvane;
using namespace tolvane::bench;
using namespace std::chrono_literals;

namespace {

// Milliseconds since this process was started, from the kernel's start time (10 ms resolution).
double msSinceProcessStart() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto afterName = text.rfind(')');
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            startTicks = std::stoull(field);
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double nowMs = double(boot.tv_sec) * 1000 + double(boot.tv_nsec) / 1e6;
    return nowMs - double(startTicks) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::pair<double, double> memoryMb() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key, unit;
    double rss = -1, pss = -1, value = 0;
    while (rollup >> key) {
        if (key == "Rss:" && rollup >> value >> unit)
            rss = value / 1024;
        else if (key == "Pss:" && rollup >> value >> unit)
            pss = value / 1024;
    }
    return {rss, pss};
}

struct Run {
    QString out;
    int idleSeconds = 60;
    QString password;
    std::vector<Figure> figures;
    std::vector<std::string> notes;
    int status = 1;
};

QCoro::Task<> measureIdle(AppController* controller, Run* run) {
    // Built outside the co_await: g++ 12.2 destroys arguments made inside an awaited expression twice.
    auto signingIn = controller->login(QStringLiteral("alice"), run->password);
    if (!co_await std::move(signingIn)) {
        run->notes.push_back("sign-in failed: " + controller->message().value_or(QString()).toStdString());
        QCoreApplication::exit(1);
        co_return;
    }
    for (int i = 0; i < 500 && !controller->socketConnected(); ++i)
        co_await QCoro::sleepFor(20ms);
    // The home screen settles (contacts, presence, first layout) before the quiet part starts.
    co_await QCoro::sleepFor(3s);
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    co_await QCoro::sleepFor(std::chrono::seconds(run->idleSeconds));
    const double cpu = 100 * (cpuSeconds() - before) / (double(wall.elapsed()) / 1000);
    const auto [rss, pss] = memoryMb();
    run->figures.push_back(
        Figure("ui.idle_cpu", "Idle signed-in client, home screen (offscreen): CPU", "% of a core", {cpu})
            .target("median", 0.5));
    run->figures.push_back(
        Figure("ui.idle_rss", "Idle signed-in client, home screen (offscreen): RSS", "MB", {rss})
            .target("median", 100));
    run->figures.push_back(
        Figure("ui.idle_pss", "Idle signed-in client, home screen (offscreen): PSS", "MB", {pss}));
    run->status = 0;
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    // Start-up = loading up to main + creating the application + from there to the first frame; the
    // server start in between is left out.
    const double beforeMainMs = msSinceProcessStart();
    QElapsedTimer phase;
    phase.start();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    Run run;
    QString serverPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString flag = QString::fromLocal8Bit(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (flag == u"--server")
            serverPath = value;
        else if (flag == u"--idle-seconds")
            run.idleSeconds = value.toInt();
        else if (flag == u"--out")
            run.out = value;
    }
    if (serverPath.isEmpty()) {
        std::fprintf(stderr, "usage: tolvane-bench-ui --server PATH [--idle-seconds S] [--out FILE]\n");
        return 2;
    }

    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Tolvane"));
    QGuiApplication::setApplicationName(QStringLiteral("Tolvane"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const double applicationMs = double(phase.nsecsElapsed()) / 1e6;

    // The server goes up first so that it does not count into the client's start-up.
    QTemporaryDir dir;
    const QUrl builtIn(ConfigService::builtInServerUrl());
    QProcess server;
    DemoServer demo;
    if (!startDemoServer(server, serverPath, dir.filePath(QStringLiteral("ui.db")), demo,
                         QStringLiteral("127.0.0.1:%1").arg(builtIn.port(80)))) {
        std::fprintf(stderr, "tolvane-bench-ui: no server on %s\n", qPrintable(builtIn.toString()));
        return 1;
    }
    run.password = demo.passwords.value(QStringLiteral("alice"));

    phase.restart();
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(":/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvane/ui/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    auto* controller = window->property("controller").value<AppController*>();
    bool measured = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (measured || !controller->initialized() || controller->signedIn())
            return;
        measured = true;
        run.figures.push_back(Figure("ui.startup",
                                     "Start-up to the first frame of the login screen (offscreen)", "ms",
                                     {beforeMainMs + applicationMs + double(phase.nsecsElapsed()) / 1e6}));
        QTimer::singleShot(0, &app, [&] { measureIdle(controller, &run); });
    });
    QTimer::singleShot(std::chrono::seconds(run.idleSeconds + 60), &app, [] { QCoreApplication::exit(1); });
    app.exec();
    server.terminate();
    server.waitForFinished(5000);
    writeFigures(run.out.toStdString(), "ui", run.figures, run.notes);
    std::fflush(stdout);
    std::_Exit(run.status);
}
