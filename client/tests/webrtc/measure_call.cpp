// Measures one loopback call by hand (not a test): time from the offer to both sides connected,
// and the process CPU spent while the call runs for a while. Run inside the test environment:
//   unshare -n -- scripts/lib/test-env build/client/tests/webrtc/measure_call [seconds]
#include "call_peer.h"
#include "task_runner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <sys/resource.h>

#include <cstdio>

using tolvane::test::runTask;

namespace {
// Adds the user and system CPU time of the whole process, seconds plus microseconds. For example,
// user 1 s 600000 µs and system 0 s 500000 µs gives 1 + 1100000/1e6 = 2.1 s.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Defaults to 20 s. An argument that is not a number converts to 0, so the measurement lasts
    // zero seconds.
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 20;
    for (int round = 0; round < 3; ++round) {
        CallPeer caller(440);
        CallPeer callee(880);
        // Both peers are prepared before the caller starts negotiating. The timer starts just
        // before the offer.
        caller.prepare(&callee);
        callee.prepare(&caller);
        QElapsedTimer timer;
        timer.start();
        caller.negotiateWith(callee);
        // Ends the run with status 1 if both sides are not connected within 30 s.
        if (!QTest::qWaitFor([&] { return caller.connected == 1 && callee.connected == 1; }, 30000)) {
            std::fprintf(stderr, "call did not connect\n");
            return 1;
        }
        const qint64 connectedMs = timer.elapsed();
        // Missing tones are only reported. The round continues, and audioMs then includes the full
        // 30 s wait.
        if (!QTest::qWaitFor([&] { return callee.meter.hears(440) && caller.meter.hears(880); }, 30000)) {
            std::fprintf(stderr, "no tones\n");
        }
        const qint64 audioMs = timer.elapsed();
        std::printf("round %d: offer -> connected %lld ms, -> both tones heard %lld ms\n", round,
                    static_cast<long long>(connectedMs), static_cast<long long>(audioMs));
        // CPU is measured only in the last round. For example, 4 s of CPU over 20 s of wall time
        // prints 20% of a core, and 10% per end because both ends share the process.
        if (round == 2) {
            const double before = cpuSeconds();
            QElapsedTimer wall;
            wall.start();
            QTest::qWait(seconds * 1000);
            const double used = cpuSeconds() - before;
            std::printf("CPU over %d s with both ends of the call in this process: %.1f%% of one core "
                        "(%.1f%% per end)\n",
                        seconds, 100.0 * used / (wall.elapsed() / 1000.0),
                        50.0 * used / (wall.elapsed() / 1000.0));
        }
        // Both ends are disposed so that the next round builds its call from scratch.
        runTask(caller.service->dispose());
        runTask(callee.service->dispose());
    }
    return 0;
}
