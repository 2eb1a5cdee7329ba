// The reference stack: the call set-up and mouth-to-ear figures of tolvane-bench-calls, measured with
// two WebRTC sessions in one headless Chromium page (page.js) against the same kind of local
// tolvane-server. Its figures are named "ref.<id of ours>", so the report sets ours against them.
//
// This driver starts the server with its demo users, signs alice (caller) and bob (callee) in over
// REST, and serves the page, its AudioWorklet, a one-time /config (socket URL and tokens; never on
// Chromium's command line) and the ICE server list (passed through to the server: the page's origin
// differs from the server's) from a loopback HTTP server. The page posts a JSON report when done.
// Warm calls run back to back in one browser (its first call counts as cold, as with the bots);
// further cold calls each use a freshly started browser with an empty profile. How the page takes
// its times, and how that differs from the bot's method, is described at the top of page.js.
//
//   tolvane-bench-browser --server PATH [--chromium PATH] [--calls N] [--cold N] [--clicks-seconds S]
//                         [--click-interval MS] [--out FILE]
#include "clicks.h"
#include "demo_server.h"
#include "figures.h"
#include "flags.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace tolvane::bench;

namespace {

// Printed with --help and after flag errors, through parseFlags in main.
const char* const usageText = R"(usage: tolvane-bench-browser --server PATH [options]
  --server PATH          tolvane-server executable
  --chromium PATH        browser executable (default: chromium on the PATH)
  --calls N              warm calls (default 30)
  --cold N               first calls of freshly started browsers (default 5)
  --clicks-seconds S     length of the click call for mouth-to-ear latency (default 40)
  --click-interval MS    distance between clicks (default 250)
  --out FILE             figures as JSON (default: standard output)
)";

// Defaults apply unless a flag sets them; main sets chromium to "chromium" before parsing.
struct Settings {
    QString server, chromium, out;
    int calls = 30, cold = 5, clickSeconds = 40, clickIntervalMs = 250;
};

// Reads a compiled-in Qt resource under :/bench/. A missing one gives an empty body, which is then
// served as a 200.
QByteArray resource(const QString& name) {
    QFile f(QStringLiteral(":/bench/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes exactly one response and then closes the connection. A null socket, such as a QPointer
// cleared after the client left, gets nothing. Every status other than 200 and 204 is labelled
// "Error", so a 404 reads "404 Error".
void reply(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body) {
    if (!socket)
        return;
    const QByteArray reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Error";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

// The page's side of the run: files, its configuration and its report, over loopback HTTP/1.1.
class PageServer : public QObject {
public:
    // Each accepted socket is deleted when it disconnects. Its bytes are read through _read, which
    // keeps a partial request in the socket's "buffer" property between readyRead signals.
    PageServer(QString apiUrl, QJsonObject config)
        : _apiUrl(std::move(apiUrl))
        , _config(std::move(config)) {
        connect(&_tcp, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = _tcp.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
            }
        });
    }
    // Port 0 picks any free loopback port, and url() reports whichever was chosen.
    bool listen() { return _tcp.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(_tcp.serverPort()); }
    // A new run: the configuration may be fetched once more, and the next report is awaited.
    void arm(QJsonObject config) {
        _config = std::move(config);
        _configServed = false;
        _report.reset();
    }
    const std::optional<QJsonObject>& report() const { return _report; }
    std::function<void()> onReport;

private:
    // Handles one request once its head and full body have arrived. For example, a head ending at
    // offset 120 with Content-Length 50 needs 120 + 4 + 50 = 174 bytes. Header names are compared
    // in lower case, and only the length and authorization are kept.
    void _read(QTcpSocket* socket) {
        auto buffer = socket->property("buffer").toByteArray() + socket->readAll();
        socket->setProperty("buffer", buffer);
        const auto end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const auto head = buffer.left(end);
        const auto lines = head.split('\n');
        const auto request = lines.value(0).trimmed().split(' ');
        qsizetype length = 0;
        QByteArray authorization;
        for (const auto& line : lines.mid(1)) {
            const auto colon = line.indexOf(':');
            const auto name = line.left(colon).trimmed().toLower();
            if (name == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
            else if (name == "authorization")
                authorization = line.mid(colon + 1).trimmed();
        }
        if (buffer.size() < end + 4 + length)
            return;
        const auto body = buffer.mid(end + 4, length);
        const auto method = request.value(0), path = request.value(1);
        // The reply closes the connection, so each socket serves one request.
        if (method == "GET" && (path == "/" || path == "/page.html"))
            reply(socket, 200, "text/html; charset=utf-8", resource(QStringLiteral("page.html")));
        else if (method == "GET" && path == "/page.js")
            reply(socket, 200, "text/javascript", resource(QStringLiteral("page.js")));
        else if (method == "GET" && path == "/worklet.js")
            reply(socket, 200, "text/javascript", resource(QStringLiteral("worklet.js")));
        else if (method == "GET" && path == "/config" && !_configServed) {
            _configServed = true;
            reply(socket, 200, "application/json", QJsonDocument(_config).toJson(QJsonDocument::Compact));
        } else if (method == "GET" && path == "/api/config/ice")
            _passIceServers(socket, authorization);
        else if (method == "POST" && path == "/log") {
            std::fprintf(stderr, "browser: page: %s\n", body.constData());
            reply(socket, 204, "text/plain", {});
        } else if (method == "POST" && path == "/report") {
            reply(socket, 204, "text/plain", {});
            _report = QJsonDocument::fromJson(body).object();
            if (onReport)
                onReport();
        } else {
            reply(socket, 404, "text/plain", "not found");
        }
    }

    // Forwards the page's Authorization header to the server's ICE endpoint and relays the status
    // and body. Status 0, meaning no HTTP answer, becomes 502. The QPointer turns a socket deleted
    // in the meantime into null, so reply() skips it.
    void _passIceServers(QTcpSocket* socket, const QByteArray& authorization) {
        QNetworkRequest request(QUrl(_apiUrl + QStringLiteral("/api/config/ice")));
        request.setRawHeader("Authorization", authorization);
        auto* answer = _network.get(request);
        connect(answer, &QNetworkReply::finished, this, [answer, target = QPointer<QTcpSocket>(socket)] {
            answer->deleteLater();
            const int status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            reply(target, status ? status : 502, "application/json", answer->readAll());
        });
    }

    QTcpServer _tcp;
    QNetworkAccessManager _network;
    QString _apiUrl;
    QJsonObject _config;
    bool _configServed = false;
    std::optional<QJsonObject> _report;
};

// Runs the comparison. It starts the demo server, signs both users in, serves the page, runs one
// main browser and then further cold browsers, and writes the figures with notes. Vectors hold
// per-call differences of the page's timestamps.
class Bench {
public:
    explicit Bench(Settings s)
        : _s(std::move(s)) {}
    // Stops the demo server if it is still running, waiting up to 5 s.
    ~Bench() {
        if (_serverProcess.state() != QProcess::NotRunning) {
            _serverProcess.terminate();
            _serverProcess.waitForFinished(5000);
        }
    }
    int run();

private:
    std::optional<QString> _login(const QString& username);
    // One browser from start to report; an empty object when it failed (the reason is in _notes).
    QJsonObject _browse(int calls, int clickSeconds, int limitS);
    void _addCalls(const QJsonObject& report);

    Settings _s;
    QTemporaryDir _dir;
    QProcess _serverProcess;
    DemoServer _server;
    QNetworkAccessManager _network;
    std::unique_ptr<PageServer> _page;
    QString _callerToken, _calleeToken;
    std::vector<std::string> _notes;
    // Diagnostics: answer → each side's own ICE connection connected.
    std::vector<double> _iceCaller, _iceCallee;
    std::vector<double> _ring, _connectedWarm, _connectedCold, _audioCaller, _audioCallee;
    int _browsers = 0;
    int _audioFromPoll = 0; // calls whose receiver gave no usable delivery time
};

// Blocks in a local event loop for at most 15 s. It returns the "token" string of the JSON answer,
// or nullopt when the request had not finished or gave no string token.
std::optional<QString> Bench::_login(const QString& username) {
    QNetworkRequest request(QUrl(_server.url + QStringLiteral("/api/auth/login")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QJsonObject body{{QStringLiteral("username"), username},
                           {QStringLiteral("password"), _server.passwords.value(username)}};
    std::unique_ptr<QNetworkReply> answer(_network.post(request, QJsonDocument(body).toJson()));
    QEventLoop loop;
    QObject::connect(answer.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    const auto token = QJsonDocument::fromJson(answer->readAll()).object().value(QStringLiteral("token"));
    if (!answer->isFinished() || !token.isString())
        return std::nullopt;
    return token.toString();
}

QJsonObject Bench::_browse(int calls, int clickSeconds, int limitS) {
    const int n = ++_browsers;
    _page->arm({{QStringLiteral("socketUrl"),
                 QString(_server.url).replace(QStringLiteral("http://"), QStringLiteral("ws://")) +
                     QStringLiteral("/ws")},
                {QStringLiteral("callerToken"), _callerToken},
                {QStringLiteral("calleeToken"), _calleeToken},
                {QStringLiteral("calls"), calls},
                {QStringLiteral("clickSeconds"), clickSeconds},
                {QStringLiteral("clickIntervalMs"), _s.clickIntervalMs}});
    const auto profile = _dir.filePath(QStringLiteral("profile%1").arg(n));
    const auto log = _dir.filePath(QStringLiteral("chromium%1.log").arg(n));
    QProcess browser;
    browser.setProcessChannelMode(QProcess::MergedChannels);
    browser.setStandardOutputFile(log);
    browser.start(_s.chromium,
                  {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                   QStringLiteral("--user-data-dir=") + profile, QStringLiteral("--no-first-run"),
                   QStringLiteral("--no-default-browser-check"),
                   QStringLiteral("--disable-background-networking"),
                   QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                   QStringLiteral("--disable-gpu"), QStringLiteral("--use-fake-ui-for-media-stream"),
                   QStringLiteral("--autoplay-policy=no-user-gesture-required"),
                   // Headless pages are not to be throttled like hidden tabs.
                   QStringLiteral("--disable-background-timer-throttling"),
                   QStringLiteral("--disable-renderer-backgrounding"),
                   QStringLiteral("--disable-backgrounding-occluded-windows"),
                   // Loopback is the only network here: gather candidates on it, by
                   // address rather than as mDNS names.
                   QStringLiteral("--allow-loopback-in-peer-connection"),
                   QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns"), _page->url()});
    if (!browser.waitForStarted(10000)) {
        _notes.push_back("chromium did not start: " + browser.errorString().toStdString());
        return {};
    }
    QEventLoop loop;
    // The loop ends on whichever comes first: a report, the browser exiting, or limitS seconds.
    _page->onReport = [&loop] {
        loop.quit();
    };
    QObject::connect(&browser, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitS * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    // Cleared because the lambda refers to the local loop, which ends with this call.
    _page->onReport = nullptr;
    const auto report = _page->report();
    // Read before terminate(), so "exited" means the browser ended on its own.
    const bool exited = browser.state() == QProcess::NotRunning;
    const auto exitText = QStringLiteral("chromium exited without a report (%1 %2)")
                              .arg(browser.exitStatus() == QProcess::CrashExit ? QStringLiteral("crash, code")
                                                                               : QStringLiteral("code"))
                              .arg(browser.exitCode());
    // Asks the browser to stop, then kills it if it is still running after 5 s.
    browser.terminate();
    if (!browser.waitForFinished(5000)) {
        browser.kill();
        browser.waitForFinished(5000);
    }
    std::string why;
    // The reasons, in order: no report (the browser exited, or time ran out) or a report whose ok
    // is false.
    if (!report)
        why = (exited ? exitText : QStringLiteral("no report within %1 s").arg(limitS)).toStdString();
    else if (!report->value(QStringLiteral("ok")).toBool())
        why = "the page failed: " + report->value(QStringLiteral("error")).toString().toStdString();
    if (!why.empty()) {
        // Prints at most the last 2000 bytes of the browser log.
        QFile f(log);
        f.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "browser: run %d: %s; last browser output:\n%s\n", n, why.c_str(),
                     f.readAll().right(2000).constData());
        _notes.push_back(QStringLiteral("browser run %1: ").arg(n).toStdString() + why);
        return {};
    }
    return *report;
}

// The steps of each call, taken as the calls bench takes them from its bots; the first call of a
// browser is its cold one.
void Bench::_addCalls(const QJsonObject& report) {
    bool first = true;
    for (const auto& v : report.value(QStringLiteral("calls")).toArray()) {
        const auto c = v.toObject();
        const auto at = [&c](const char* key) {
            return c.value(QLatin1String(key)).toDouble();
        };
        const double answer = at("pressAnswer");
        const double both = std::max(at("callerConnected"), at("calleeConnected")) - answer;
        if (first) {
            _connectedCold.push_back(both);
            first = false;
            continue;
        }
        _connectedWarm.push_back(both);
        _ring.push_back(at("calleeRinging") - at("press"));
        _iceCaller.push_back(at("callerIce") - answer);
        _iceCallee.push_back(at("calleeIce") - answer);
        if (c.value(QStringLiteral("audioTimeFromPoll")).toBool())
            ++_audioFromPoll;
        // Audio times are optional per side, so these vectors may hold fewer entries than the warm
        // calls.
        if (c.contains(QStringLiteral("callerAudio")))
            _audioCaller.push_back(at("callerAudio") - answer);
        if (c.contains(QStringLiteral("calleeAudio")))
            _audioCallee.push_back(at("calleeAudio") - answer);
    }
}

// Returns 1 at the first step that fails. Otherwise the exit code depends on writing the figures.
int Bench::run() {
    // findExecutable accepts a name on the PATH or a path to an executable.
    if (_s.chromium.isEmpty() || QStandardPaths::findExecutable(_s.chromium).isEmpty()) {
        std::fprintf(stderr,
                     "tolvane-bench-browser: no browser %s (scripts/setup --bench installs chromium)\n",
                     qPrintable(_s.chromium.isEmpty() ? QStringLiteral("chromium") : _s.chromium));
        return 1;
    }
    if (!startDemoServer(_serverProcess, _s.server, _dir.filePath(QStringLiteral("browser.db")), _server)) {
        std::fprintf(stderr, "tolvane-bench-browser: the server did not start with its demo users\n");
        return 1;
    }
    const auto caller = _login(QStringLiteral("alice")), callee = _login(QStringLiteral("bob"));
    if (!caller || !callee) {
        std::fprintf(stderr, "tolvane-bench-browser: the demo users could not sign in\n");
        return 1;
    }
    _callerToken = *caller;
    _calleeToken = *callee;
    // Starts with an empty configuration; each _browse arms the real one.
    _page = std::make_unique<PageServer>(_server.url, QJsonObject{});
    if (!_page->listen()) {
        std::fprintf(stderr, "tolvane-bench-browser: cannot listen on loopback\n");
        return 1;
    }

    std::fprintf(stderr, "browser: %d warm calls, then %d s of clicks\n", _s.calls, _s.clickSeconds);
    // One more call than --calls, since its first is the cold one. The limit is 40 s plus 3 s per
    // call plus the click time; 30 calls and 40 s of clicks give 40 + 93 + 40 = 173 s.
    const auto main = _browse(_s.calls + 1, _s.clickSeconds, 40 + 3 * (_s.calls + 1) + _s.clickSeconds);
    if (main.isEmpty()) {
        std::fprintf(stderr, "tolvane-bench-browser: the browser run failed\n");
        return 1;
    }
    const auto audio = main.value(QStringLiteral("audio")).toObject();
    _notes.push_back(QStringLiteral("%1; AudioContext at %2 Hz, base latency %3 ms, output latency %4 ms")
                         .arg(main.value(QStringLiteral("userAgent")).toString())
                         .arg(audio.value(QStringLiteral("sampleRate")).toDouble())
                         .arg(audio.value(QStringLiteral("baseLatencyMs")).toDouble(), 0, 'f', 1)
                         .arg(audio.value(QStringLiteral("outputLatencyMs")).toDouble(), 0, 'f', 1)
                         .toStdString());
    _addCalls(main);
    // Counting starts at 1 because the main run already gave one cold call, so --cold 5 starts
    // four more browsers. Failed runs leave only a note.
    for (int i = 1; i < _s.cold; ++i) {
        std::fprintf(stderr, "browser: cold call %d of %d (fresh browser)\n", i + 1, _s.cold);
        const auto cold = _browse(1, 0, 40);
        if (!cold.isEmpty())
            _addCalls(cold);
    }

    const auto clicks = main.value(QStringLiteral("clicks")).toObject();
    // Reads one direction's "sent" and "heard" arrays and hands them, with the click call's start
    // and interval, to clickDelays.
    const auto direction = [&clicks](const char* name) {
        const auto d = clicks.value(QLatin1String(name)).toObject();
        const auto values = [&d](const char* key) {
            std::vector<double> out;
            for (const auto& v : d.value(QLatin1String(key)).toArray())
                out.push_back(v.toDouble());
            return out;
        };
        return clickDelays(values("sent"), values("heard"), clicks.value(QStringLiteral("from")).toDouble(),
                           clicks.value(QStringLiteral("intervalMs")).toDouble());
    };
    const auto aToB = direction("aToB"), bToA = direction("bToA");
    const auto jitter = clicks.value(QStringLiteral("jitterBufferMs")).toObject();
    if (!jitter.isEmpty())
        _notes.push_back(QStringLiteral("mean jitter buffer delay in the click call: %1 ms at the caller, "
                                        "%2 ms at the callee (receiver statistics)")
                             .arg(jitter.value(QStringLiteral("caller")).toDouble(), 0, 'f', 1)
                             .arg(jitter.value(QStringLiteral("callee")).toDouble(), 0, 'f', 1)
                             .toStdString());
    // Both directions pooled for the p95 figure.
    auto both = aToB;
    both.insert(both.end(), bToA.begin(), bToA.end());

    const std::vector<Figure> figures{
        Figure("ref.calls.ring", "Browser: Call → callee ringing (warm)", "ms", _ring),
        Figure("ref.calls.connected", "Browser: Answer → both connected (warm)", "ms", _connectedWarm),
        Figure("ref.calls.connected_p95", "Browser: Answer → both connected (warm), p95", "ms",
               _connectedWarm),
        Figure("ref.calls.connected_cold", "Browser: Answer → both connected, first call after start", "ms",
               _connectedCold),
        Figure("ref.calls.audio_caller", "Browser: Answer → first decoded audio at the caller (warm)", "ms",
               _audioCaller),
        Figure("ref.calls.audio_callee", "Browser: Answer → first decoded audio at the callee (warm)", "ms",
               _audioCallee),
        Figure("ref.latency.a_to_b", "Browser: Mouth-to-ear, caller → callee (per click)", "ms", aToB),
        Figure("ref.latency.b_to_a", "Browser: Mouth-to-ear, callee → caller (per click)", "ms", bToA),
        Figure("ref.latency.both_p95", "Browser: Mouth-to-ear, both directions, p95", "ms", both),
    };
    _notes.push_back("mouth-to-ear from the send track to WebAudio in one AudioContext; "
                     "first audio when the receiver reports its first frame (see bench/browser/page.js)");
    // Takes the value at index size/2 after sorting, so {3, 1, 4, 2} gives 3; an empty vector
    // gives 0.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    _notes.push_back(QStringLiteral("answer → own ICE connection connected (warm, median): caller %1 ms, "
                                    "callee %2 ms; \"both connected\" waits for the server's call.connected")
                         .arg(median(_iceCaller), 0, 'f', 1)
                         .arg(median(_iceCallee), 0, 'f', 1)
                         .toStdString());
    if (_audioFromPoll)
        _notes.push_back(QStringLiteral("%1 calls took first audio at the poll, not the receiver's time")
                             .arg(_audioFromPoll)
                             .toStdString());
    // An empty --out path stands for standard output, as the usage text says. Exits with 1 when
    // writing fails.
    return writeFigures(_s.out.toStdString(), "browser", figures, _notes) ? 0 : 1;
}

} // namespace

// Reads flags through parseFlags. The callback returns false for an unknown flag or a count that
// is not a whole number of at least zero, and a returned stop value becomes the exit code.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings s;
    s.chromium = QStringLiteral("chromium");
    // Counts and lengths are whole numbers of at least zero.
    const auto count = [](const QString& value, int& into) {
        return readInt(value, into) && into >= 0;
    };
    const auto stop = parseFlags(app.arguments().mid(1), "tolvane-bench-browser", usageText,
                                 [&s, &count](const QString& flag, const QString& value) {
                                     if (flag == u"--server")
                                         s.server = value;
                                     else if (flag == u"--chromium")
                                         s.chromium = value;
                                     else if (flag == u"--out")
                                         s.out = value;
                                     else if (flag == u"--calls")
                                         return count(value, s.calls);
                                     else if (flag == u"--cold")
                                         return count(value, s.cold);
                                     else if (flag == u"--clicks-seconds")
                                         return count(value, s.clickSeconds);
                                     else if (flag == u"--click-interval")
                                         return count(value, s.clickIntervalMs);
                                     else
                                         return false;
                                     return true;
                                 });
    if (stop)
        return *stop;
    // --server has no default; its absence exits with 2 after the usage text.
    if (s.server.isEmpty()) {
        std::fprintf(stderr, "tolvane-bench-browser: --server is required\n%s", usageText);
        return 2;
    }
    return Bench(s).run();
}
