// tolvane-bot: a headless client made of the real AppController and media stack, for benchmarks,
// soak runs and manual testing. It signs in (password on standard input), calls a user or answers
// incoming calls, sends a tone or clicks instead of a microphone, listens to what arrives and prints
// a JSON report. Times are CLOCK_MONOTONIC nanoseconds, so reports of bots on one machine compare.
#include "app/app_controller.h"
#include "audio_analysis.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QTimer>

#include <gst/gst.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

using namespace tolvane;
using namespace tolvane::bench;
using namespace std::chrono_literals;

namespace {

const char* const usageText =
    R"(usage: tolvane-bot --server URL --username NAME (--call USERNAME | --answer | --idle SECONDS) [options]
The password is read from standard input (one line).
  --server URL          server base URL, e.g. http://127.0.0.1:47800
  --username NAME       account to sign in with
  --call USERNAME       call this contact (by username) --calls times
  --answer              answer incoming calls until --calls have been answered
  --idle SECONDS        stay signed in, idle, for this long after 5 s of settling (footprint)
  --calls N             number of calls (default 1)
  --duration SECONDS    how long the caller keeps each connected call (default 3; may be fractional)
  --gap MS              pause between the caller's calls (default 300)
  --answer-after MS     the answering side waits this long before answering (default 100)
  --signal KIND         what to send: tone:HZ (default tone:440), clicks:INTERVAL_MS, silence
  --latency MS          receive jitter buffer (default: the media layer's)
  --cleanup-ms MS       how long an ended call stays on the call screen (default 2000)
  --prewarm             make the process's DTLS certificate at start-up, before signing in
  --play                play received audio on the system output, as the app does, instead of
                        analysing it (no tones, clicks or first-audio times are reported)
  --timeout SECONDS     give up after this long in all (default 120)
  --report FILE         write the JSON report here instead of standard output
)";

// Seconds times 10⁹ plus nanoseconds. This is the same clock that the click times of every bot
// use, so reports of bots on one machine can be subtracted from each other.
std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// latencyMs -1 leaves the media layer's default in place. Mode none is rejected by parse, and the
// last of --call, --answer or --idle given wins.
struct Options {
    QString server, username, callee, signal = QStringLiteral("tone:440"), report;
    enum class Mode { none, call, answer, idle } mode = Mode::none;
    double idleSeconds = 0, duration = 3, timeout = 120;
    bool prewarm = false;
    bool play = false;
    int calls = 1, gapMs = 300, answerAfterMs = 100, latencyMs = -1, cleanupMs = 2000;
};

struct UsageError {
    QString text;
};

// Fractional values pass here. Callers that need whole numbers truncate with int(), so "--calls
// 2.7" becomes 2, while "--calls 0" throws because its minimum is 1.
double number(const QString& flag, const QString& value, double min) {
    bool ok = false;
    const double v = value.toDouble(&ok);
    if (!ok || v < min)
        throw UsageError{QStringLiteral("%1 needs a number ≥ %2, got \"%3\"").arg(flag).arg(min).arg(value)};
    return v;
}

// Flags may come in any order. --help prints the usage and exits at once, even when errors would
// follow, and flags without a value are handled before the value check.
Options parse(const QStringList& args) {
    Options o;
    for (int i = 0; i < args.size(); ++i) {
        const auto& flag = args[i];
        if (flag == u"--help" || flag == u"-h") {
            std::fputs(usageText, stdout);
            std::exit(0);
        }
        if (flag == u"--answer") {
            o.mode = Options::Mode::answer;
            continue;
        }
        if (flag == u"--prewarm") {
            o.prewarm = true;
            continue;
        }
        if (flag == u"--play") {
            o.play = true;
            continue;
        }
        // Every other flag takes the next word as its value. A stray word is only caught here when
        // it is last; otherwise it swallows the next word and fails as an unknown flag.
        if (i + 1 >= args.size())
            throw UsageError{flag.startsWith(u"--") ? flag + QStringLiteral(" needs a value")
                                                    : QStringLiteral("unexpected argument \"%1\"").arg(flag)};
        const auto value = args[++i];
        if (flag == u"--server")
            o.server = value;
        else if (flag == u"--username")
            o.username = value;
        else if (flag == u"--call") {
            o.mode = Options::Mode::call;
            o.callee = value;
        } else if (flag == u"--idle") {
            o.mode = Options::Mode::idle;
            o.idleSeconds = number(flag, value, 0);
        } else if (flag == u"--calls")
            o.calls = int(number(flag, value, 1));
        else if (flag == u"--duration")
            o.duration = number(flag, value, 0);
        else if (flag == u"--gap")
            o.gapMs = int(number(flag, value, 0));
        else if (flag == u"--answer-after")
            o.answerAfterMs = int(number(flag, value, 0));
        else if (flag == u"--signal")
            o.signal = value;
        else if (flag == u"--latency")
            o.latencyMs = int(number(flag, value, 0));
        else if (flag == u"--cleanup-ms")
            o.cleanupMs = int(number(flag, value, 0));
        else if (flag == u"--timeout")
            o.timeout = number(flag, value, 1);
        else if (flag == u"--report")
            o.report = value;
        else
            throw UsageError{QStringLiteral("unknown flag \"%1\"").arg(flag)};
    }
    if (o.server.isEmpty() || o.username.isEmpty())
        throw UsageError{QStringLiteral("--server and --username are required")};
    if (o.mode == Options::Mode::none)
        throw UsageError{QStringLiteral("one of --call, --answer or --idle is required")};
    // Only the three signal forms are allowed. The part after the colon must then be a number of
    // at least 1, so "tone:0" and "clicks:x" fail while "clicks:250" passes.
    if (!o.signal.startsWith(u"tone:") && !o.signal.startsWith(u"clicks:") && o.signal != u"silence")
        throw UsageError{QStringLiteral("--signal must be tone:HZ, clicks:INTERVAL_MS or silence")};
    if (o.signal != u"silence")
        number(QStringLiteral("--signal"), o.signal.section(u':', 1), 1);
    return o;
}

// The capture side of the click signal: an identity element right after the generator reports
// every buffer, from which the sending time of each click onset is taken. An emission hook sees
// every identity of the process; the element name picks ours.
constexpr const char* mouthName = "tolvane-bot-mouth";
// Guards mouthClicks and mouthDetector: onHandoff runs on a GStreamer streaming thread, while
// report() reads the clicks on the main thread.
std::mutex mouthMutex;
std::vector<std::int64_t> mouthClicks;
ClickDetector mouthDetector;

// For the handoff signal, values[0] is the emitting element and values[1] is the buffer. Every
// path returns TRUE, because a GLib emission hook that returns FALSE is removed.
gboolean onHandoff(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2)
        return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[0]));
    if (g_strcmp0(GST_OBJECT_NAME(element), mouthName) != 0)
        return TRUE;
    const auto now = nowNs();
    auto* buffer = GST_BUFFER(g_value_get_boxed(&values[1]));
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return TRUE;
    // S16LE mono has 2 bytes per sample. Onsets are dated back from the push time: with a
    // 480-sample buffer and an onset at sample 100, the click is stamped now − 380·10⁹/48000 ≈ now
    // − 7.92 ms.
    const int samples = int(map.size / 2);
    std::lock_guard lock(mouthMutex);
    // A live source pushes a buffer once its last sample has been captured.
    for (int onset : mouthDetector.feed(reinterpret_cast<const qint16*>(map.data), samples))
        mouthClicks.push_back(now - std::int64_t(samples - onset) * 1'000'000'000 / sampleRate);
    gst_buffer_unmap(buffer, &map);
    return TRUE;
}

// Builds a GStreamer launch description for the send side. All three forms are live, pushing
// 480-sample (10 ms) buffers through the same 48 kHz mono S16LE caps. Only the click form appends
// the named identity that onHandoff listens to.
QString sourceFor(const QString& signal) {
    const QString caps = QStringLiteral("capsfilter caps=\"audio/x-raw,format=S16LE,rate=48000,channels=1\"");
    if (signal == u"silence")
        return QStringLiteral("audiotestsrc is-live=true wave=silence samplesperbuffer=480 ! ") + caps;
    const auto value = signal.section(u':', 1);
    if (signal.startsWith(u"tone:"))
        return QStringLiteral(
                   "audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=480 freq=%1 ! %2")
            .arg(value, caps);
    // 20 ms bursts of 1 kHz.
    const auto intervalNs = qint64(value.toDouble() * 1e6);
    // tick-interval is in nanoseconds, so "clicks:250" gives 250,000,000.
    return QStringLiteral(
               "audiotestsrc is-live=true wave=ticks freq=1000 sine-periods-per-tick=20 volume=0.5 "
               "samplesperbuffer=480 tick-interval=%1 ! %2 ! identity name=%3 signal-handoffs=true")
        .arg(intervalNs)
        .arg(caps, QLatin1String(mouthName));
}

struct Usage {
    double cpuSeconds = 0;
    long maxRssKb = 0;
};

// CPU time is user plus system time of the whole process, in seconds. On Linux, ru_maxrss is the
// peak resident size in kilobytes.
Usage usage() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6,
            r.ru_maxrss};
}

// Current RSS and PSS in KB, from the kernel's summary of the mappings.
std::pair<long, long> memoryKb() {
    // Reads whitespace-separated tokens. After "Rss:" or "Pss:" it takes the next number and drops
    // the unit. A missing file or key leaves -1.
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key;
    long rss = -1, pss = -1, value = 0;
    std::string unit;
    while (rollup >> key) {
        if (key == "Rss:" && rollup >> value >> unit)
            rss = value;
        else if (key == "Pss:" && rollup >> value >> unit)
            pss = value;
    }
    return {rss, pss};
}

// The enum key's text, such as the one for CallPhase::connected, becomes a JSON key of the call
// record and the value of _lastPhase.
QString phaseName(CallPhase phase) {
    return QString::fromLatin1(QMetaEnum::fromType<CallPhase>().valueToKey(int(phase)));
}

// Drives one AppController through the chosen mode and records what happens. _calls holds one JSON
// object per call, mapping event names to CLOCK_MONOTONIC nanoseconds, and _session holds sign-in
// times and idle figures.
class Bot {
public:
    Bot(Options options, QString password)
        : _options(std::move(options))
        , _password(std::move(password)) {}

    QCoro::Task<int> run();
    QJsonObject report() const;
    // Hangs up a call still running, for a moment, so that the other side hears of it.
    void hangUp(QCoreApplication& app) {
        // Does nothing when no call remains. Otherwise it starts endCall without awaiting it and
        // runs a nested event loop for 300 ms, so the end can go out before the process quits.
        if (!_controller || !_controller->call())
            return;
        _mark(QStringLiteral("pressEnd"));
        [[maybe_unused]] auto ending = _controller->endCall();
        QTimer::singleShot(300, &app, [&app] { app.exit(0); });
        app.exec();
    }
    void dispose() {
        if (_controller)
            _controller->dispose();
    }

private:
    void _observe();
    void _onAudio(const QByteArray& pcm);
    // A template, not std::function: g++ 12.2 destroys arguments converted inside an awaited
    // expression twice, so no awaited call here converts or copies anything non-trivial.
    template <typename Condition>
    QCoro::Task<bool> _waitFor(Condition condition, std::chrono::milliseconds limit);
    QCoro::Task<bool> _placeCall(Contact contact, bool last);
    QCoro::Task<bool> _answerOne();
    // A no-op until _observe has opened a call record.
    void _mark(const QString& event) {
        if (!_calls.isEmpty())
            _calls.last().insert(event, double(nowNs()));
    }

    Options _options;
    QString _password;
    std::unique_ptr<AppController> _controller;
    QList<QJsonObject> _calls;
    // The phase name last seen, or empty while there is no call.
    QString _lastPhase;
    QJsonObject _session;
    QString _error;
    // Taken when the Bot is constructed in main, after parsing and GStreamer set-up.
    std::int64_t _started = nowNs();
    Usage _usageStart = usage();
    // The usage snapshot taken when the current connected span began. It is only read while
    // _inCall is set or just after it is cleared.
    std::optional<Usage> _usageConnected;
    // Totals over all connected spans, used for inCallCpuPercent.
    double _connectedCpu = 0, _connectedSeconds = 0;
    std::int64_t _connectedAt = 0;
    ClickDetector _earDetector;
    ToneScanner _tones;
    QJsonArray _earClicks;
    bool _inCall = false;
    // Stays at -1 unless idle mode measured memory; report() leaves the idle memory out in that
    // case.
    std::pair<long, long> _idleMemory{-1, -1};
};

// Runs on every changed signal but acts only when the phase name differs from the last one seen.
// An incoming ring always opens a new call record. An outgoing call opens one only when there is
// none yet or the latest has been removed; otherwise it continues the latest record.
void Bot::_observe() {
    const auto& call = _controller->call();
    const QString phase = call ? phaseName(call->phase) : QString();
    if (phase == _lastPhase)
        return;
    const auto now = nowNs();
    if (call && _lastPhase.isEmpty() &&
        (call->phase == CallPhase::ringing || call->phase == CallPhase::calling)) {
        if (call->phase == CallPhase::ringing || _calls.isEmpty() ||
            _calls.last().contains(QStringLiteral("removed")))
            _calls.append(QJsonObject{});
    }
    if (call && !_calls.isEmpty()) {
        // Stamps the time the phase was entered. A later return to the same phase overwrites it.
        _calls.last().insert(phase, double(now));
        // The placeholder id "pending" is not recorded, so callId holds a real id once one is
        // known.
        if (call->callId != u"pending")
            _calls.last().insert(QStringLiteral("callId"), call->callId);
        _calls.last().insert(QStringLiteral("outgoing"), call->outgoing);
        _calls.last().insert(QStringLiteral("lastPhase"), phase);
    }
    // Connected time is counted in spans. For example, entering at 1.2 CPU seconds and leaving 3 s
    // later at 1.5 adds 0.3 s of CPU and 3 s of wall time.
    if (call && call->phase == CallPhase::connected && !_inCall) {
        _inCall = true;
        _usageConnected = usage();
        _connectedAt = now;
    }
    if ((!call || call->phase != CallPhase::connected) && _inCall) {
        _inCall = false;
        _connectedCpu += usage().cpuSeconds - _usageConnected->cpuSeconds;
        _connectedSeconds += double(now - _connectedAt) / 1e9;
    }
    // "removed" also tells the next outgoing call to open a fresh record.
    if (!call && !_calls.isEmpty())
        _calls.last().insert(QStringLiteral("removed"), double(now));
    _lastPhase = phase;
}

// The playback tap of each received block, stamped with its arrival time. firstAudio is the first
// block of any content; firstSound is the first with a sample beyond ±1000, about 3 % of full
// scale. Ear clicks are dated forward from the arrival time: an onset at sample 240 is stamped now
// + 5 ms.
void Bot::_onAudio(const QByteArray& pcm) {
    const auto now = nowNs();
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    const int count = int(pcm.size() / 2);
    if (!_calls.isEmpty() && !_calls.last().contains(QStringLiteral("firstAudio")))
        _calls.last().insert(QStringLiteral("firstAudio"), double(now));
    if (!_calls.isEmpty() && !_calls.last().contains(QStringLiteral("firstSound"))) {
        for (int i = 0; i < count; ++i)
            if (std::abs(int(samples[i])) > 1000) {
                _calls.last().insert(QStringLiteral("firstSound"), double(now));
                break;
            }
    }
    // An appsink that syncs hands a block over when its first sample is due to play.
    for (int onset : _earDetector.feed(samples, count))
        _earClicks.append(double(now + std::int64_t(onset) * 1'000'000'000 / sampleRate));
    // The tone scanner gets every block, and its windows may span block boundaries.
    _tones.feed(samples, count);
}

// The pause doubles 2, 4, 8, 16, 32 ms and then stays at 50 ms. The deadline is checked before
// each sleep, so a failing wait can overrun its limit by up to one pause. A condition already true
// returns at once without sleeping.
template <typename Condition>
QCoro::Task<bool> Bot::_waitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = nowNs() + std::int64_t(limit.count()) * 1'000'000;
    // Polls quickly at first and then more slowly, so that a long wait (a whole call, on the
    // answering side) does not wake the process 500 times a second and inflate its CPU figure.
    auto pause = 2ms;
    while (!condition()) {
        if (nowNs() > deadline)
            co_return false;
        co_await QCoro::sleepFor(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    co_return true;
}

// Success is judged by _observe having opened a new call record while startCall ran. When the
// record count is unchanged, no call appeared.
QCoro::Task<bool> Bot::_placeCall(Contact contact, bool last) {
    const auto before = _calls.size();
    const auto press = nowNs();
    auto starting = _controller->startCall(contact);
    co_await std::move(starting);
    if (_calls.size() == before) {
        _error = QStringLiteral("the call did not start");
        co_return false;
    }
    // The press time was taken before startCall but can only be written once the record exists.
    _calls.last().insert(QStringLiteral("press"), double(press));
    const bool connected = co_await _waitFor(
        [&] {
            const auto& c = _controller->call();
            // The wait stops on connection, on the call vanishing, or on any phase ordered at or
            // after ending.
            return !c || c->phase == CallPhase::connected || c->phase >= CallPhase::ending;
        },
        30s);
    const auto& c = _controller->call();
    if (!connected || !c || c->phase != CallPhase::connected) {
        // The error text takes the controller's message, or else the last phase seen.
        _error = QStringLiteral("call did not connect (%1)").arg(_controller->message().value_or(_lastPhase));
        if (_controller->call())
            co_await _controller->endCall();
        // Lets the failed call clear before returning; the result of this wait is ignored.
        co_await _waitFor([&] { return !_controller->call(); }, 10s);
        co_return false;
    }
    // Holds the connected call for --duration, so 2.5 gives 2500 ms.
    co_await QCoro::sleepFor(std::chrono::milliseconds(qint64(_options.duration * 1000)));
    // The last call is hung up after the report is out (see main).
    if (last)
        co_return true;
    _mark(QStringLiteral("pressEnd"));
    co_await _controller->endCall();
    co_await _waitFor([&] { return !_controller->call(); }, 10s);
    co_return true;
}

// Handles one incoming call. It waits for a ring, answers after --answer-after, and then waits for
// the caller to end the call. That last wait's result is ignored, so a call still running at the
// limit still counts as answered.
QCoro::Task<bool> Bot::_answerOne() {
    const auto ringing = [&] {
        const auto& c = _controller->call();
        return c && c->phase == CallPhase::ringing;
    };
    if (!co_await _waitFor(ringing, std::chrono::milliseconds(qint64(_options.timeout * 1000)))) {
        _error = QStringLiteral("no call came in");
        co_return false;
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(_options.answerAfterMs));
    _mark(QStringLiteral("pressAnswer"));
    co_await _controller->answerCall();
    // The caller ends the call; this side waits until it has ended.
    co_await _waitFor(
        [&] {
            const auto& c = _controller->call();
            return !c || c->phase >= CallPhase::ending;
        },
        std::chrono::milliseconds(qint64(_options.timeout * 1000)));
    co_return true;
}

// Builds the controller options from the command line, signs in, waits for the signalling socket
// and then runs the chosen mode. Any returned 1 leaves its reason in _error for the report.
QCoro::Task<int> Bot::run() {
    AppController::Options o;
    o.serverUrl = _options.server;
    // The service name differs per username, for example "tolvane-bot-alice".
    o.secureStoreService = QStringLiteral("tolvane-bot-") + _options.username;
    o.cleanupDelay = std::chrono::milliseconds(_options.cleanupMs);
    o.media.addLoopbackAddress = true;
    o.media.sourceDescription = sourceFor(_options.signal);
    if (_options.latencyMs >= 0)
        o.media.latencyMs = _options.latencyMs;
    // With --play no tap is set, so received audio goes to the system output and nothing reaches
    // _onAudio.
    if (!_options.play) {
        o.media.playbackTap = [this](const QByteArray& pcm) {
            _onAudio(pcm);
        };
    }
    _controller = std::make_unique<AppController>(o);
    // The controller is the context object, so the connection ends when the controller is
    // destroyed.
    QObject::connect(_controller.get(), &AppController::changed, _controller.get(), [this] { _observe(); });

    co_await _controller->initialize();
    _session.insert(QStringLiteral("initialized"), double(nowNs()));
    // Login is skipped when initialize already left the controller signed in.
    if (!_controller->signedIn()) {
        auto signingIn = _controller->login(_options.username, _password);
        const bool ok = co_await std::move(signingIn);
        if (!ok) {
            _error = QStringLiteral("sign-in refused: %1")
                         .arg(_controller->message().value_or(QStringLiteral("?")));
            co_return 1;
        }
    }
    _session.insert(QStringLiteral("signedIn"), double(nowNs()));
    if (!co_await _waitFor([&] { return _controller->socketConnected(); }, 15s)) {
        _error = QStringLiteral("the signalling connection did not open");
        co_return 1;
    }
    _session.insert(QStringLiteral("socketConnected"), double(nowNs()));

    // CPU percent is 100 · ΔCPU / measured wall time. For example, 0.3 s of CPU over 60 s gives
    // 0.5.
    if (_options.mode == Options::Mode::idle) {
        // Start-up work still running in the background (the DTLS certificate takes a few hundred
        // ms of CPU) is not idling; the measurement starts once it is done.
        co_await QCoro::sleepFor(5s);
        const auto before = usage();
        const auto from = nowNs();
        co_await QCoro::sleepFor(std::chrono::milliseconds(qint64(_options.idleSeconds * 1000)));
        const double wall = double(nowNs() - from) / 1e9;
        _session.insert(QStringLiteral("idleSeconds"), wall);
        _session.insert(QStringLiteral("idleCpuPercent"),
                        wall > 0 ? 100 * (usage().cpuSeconds - before.cpuSeconds) / wall : 0);
        // Memory is read at the end of the idle period, not at its start.
        _idleMemory = memoryKb();
        co_return 0;
    }
    if (_options.mode == Options::Mode::answer) {
        // Each answered call must succeed; the first failure ends the run with 1.
        for (int i = 0; i < _options.calls; ++i)
            if (!co_await _answerOne())
                co_return 1;
        co_return 0;
    }
    // Matches the callee's username ignoring case. It is looked up afresh on each use, because
    // presence changes over time.
    const auto findContact = [&]() -> std::optional<Contact> {
        for (const auto& c : _controller->contacts())
            if (c.username.compare(_options.callee, Qt::CaseInsensitive) == 0)
                return c;
        return std::nullopt;
    };
    if (!findContact()) {
        _error = QStringLiteral("%1 is not among the contacts of %2").arg(_options.callee, _options.username);
        co_return 1;
    }
    for (int i = 0; i < _options.calls; ++i) {
        if (!co_await _waitFor([&] { return findContact()->presence == Presence::online; }, 30s)) {
            _error = QStringLiteral("%1 is not online").arg(_options.callee);
            co_return 1;
        }
        // The last call is flagged so that it stays connected while the report is written.
        auto placing = _placeCall(*findContact(), i + 1 == _options.calls);
        if (!co_await std::move(placing))
            co_return 1;
        // The gap is also slept after the last call.
        co_await QCoro::sleepFor(std::chrono::milliseconds(_options.gapMs));
    }
    co_return 0;
}

// Builds the JSON report. Times are CLOCK_MONOTONIC nanoseconds stored as doubles, and ok is true
// exactly when no error was set.
QJsonObject Bot::report() const {
    QJsonObject r;
    r.insert(QStringLiteral("clock"), QStringLiteral("CLOCK_MONOTONIC ns"));
    r.insert(QStringLiteral("username"), _options.username);
    r.insert(QStringLiteral("started"), double(_started));
    r.insert(QStringLiteral("ok"), _error.isEmpty());
    if (!_error.isEmpty())
        r.insert(QStringLiteral("error"), _error);
    r.insert(QStringLiteral("session"), _session);
    QJsonArray calls;
    for (const auto& c : _calls)
        calls.append(c);
    r.insert(QStringLiteral("calls"), calls);
    QJsonArray sent;
    {
        // The handoff thread may still be adding clicks, because the pipeline runs until the call
        // ends.
        std::lock_guard lock(mouthMutex);
        for (auto t : mouthClicks)
            sent.append(double(t));
    }
    r.insert(QStringLiteral("clicksSent"), sent);
    r.insert(QStringLiteral("clicksHeard"), _earClicks);
    QJsonArray tones;
    // Uses the default minShare of 0.2, so a tone must win at least one 100 ms window in five.
    for (const auto& t : _tones.frequencies())
        tones.append(QJsonObject{{QStringLiteral("hz"), t.hz}, {QStringLiteral("share"), t.share}});
    r.insert(QStringLiteral("tonesHeard"), tones);
    const auto end = usage();
    QJsonObject resources{{QStringLiteral("cpuSeconds"), end.cpuSeconds},
                          {QStringLiteral("wallSeconds"), double(nowNs() - _started) / 1e9},
                          {QStringLiteral("peakRssKb"), double(end.maxRssKb)}};
    // A call still connected (the report goes out before the last call is hung up) counts up to now.
    double callCpu = _connectedCpu, callSeconds = _connectedSeconds;
    if (_inCall) {
        callCpu += end.cpuSeconds - _usageConnected->cpuSeconds;
        callSeconds += double(nowNs() - _connectedAt) / 1e9;
    }
    // inCallCpuPercent appears only when some connected time was recorded.
    if (callSeconds > 0)
        resources.insert(QStringLiteral("inCallCpuPercent"), 100 * callCpu / callSeconds);
    if (_idleMemory.first >= 0) {
        resources.insert(QStringLiteral("idleRssKb"), double(_idleMemory.first));
        resources.insert(QStringLiteral("idlePssKb"), double(_idleMemory.second));
    }
    r.insert(QStringLiteral("resources"), resources);
    return r;
}

// A coroutine lambda's captures die with the lambda; this one takes what it needs as parameters.
QCoro::Task<> drive(Bot* bot, int* status) {
    *status = co_await bot->run();
    // Ends app.exec() in main with run's result.
    QCoreApplication::exit(*status);
}

} // namespace

// The order matters. Arguments are parsed and the password is read before GStreamer starts.
// Prewarming and the click hook come before any call. run() is driven from the event loop under an
// overall timeout. The report is written before the last call is hung up and the controller is
// disposed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-bot"));
    Options options;
    try {
        options = parse(app.arguments().mid(1));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tolvane-bot: %s\n\n%s", qPrintable(e.text), usageText);
        // Usage errors and a missing password exit with 2; run failures exit with 1.
        return 2;
    }
    std::string password;
    // Takes only the first line of standard input; an empty line is rejected.
    if (!std::getline(std::cin, password) || password.empty()) {
        std::fprintf(stderr, "tolvane-bot: no password on standard input\n");
        return 2;
    }
    // Must come before any element is made: the DTLS prewarm, the identity lookup and the media
    // stack all need it.
    gst_init(nullptr, nullptr);
    if (options.prewarm) {
        // The first DTLS element of a process makes the certificate that every later call shares
        // (a few hundred ms of key generation); doing it now keeps it out of the first call.
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
            gst_object_unref(gst_object_ref_sink(dtls));
    }
    if (options.signal.startsWith(u"clicks:")) {
        // Loads the identity type so that its signal can be hooked before any call exists.
        GstElement* identity = gst_element_factory_make("identity", nullptr);
        // The hook can only be added once the identity type exists; making one element registers
        // it.
        if (!identity) {
            std::fprintf(stderr, "tolvane-bot: the GStreamer identity element is missing\n");
            return 1;
        }
        // Hooks the handoff signal of every identity in the process. onHandoff keeps only the one
        // named mouthName.
        g_signal_add_emission_hook(g_signal_lookup("handoff", G_OBJECT_TYPE(identity)), 0, onHandoff, nullptr,
                                   nullptr);
        gst_object_unref(identity);
    }

    Bot bot(options, QString::fromStdString(password));
    int status = 1;
    // On timeout the loop exits with 1. status stays 1 unless run finished, and the report is
    // still written.
    QTimer::singleShot(std::chrono::milliseconds(qint64(options.timeout * 1000)), &app, [&] {
        std::fprintf(stderr, "tolvane-bot: gave up after %g s\n", options.timeout);
        app.exit(1);
    });
    // Starts the coroutine once the event loop runs. The task is not kept; drive's own exit call
    // ends the loop.
    QTimer::singleShot(0, &app, [&] { drive(&bot, &status); });
    app.exec();

    const auto report = bot.report();
    const auto text = QJsonDocument(report).toJson(QJsonDocument::Indented);
    // Without --report, the report goes to standard output.
    if (options.report.isEmpty()) {
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    } else {
        std::ofstream file(options.report.toStdString());
        file << text.toStdString();
    }
    // Failures are also shown on stderr, so they are seen even when the report goes to a file.
    if (!report.value(QStringLiteral("ok")).toBool())
        std::fprintf(stderr, "tolvane-bot: %s\n",
                     qPrintable(report.value(QStringLiteral("error")).toString()));
    std::fflush(stdout);
    std::fflush(stderr);
    // The report is out before the call ends and the controller is torn down.
    bot.hangUp(app);
    bot.dispose();
    // _Exit skips destructors and atexit handlers. The code is 0 only when run returned 0 and the
    // report is ok.
    std::_Exit(status == 0 && report.value(QStringLiteral("ok")).toBool() ? 0 : 1);
}
