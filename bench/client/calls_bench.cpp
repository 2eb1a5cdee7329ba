// Call set-up times, mouth-to-ear latency and client footprint, measured with pairs of tolvane-bot
// processes (the real controller and media stack) against a local tolvane-server. The bots time
// stamp every step with CLOCK_MONOTONIC, so their reports line up.
//
//   tolvane-bench-calls --server PATH --bot PATH [--calls N] [--cold N] [--clicks-seconds S]
//                       [--cpu-seconds S] [--idle-seconds S] [--out FILE]
#include "clicks.h"
#include "demo_server.h"
#include "figures.h"
#include "flags.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace tolvane::bench;

namespace {

// Help text for parseFlags; main also prints it after the error when --server or --bot is missing.
// The defaults listed here match the initial values in Settings.
const char* const usageText = R"(usage: tolvane-bench-calls --server PATH --bot PATH [options]
  --server PATH          tolvane-server executable
  --bot PATH             tolvane-bot executable
  --calls N              warm calls (default 30)
  --cold N               first calls of freshly started bots, plain and prewarmed (default 5)
  --clicks-seconds S     length of the click call for mouth-to-ear latency (default 40)
  --click-interval MS    distance between clicks (default 250)
  --cpu-seconds S        length of the call that measures in-call CPU (default 60)
  --idle-seconds S       idle signed-in measurement (default 60)
  --latency MS           receive jitter buffer of the bots (default: the media layer's)
  --out FILE             figures as JSON (default: standard output)
)";

// Options read from the command line. A latencyMs below zero means --latency is never passed to
// the bots, so they keep their own jitter buffer.
struct Settings {
    QString server, bot, out;
    int calls = 30, cold = 5, clickSeconds = 40, clickIntervalMs = 250, cpuSeconds = 60, idleSeconds = 60,
        latencyMs = -1;
};

struct Account {
    QString name, password;
};

// Holds the whole run. run() must start the server first, because every bot gets _url and an
// account password that only _startServer fills in. The sample vectors are in milliseconds and
// gather values across all bot pairs before they become figures.
class Bench {
public:
    explicit Bench(Settings s)
        : _s(std::move(s)) {}
    int run();

private:
    // Starts the server with its database in the temporary directory and takes the URL and the
    // demo passwords it reports. It fails if any of the three passwords is empty, since each bot
    // reads its password from stdin.
    bool _startServer();
    // Launches one bot with no parent object, so the caller owns and deletes the returned process.
    // The common flags come first and the caller's args follow; --latency goes last and only when
    // it is set.
    QProcess* _bot(const Account& who, QStringList args, const QString& report);
    // Runs a caller/answerer pair to the end; false when either failed.
    bool _pair(const QStringList& callerArgs, const QStringList& calleeArgs, QJsonObject& caller,
               QJsonObject& callee, int timeoutS);
    // Gives an empty object when the file is missing, unreadable or not a JSON object. "ok" then
    // reads as false, so that bot counts as failed.
    QJsonObject _read(const QString& path);
    // Turns one caller report and one callee report into set-up samples, matching calls by callId.
    void _setupFigures(const QJsonObject& caller, const QJsonObject& callee, bool skipFirst);

    Settings _s;
    // Holds the server database and every bot report; it is removed together with the Bench.
    QTemporaryDir _dir;
    QProcess _serverProcess;
    QString _url;
    Account _alice, _bob, _carol;
    // Free-text remarks written out with the figures, such as failed pairs and measurement
    // conditions.
    std::vector<std::string> _notes;
    // _connectedCold is reused for prewarmed calls and swapped in run(), and _connectedPrewarmed
    // is filled only by that swap.
    std::vector<double> _ring, _connected, _connectedWarm, _connectedCold, _connectedPrewarmed, _audioCaller,
        _audioCallee;
};

bool Bench::_startServer() {
    DemoServer server;
    if (!startDemoServer(_serverProcess, _s.server, _dir.filePath(QStringLiteral("calls.db")), server))
        return false;
    _url = server.url;
    _alice = {QStringLiteral("alice"), server.passwords.value(QStringLiteral("alice"))};
    _bob = {QStringLiteral("bob"), server.passwords.value(QStringLiteral("bob"))};
    _carol = {QStringLiteral("carol"), server.passwords.value(QStringLiteral("carol"))};
    return !_alice.password.isEmpty() && !_bob.password.isEmpty() && !_carol.password.isEmpty();
}

QProcess* Bench::_bot(const Account& who, QStringList args, const QString& report) {
    auto* p = new QProcess;
    args = QStringList{QStringLiteral("--server"),     _url,
                       QStringLiteral("--username"),   who.name,
                       QStringLiteral("--report"),     report,
                       QStringLiteral("--cleanup-ms"), QStringLiteral("200")} +
           args;
    if (_s.latencyMs >= 0)
        args << QStringLiteral("--latency") << QString::number(_s.latencyMs);
    // Bot stderr goes to this process's stderr and stdout is discarded, so progress from all bots
    // appears in one stream.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start(_s.bot, args);
    // Without an event loop here, the password only goes out while this process waits for it.
    p->waitForStarted(10000);
    // The password goes on stdin with a trailing newline, not on the command line.
    p->write((who.password + QLatin1Char('\n')).toUtf8());
    p->waitForBytesWritten(10000);
    // Closing stdin lets the bot see end of input after the password line.
    p->closeWriteChannel();
    return p;
}

QJsonObject Bench::_read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

bool Bench::_pair(const QStringList& callerArgs, const QStringList& calleeArgs, QJsonObject& caller,
                  QJsonObject& callee, int timeoutS) {
    // The counter gives each pair its own report names, e.g. the third pair writes caller3.json. A
    // bot that writes nothing therefore leaves no file, instead of an earlier pair's report being
    // read.
    static int round = 0;
    ++round;
    const auto callerReport = _dir.filePath(QStringLiteral("caller%1.json").arg(round));
    const auto calleeReport = _dir.filePath(QStringLiteral("callee%1.json").arg(round));
    const QStringList limit{QStringLiteral("--timeout"), QString::number(timeoutS)};
    // The answerer is launched before the caller, and both get the same --timeout.
    std::unique_ptr<QProcess> b(_bot(_bob, calleeArgs + limit, calleeReport));
    std::unique_ptr<QProcess> a(_bot(_alice, callerArgs + limit, callerReport));
    // The wait results are not checked; success is judged only from the two reports. The caller
    // gets its timeout plus 10 s, and the callee a further 20 s after that.
    a->waitForFinished((timeoutS + 10) * 1000);
    b->waitForFinished(20000);
    caller = _read(callerReport);
    callee = _read(calleeReport);
    // Both reports must say ok. A missing report reads as not ok and shows up as "no report" in
    // the note.
    const bool ok =
        caller.value(QStringLiteral("ok")).toBool() && callee.value(QStringLiteral("ok")).toBool();
    if (!ok)
        _notes.push_back(QStringLiteral("a bot pair failed: %1 / %2")
                             .arg(caller.value(QStringLiteral("error")).toString(QStringLiteral("no report")),
                                  callee.value(QStringLiteral("error")).toString(QStringLiteral("no report")))
                             .toStdString());
    return ok;
}

// Converts a report timestamp to milliseconds by dividing by 1e6. A missing key reads as 0.
double ms(const QJsonObject& o, const QString& key) {
    return o.value(key).toDouble() / 1e6;
}

// For each caller call that has a matching callee call and a "connected" stamp, the set-up time is
// the later of the two connected stamps minus the callee's answer press. For example, answer at
// 1000 ms and connected at 1050 and 1070 give 70 ms. The first matched call goes only to
// _connectedCold when skipFirst is set. Later calls go to _connectedWarm and also feed ring,
// connected and first-audio samples.
void Bench::_setupFigures(const QJsonObject& caller, const QJsonObject& callee, bool skipFirst) {
    // Keyed by callId; if the callee reports the same id twice, the last entry wins.
    std::map<QString, QJsonObject> answered;
    for (const auto& c : callee.value(QStringLiteral("calls")).toArray())
        answered[c.toObject().value(QStringLiteral("callId")).toString()] = c.toObject();
    // "First" means the first matched, connected call, not the first entry in the array.
    bool first = true;
    for (const auto& v : caller.value(QStringLiteral("calls")).toArray()) {
        const auto a = v.toObject();
        const auto it = answered.find(a.value(QStringLiteral("callId")).toString());
        if (it == answered.end() || !a.contains(QStringLiteral("connected")))
            continue;
        const auto& b = it->second;
        const double answer = ms(b, QStringLiteral("pressAnswer"));
        const double both =
            std::max(ms(a, QStringLiteral("connected")), ms(b, QStringLiteral("connected"))) - answer;
        if (first) {
            _connectedCold.push_back(both);
            first = false;
            if (skipFirst)
                continue;
        } else {
            _connectedWarm.push_back(both);
        }
        // Ring time spans two processes; it needs both bots to stamp on the same monotonic clock.
        _ring.push_back(ms(b, QStringLiteral("ringing")) - ms(a, QStringLiteral("press")));
        _connected.push_back(both);
        // First-audio samples are taken only when that stamp exists, so these vectors can be
        // shorter than _connected.
        if (a.contains(QStringLiteral("firstAudio")))
            _audioCaller.push_back(ms(a, QStringLiteral("firstAudio")) - answer);
        if (b.contains(QStringLiteral("firstAudio")))
            _audioCallee.push_back(ms(b, QStringLiteral("firstAudio")) - answer);
    }
}

// Collects the speaker's click send times and the listener's click hear times in milliseconds and
// hands them to clickDelays. The third argument is the listener's first call's connected time plus
// 5000 ms, e.g. connected at 12000 ms gives 17000. With no calls in the report it is just 5000.
std::vector<double> mouthToEar(const QJsonObject& speaker, const QJsonObject& listener, double intervalMs) {
    std::vector<double> sent, heard;
    for (const auto& v : speaker.value(QStringLiteral("clicksSent")).toArray())
        sent.push_back(v.toDouble() / 1e6);
    for (const auto& v : listener.value(QStringLiteral("clicksHeard")).toArray())
        heard.push_back(v.toDouble() / 1e6);
    const auto calls = listener.value(QStringLiteral("calls")).toArray();
    const double connected = calls.isEmpty() ? 0 : ms(calls.first().toObject(), QStringLiteral("connected"));
    return clickDelays(std::move(sent), heard, connected + 5000, intervalMs);
}

int Bench::run() {
    // Without the server and its three demo passwords nothing else can run, so the exit code is 1.
    if (!_startServer()) {
        std::fprintf(stderr, "tolvane-bench-calls: the server did not start with its demo users\n");
        return 1;
    }
    std::vector<Figure> figures;
    const QStringList tone440{QStringLiteral("--signal"), QStringLiteral("tone:440")};
    const QStringList tone880{QStringLiteral("--signal"), QStringLiteral("tone:880")};

    // Warm calls: one pair of bots placing calls back to back (the callee's ended call is cleared
    // before the next one rings); its first call counts as a cold one.
    QJsonObject caller, callee;
    std::fprintf(stderr, "calls: %d warm calls\n", _s.calls);
    // One extra call, because the first call of the pair counts as cold. With the default 30 the
    // bots place 31 calls and get a timeout of 30 + 5 × 31 = 185 s.
    const auto n = QString::number(_s.calls + 1);
    // A failed pair still reports the calls it completed.
    _pair(QStringList{QStringLiteral("--call"), QStringLiteral("bob"), QStringLiteral("--calls"), n,
                      QStringLiteral("--duration"), QStringLiteral("0.8"), QStringLiteral("--gap"),
                      QStringLiteral("500")} +
              tone440,
          QStringList{QStringLiteral("--answer"), QStringLiteral("--calls"), n} + tone880, caller, callee,
          30 + 5 * (_s.calls + 1));
    // Called whatever _pair returned, so calls completed before a failure still count.
    _setupFigures(caller, callee, true);
    const QStringList oneCall{QStringLiteral("--call"), QStringLiteral("bob"), QStringLiteral("--duration"),
                              QStringLiteral("0.8")};
    // Starts at 1 because the warm pair already gave one plain cold sample. With --cold 5, four
    // more fresh pairs run, numbered 2 to 5. Each pair places a single call, so it adds only to
    // _connectedCold.
    for (int i = 1; i < _s.cold; ++i) {
        std::fprintf(stderr, "calls: cold call %d of %d (fresh bots)\n", i + 1, _s.cold);
        if (_pair(oneCall + tone440, QStringList{QStringLiteral("--answer")} + tone880, caller, callee, 40))
            _setupFigures(caller, callee, true);
    }
    // The same first calls with the DTLS certificate made at start-up (what generating it early gains).
    const auto plainCold = _connectedCold;
    // Saves the plain cold samples and clears the vector, because _setupFigures writes first calls
    // into _connectedCold. The swap after the loop moves them back.
    _connectedCold.clear();
    const QStringList prewarm{QStringLiteral("--prewarm")};
    // Starts at 0: no earlier pair gave a prewarmed sample, so all --cold pairs are needed.
    for (int i = 0; i < _s.cold; ++i) {
        std::fprintf(stderr, "calls: prewarmed cold call %d of %d (fresh bots)\n", i + 1, _s.cold);
        if (_pair(oneCall + tone440 + prewarm, QStringList{QStringLiteral("--answer")} + tone880 + prewarm,
                  caller, callee, 40))
            _setupFigures(caller, callee, true);
    }
    _connectedPrewarmed = _connectedCold;
    _connectedCold = plainCold;
    // Ring time is reported without a target. Each target call attaches a statistic and a limit to
    // its figure.
    figures.push_back(Figure("calls.ring", "Call → callee ringing (warm)", "ms", _ring));
    // The same warm samples feed two figures, one with a median target and one with a p95 target.
    figures.push_back(Figure("calls.connected", "Answer → both connected (warm)", "ms", _connectedWarm)
                          .target("median", 80));
    figures.push_back(
        Figure("calls.connected_p95", "Answer → both connected (warm), p95 target", "ms", _connectedWarm)
            .target("p95", 150));
    // Plain and prewarmed cold calls share the 200 ms median target, so the two figures compare
    // directly.
    figures.push_back(Figure("calls.connected_cold", "Answer → both connected, first call after start", "ms",
                             _connectedCold)
                          .target("median", 200));
    figures.push_back(Figure("calls.connected_prewarmed",
                             "Answer → both connected, first call, DTLS certificate made at start-up", "ms",
                             _connectedPrewarmed)
                          .target("median", 200));
    figures.push_back(
        Figure("calls.audio_caller", "Answer → first decoded audio at the caller (warm)", "ms", _audioCaller)
            .target("median", 120));
    figures.push_back(
        Figure("calls.audio_callee", "Answer → first decoded audio at the callee (warm)", "ms", _audioCallee)
            .target("median", 120));

    // Mouth-to-ear: one long call, clicks both ways.
    std::fprintf(stderr, "calls: %d s of clicks\n", _s.clickSeconds);
    // Both bots send clicks at the configured interval, so one call measures both directions.
    const QStringList clicks{QStringLiteral("--signal"), QStringLiteral("clicks:%1").arg(_s.clickIntervalMs)};
    std::vector<double> aToB, bToA, cpuCaller, cpuCallee;
    // If this pair fails, aToB and bToA stay empty, yet their figures below are still pushed.
    if (_pair(QStringList{QStringLiteral("--call"), QStringLiteral("bob"), QStringLiteral("--duration"),
                          QString::number(_s.clickSeconds)} +
                  clicks,
              QStringList{QStringLiteral("--answer")} + clicks, caller, callee, _s.clickSeconds + 40)) {
        aToB = mouthToEar(caller, callee, _s.clickIntervalMs);
        // Same reports with the roles swapped give the callee-to-caller direction.
        bToA = mouthToEar(callee, caller, _s.clickIntervalMs);
    }
    // In-call CPU: a call that plays what it receives on the (null) PulseAudio output, as the app
    // does; the analysis of the timing calls would cost more than the media path itself.
    std::fprintf(stderr, "calls: %d s call playing to the output, for CPU\n", _s.cpuSeconds);
    const QStringList play{QStringLiteral("--play")};
    if (_pair(QStringList{QStringLiteral("--call"), QStringLiteral("bob"), QStringLiteral("--duration"),
                          QString::number(_s.cpuSeconds)} +
                  tone440 + play,
              QStringList{QStringLiteral("--answer")} + tone880 + play, caller, callee, _s.cpuSeconds + 40)) {
        // Reads the in-call CPU share, or -1 when the report lacks it, so only real values become
        // samples. Each side yields at most one sample.
        const auto cpu = [](const QJsonObject& r) {
            return r.value(QStringLiteral("resources"))
                .toObject()
                .value(QStringLiteral("inCallCpuPercent"))
                .toDouble(-1);
        };
        if (cpu(caller) >= 0)
            cpuCaller.push_back(cpu(caller));
        if (cpu(callee) >= 0)
            cpuCallee.push_back(cpu(callee));
    }
    // Joins both directions for the shared p95 target.
    std::vector<double> both = aToB;
    both.insert(both.end(), bToA.begin(), bToA.end());
    figures.push_back(Figure("latency.a_to_b", "Mouth-to-ear, caller → callee (per click)", "ms", aToB)
                          .target("median", 60));
    figures.push_back(Figure("latency.b_to_a", "Mouth-to-ear, callee → caller (per click)", "ms", bToA)
                          .target("median", 60));
    figures.push_back(Figure("latency.both_p95", "Mouth-to-ear, both directions, p95 target", "ms", both)
                          .target("p95", 100));
    figures.push_back(
        Figure("footprint.call_cpu_caller", "In-call CPU, caller (headless bot)", "% of a core", cpuCaller)
            .target("median", 5));
    figures.push_back(
        Figure("footprint.call_cpu_callee", "In-call CPU, callee (headless bot)", "% of a core", cpuCallee)
            .target("median", 5));
    // This note is added even when the CPU pair failed.
    _notes.push_back(QStringLiteral("in-call CPU over a %1 s call with webrtcdsp and Opus at both ends, "
                                    "received audio played to a PulseAudio null sink")
                         .arg(_s.cpuSeconds)
                         .toStdString());

    // Idle, signed in.
    if (_s.idleSeconds > 0) {
        // Runs only when --idle-seconds is positive; zero skips the idle figures.
        std::fprintf(stderr, "calls: %d s idle\n", _s.idleSeconds);
        const auto report = _dir.filePath(QStringLiteral("idle.json"));
        // Carol takes no part in the call pairs, and this bot stays signed in without calling. It
        // is waited on for the idle time plus 60 s.
        std::unique_ptr<QProcess> idle(
            _bot(_carol, {QStringLiteral("--idle"), QString::number(_s.idleSeconds)}, report));
        idle->waitForFinished((_s.idleSeconds + 60) * 1000);
        const auto r = _read(report);
        const auto res = r.value(QStringLiteral("resources")).toObject();
        const auto session = r.value(QStringLiteral("session")).toObject();
        // Idle CPU comes from the "session" object, while RSS and PSS come from "resources"; both
        // kB values are divided by 1024 to give MB. Figures are added only when the report says
        // ok.
        if (r.value(QStringLiteral("ok")).toBool()) {
            figures.push_back(Figure("footprint.idle_cpu", "Idle signed-in CPU (headless bot)", "% of a core",
                                     {session.value(QStringLiteral("idleCpuPercent")).toDouble()})
                                  .target("median", 0.5));
            figures.push_back(Figure("footprint.idle_rss", "Idle signed-in RSS (headless bot)", "MB",
                                     {res.value(QStringLiteral("idleRssKb")).toDouble() / 1024})
                                  .target("median", 100));
            figures.push_back(Figure("footprint.idle_pss", "Idle signed-in PSS (headless bot)", "MB",
                                     {res.value(QStringLiteral("idlePssKb")).toDouble() / 1024}));
        } else {
            _notes.push_back("idle bot failed: " + r.value(QStringLiteral("error")).toString().toStdString());
        }
    }
    // Stops the server only after every bot has finished, with up to 5 s for it to exit.
    _serverProcess.terminate();
    _serverProcess.waitForFinished(5000);
    // Exit code 0 only when the figures and notes were written.
    return writeFigures(_s.out.toStdString(), "calls", figures, _notes) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings s;
    // The lambda returns false for an unknown flag or a bad number from readInt. parseFlags gives
    // back an exit code when the program should stop, as for help or an error.
    const auto stop = parseFlags(app.arguments().mid(1), "tolvane-bench-calls", usageText,
                                 [&s](const QString& flag, const QString& value) {
                                     if (flag == u"--server")
                                         s.server = value;
                                     else if (flag == u"--bot")
                                         s.bot = value;
                                     else if (flag == u"--out")
                                         s.out = value;
                                     else if (flag == u"--calls")
                                         return readInt(value, s.calls);
                                     else if (flag == u"--cold")
                                         return readInt(value, s.cold);
                                     else if (flag == u"--clicks-seconds")
                                         return readInt(value, s.clickSeconds);
                                     else if (flag == u"--click-interval")
                                         return readInt(value, s.clickIntervalMs);
                                     else if (flag == u"--cpu-seconds")
                                         return readInt(value, s.cpuSeconds);
                                     else if (flag == u"--idle-seconds")
                                         return readInt(value, s.idleSeconds);
                                     else if (flag == u"--latency")
                                         return readInt(value, s.latencyMs);
                                     else
                                         return false;
                                     // Reached only by the path flags, which take any value.
                                     return true;
                                 });
    if (stop)
        return *stop;
    // Both executables are required; this case exits with 2, unlike the run's own failures, which
    // exit with 1.
    if (s.server.isEmpty() || s.bot.isEmpty()) {
        std::fprintf(stderr, "tolvane-bench-calls: --server and --bot are required\n%s", usageText);
        return 2;
    }
    return Bench(s).run();
}
