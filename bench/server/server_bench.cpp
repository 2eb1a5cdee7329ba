// Capacity of tolvane-server on loopback: idle authenticated signalling sockets (memory per
// socket), `signal` relay throughput and forwarding latency with those sockets held, and call
// set-ups per second. The same executable is the orchestrator and its load worker processes
// (one process cannot hold more descriptors than its limit, so the sockets are spread).
//
//   tolvane-bench-server --server PATH [options]     see usage()

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "figures.h"
#include "store.h"
#include "ws_load.h"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::bench;

namespace {

// Lists only the orchestrator's flags; worker invocations take --port, --users, --from, --count,
// --ms, --rate and --window.
const char* const usageText =
    R"(usage: tolvane-bench-server --server PATH [options]
  --server PATH        tolvane-server executable (required)
  --sockets N          idle authenticated sockets to hold (default 15000)
  --processes N        load processes holding them (default 4)
  --relay-pairs N      calls relaying signal messages (default 100)
  --relay-rate N       offered messages/s for the latency measurement (default 50000)
  --relay-light-rate N offered messages/s for the latency at light load (default 10000)
  --setup-pairs N      pairs placing calls back to back (default 50)
  --seconds S          length of each measured run (default 3)
  --runs N             repeated runs of the relay and set-up measurements (default 5)
  --out FILE           figures as JSON (default: standard output)
)";

// Exit code 2 marks a bad command line, the same code parseFlags in flags.h uses.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "tolvane-bench-server: " << message << "\n" << usageText;
    std::exit(2);
}

// Every argument must be a "--name value" pair and is stored without its dashes; a repeated flag
// keeps its last value. --help anywhere prints the usage and exits 0 before later arguments are
// checked.
std::map<std::string, std::string> parseFlags(int argc, char** argv, int first) {
    std::map<std::string, std::string> flags;
    for (int i = first; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::cout << usageText;
            std::exit(0);
        }
        if (name.rfind("--", 0) != 0 || i + 1 >= argc)
            usageError("bad argument " + name);
        flags[name.substr(2)] = argv[++i];
    }
    return flags;
}

// The whole value must be a non-negative decimal, so "3s" and "-1" exit with code 2. An absent
// flag yields the fallback.
long flagNumber(const std::map<std::string, std::string>& flags, const std::string& name, long fallback) {
    auto it = flags.find(name);
    if (it == flags.end())
        return fallback;
    long value = 0;
    auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
    if (ec != std::errc() || end != it->second.data() + it->second.size() || value < 0)
        usageError("--" + name + " needs a non-negative number");
    return value;
}

// Returns the text after `"key":"` up to the next double quote, or an empty string when the key is
// absent. For example, key callId in {"type":"call.accepted","callId":"ab12"} gives ab12.
std::string jsonText(std::string_view message, std::string_view key) {
    const auto marker = "\"" + std::string(key) + "\":\"";
    const auto start = message.find(marker);
    if (start == std::string_view::npos)
        return {};
    const auto from = start + marker.size();
    return std::string(message.substr(from, message.find('"', from) - from));
}

// Offset 9 is the length of {"type":". For "signal" the message must continue with signal and then
// a quote at offset 15, so a longer type that merely starts with "signal" does not match.
bool isType(std::string_view message, std::string_view type) {
    // The server writes "type" first and compactly.
    return message.size() > 9 + type.size() && message.substr(9, type.size()) == type &&
           message[9 + type.size()] == '"';
}

// Takes the element at the truncated rank with no interpolation, unlike the report's quantile. For
// example, 100 values at q = 0.99 give index 98. An empty input returns 0. The vector is a
// by-value copy, so sorting leaves the caller's vector untouched.
double quantileOf(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// ---- worker side ------------------------------------------------------------------------------

std::vector<LoadUser> workerUsers(const std::map<std::string, std::string>& flags) {
    // Selects the slice [from, from + count) of the users file. The orchestrator gives each worker
    // a disjoint slice, so no user is connected twice at once.
    auto all = readUsers(flags.at("users"));
    const auto from = static_cast<std::size_t>(flagNumber(flags, "from", 0));
    const auto count = static_cast<std::size_t>(flagNumber(flags, "count", 0));
    if (from + count > all.size())
        usageError("user range beyond the users file");
    return {all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + count)};
}

int holdWorker(const std::map<std::string, std::string>& flags) {
    WsLoad load(static_cast<std::uint16_t>(flagNumber(flags, "port", 0)), workerUsers(flags));
    // The "ready OK FAILED" line is what the orchestrator waits for before measuring the server's
    // memory.
    const auto ready = load.openAll(200, nowNs() + 180'000'000'000);
    std::cout << "ready " << ready << " " << load.failed() << std::endl;
    // Keep the sockets (answering the server's keep-alive) until the orchestrator closes our stdin.
    load.watch(STDIN_FILENO);
    // Closing the pipe by finish() makes stdin readable at end of file. This loop then ends and
    // the process exits, taking its sockets with it.
    while (!load.watchedReadable())
        load.poll(1000);
    return 0;
}

// Pairs of users: even index calls the next one. Returns when every pair is in an answered call.
std::size_t establishCalls(WsLoad& load, std::int64_t deadlineNs) {
    auto& cs = load.connections();
    std::size_t accepted = 0;
    // The callee answers each incoming call and keeps its call id. The caller learns the id from
    // call.accepted, and only those messages are counted.
    load.onMessage([&](WsConnection& c, std::string_view m) {
        if (isType(m, "call.incoming")) {
            c.callId = jsonText(m, "callId");
            load.send(c, R"({"type":"call.answer","callId":")" + c.callId + "\"}");
        } else if (isType(m, "call.accepted")) {
            c.callId = jsonText(m, "callId");
            ++accepted;
        }
    });
    // Connection i calls i + 1 and both record each other as peer; with an odd count the last
    // connection stays out of any call.
    for (std::size_t i = 0; i + 1 < cs.size(); i += 2) {
        cs[i].peer = i + 1;
        cs[i + 1].peer = i;
        load.send(cs[i], R"({"type":"call.start","calleeId":)" + std::to_string(cs[i + 1].user.id) + "}");
    }
    // Returns as soon as half the connections report an accepted call, otherwise at the deadline
    // with the smaller count.
    while (accepted < cs.size() / 2 && nowNs() < deadlineNs)
        load.poll(5);
    return accepted;
}

std::string signalText(const std::string& callId, std::int64_t sentNs) {
    return R"({"type":"signal","callId":")" + callId +
           R"(","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 )" + std::to_string(sentNs) +
           R"( typ host","sdpMid":"0","sdpMLineIndex":0}})";
}

// Relays signal messages between the parties of each call. rate 0: closed loop with `window`
// messages in flight per direction (throughput); otherwise paced at `rate` messages/s (latency).
int relayWorker(const std::map<std::string, std::string>& flags) {
    WsLoad load(static_cast<std::uint16_t>(flagNumber(flags, "port", 0)), workerUsers(flags));
    const double seconds = static_cast<double>(flagNumber(flags, "ms", 3000)) / 1000;
    const auto rate = flagNumber(flags, "rate", 0);
    const auto window = static_cast<int>(flagNumber(flags, "window", 8));
    // Opening and calling are outside the measured window, so their own deadlines (60 s and 30 s)
    // do not shorten the run.
    const auto ready = load.openAll(200, nowNs() + 60'000'000'000);
    const auto calls = establishCalls(load, nowNs() + 30'000'000'000);
    auto& cs = load.connections();

    std::vector<double> latenciesMs;
    // Reserving keeps reallocation out of the timing callback for up to a million samples.
    latenciesMs.reserve(1'000'000);
    // Both start at 0, so nothing received before they are set satisfies now ≤ measureUntil and
    // nothing is counted.
    std::int64_t measureFrom = 0, measureUntil = 0;
    std::size_t received = 0;
    // Only messages sent after the warm-up and received before the window closes count. In closed
    // loop each arrival triggers one new message on the same connection, which keeps the number in
    // flight constant.
    load.onMessage([&](WsConnection& c, std::string_view m) {
        if (!isType(m, "signal"))
            return;
        const auto at = m.find("127.0.0.1 ");
        if (at == std::string_view::npos)
            return;
        std::int64_t sent = 0;
        std::from_chars(m.data() + at + 10, m.data() + m.size(), sent);
        const auto now = nowNs();
        if (sent >= measureFrom && now <= measureUntil) {
            ++received;
            latenciesMs.push_back(static_cast<double>(now - sent) / 1e6);
        }
        if (rate == 0)
            load.send(c, signalText(c.callId, nowNs()));
    });
    // Both parties of every established call send; connections without a call id are left out.
    std::vector<std::size_t> senders;
    for (auto& c : cs)
        if (c.state == WsConnection::State::open && !c.callId.empty())
            senders.push_back(c.index);
    // Both parties know the call id once the callee answered; the callee got it with call.incoming.
    const auto start = nowNs();
    measureFrom = start + 500'000'000; // the first half second warms up
    measureUntil = measureFrom + static_cast<std::int64_t>(seconds * 1e9);
    std::size_t sent = 0;
    // Primes the closed loop: with 100 calls (200 senders) and a window of 8, 1600 messages start
    // in flight.
    if (rate == 0)
        for (int w = 0; w < window; ++w)
            for (auto index : senders)
                load.send(cs[index], signalText(cs[index].callId, nowNs()));
    std::size_t next = 0;
    // Polling goes on 200 ms past the window. Messages arriving then are answered but not counted.
    while (nowNs() < measureUntil + 200'000'000) {
        if (rate > 0 && !senders.empty() && nowNs() < measureUntil) {
            // The cumulative number due since start (warm-up included) at the offered rate. For
            // example, 0.1 s in at 50000/s gives 5000, and each poll sends the shortfall
            // round-robin over the senders.
            const auto due = static_cast<std::size_t>(static_cast<double>(nowNs() - start) / 1e9 *
                                                      static_cast<double>(rate));
            while (sent < due) {
                auto& c = cs[senders[next++ % senders.size()]];
                load.send(c, signalText(c.callId, nowNs()));
                ++sent;
            }
        }
        // A 1 ms wait rather than spinning: on a small machine a spinning generator takes the core the
        // server needs.
        load.poll(rate > 0 ? 1 : 5);
    }
    // The orchestrator reads this line with field(), so the " name=" keys must stay as written.
    // Rate is the number received in the window divided by its length in seconds.
    std::cout << "result ready=" << ready << " calls=" << calls << " received=" << received
              << " rate=" << static_cast<double>(received) / seconds
              << " p50=" << quantileOf(latenciesMs, 0.5) << " p99=" << quantileOf(latenciesMs, 0.99)
              << std::endl;
    return 0;
}

// Each pair places answered, connected and ended calls back to back.
int setupWorker(const std::map<std::string, std::string>& flags) {
    WsLoad load(static_cast<std::uint16_t>(flagNumber(flags, "port", 0)), workerUsers(flags));
    const double seconds = static_cast<double>(flagNumber(flags, "ms", 3000)) / 1000;
    const auto ready = load.openAll(200, nowNs() + 60'000'000'000);
    auto& cs = load.connections();
    std::int64_t measureFrom = 0, measureUntil = 0;
    std::size_t done = 0, errors = 0;
    bool running = true;
    std::vector<double> setupMs;
    // Stamps the start time on the caller; the duration up to call.connected is the set-up time.
    auto place = [&](WsConnection& caller) {
        caller.startedNs = nowNs();
        load.send(caller,
                  R"({"type":"call.start","calleeId":)" + std::to_string(cs[caller.peer].user.id) + "}");
    };
    // Callees answer and report connected at once; callers report connected on call.accepted. Only
    // even-index connections, which are the callers, time the set-up on call.connected, end the
    // call and place the next. The same even-index test decides who retries after an error.
    load.onMessage([&](WsConnection& c, std::string_view m) {
        if (isType(m, "call.incoming")) {
            const auto id = jsonText(m, "callId");
            load.send(c, R"({"type":"call.answer","callId":")" + id + "\"}");
            load.send(c, R"({"type":"call.connected","callId":")" + id + "\"}");
        } else if (isType(m, "call.accepted")) {
            c.callId = jsonText(m, "callId");
            load.send(c, R"({"type":"call.connected","callId":")" + c.callId + "\"}");
        } else if (isType(m, "call.connected") && c.index % 2 == 0) {
            const auto now = nowNs();
            // A set-up counts only if it started after the warm-up and completed inside the
            // window.
            if (c.startedNs >= measureFrom && now <= measureUntil) {
                ++done;
                setupMs.push_back(static_cast<double>(now - c.startedNs) / 1e6);
            }
            load.send(c, R"({"type":"call.end","callId":")" + c.callId + "\"}");
            // After the window no new call is placed, so the tail only drains calls already under
            // way.
            if (running)
                place(c);
        } else if (isType(m, "error") || isType(m, "call.failed") || isType(m, "call.timeout")) {
            ++errors;
            if (c.index % 2 == 0 && running)
                place(c);
        }
    });
    const auto start = nowNs();
    measureFrom = start + 500'000'000;
    measureUntil = measureFrom + static_cast<std::int64_t>(seconds * 1e9);
    // Only the caller needs its peer index here. A pair with a connection that never became ready
    // places no calls.
    for (std::size_t i = 0; i + 1 < cs.size(); i += 2) {
        cs[i].peer = i + 1;
        if (cs[i].ready && cs[i + 1].ready)
            place(cs[i]);
    }
    // The extra 300 ms lets the last calls finish before the result line is printed.
    while (nowNs() < measureUntil + 300'000'000) {
        running = nowNs() < measureUntil;
        load.poll(5);
    }
    std::cout << "result ready=" << ready << " setups=" << done
              << " rate=" << static_cast<double>(done) / seconds << " p50=" << quantileOf(setupMs, 0.5)
              << " errors=" << errors << std::endl;
    return 0;
}

// ---- orchestrator side ------------------------------------------------------------------------

struct Child {
    // -1 marks a child that was never spawned or has been finished.
    pid_t pid = -1;
    int in = -1;  // its stdin
    int out = -1; // its stdout
    // Bytes read but not yet returned as a complete line.
    std::string buffer;
};

// O_CLOEXEC keeps later children from inheriting these pipe ends. dup2 onto fds 0 and 1 leaves
// those copies open across execv. Standard error is inherited, so the child's messages appear
// directly. argv[0] must be a path, because execv does not search PATH.
Child spawn(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        perror("pipe");
        std::exit(1);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        perror("exec");
        _exit(127);
    }
    // Closing the parent's copies of the child's ends lets the child see end of file when child.in
    // is closed, and lets read() return 0 here once the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    return {pid, toChild[1], fromChild[0], {}};
}

// The next line the child prints, or nullopt at end of output or timeout.
std::optional<std::string> readLine(Child& child, int timeoutMs) {
    const auto deadline = nowNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
    for (;;) {
        // A complete line already buffered is returned without reading, so several lines from one
        // read are handed out one by one.
        if (auto newline = child.buffer.find('\n'); newline != std::string::npos) {
            auto line = child.buffer.substr(0, newline);
            child.buffer.erase(0, newline + 1);
            return line;
        }
        // The timeout covers the whole call, not each read. A poll that times out or is
        // interrupted loops back and returns here once no time is left.
        const auto left = (deadline - nowNs()) / 1'000'000;
        if (left <= 0)
            return std::nullopt;
        pollfd p{child.out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[4096];
        const auto n = ::read(child.out, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        child.buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Closing stdin is what ends a hold worker; relay and set-up workers exit on their own, and the
// server needs SIGTERM. waitpid blocks until the child exits, and the pid reset makes a second
// call do nothing.
void finish(Child& child, bool terminate) {
    if (child.pid < 0)
        return;
    close(child.in);
    if (terminate)
        kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    close(child.out);
    child.pid = -1;
}

// The leading space keeps a name from matching inside another key, so "p50" does not match in
// "xp50=". For example, in "result ready=200 p99=1.25" the value for p99 is 1.25. A missing field
// gives -1, which then enters the samples.
double field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + name.size() + 2);
}

// A line such as "VmRSS:   52340 kB" gives 52340, because atol skips the spaces and stops at the
// unit. A process whose status cannot be read gives -1.
long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Users and tokens straight into a fresh database: signing in 15,000 users would spend half an
// hour of password hashing, which is not what this measures.
void seedUsers(const std::string& dbPath, std::size_t count, const std::string& usersPath) {
    { Store schema(dbPath); }
    // The Store in the scope above has been destroyed before this separate raw connection opens.
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    // One hash shared by every user; logins use tokens, so the password is never checked.
    const auto hash = crypto::hashPassword("bench-password-unused");
    // One transaction around all inserts, so the rows are committed together at COMMIT.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* user = nullptr;
    sqlite3_stmt* token = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO users (username, display_name, phone, password_hash) VALUES (?,?,?,?)",
                       -1, &user, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO tokens (digest, user_id) VALUES (?,?)", -1, &token, nullptr);
    std::ofstream users(usersPath);
    for (std::size_t i = 0; i < count; ++i) {
        // Names load0, load1, … and phones +19991000000 onward are unique per index.
        const auto name = "load" + std::to_string(i);
        const auto phone = "+1999" + std::to_string(1000000 + i);
        sqlite3_bind_text(user, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 3, phone.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(user) != SQLITE_DONE) {
            std::cerr << "tolvane-bench-server: seeding failed: " << sqlite3_errmsg(db) << "\n";
            std::exit(1);
        }
        sqlite3_reset(user);
        // The id of the row just inserted, still valid after sqlite3_reset.
        const auto id = sqlite3_last_insert_rowid(db);
        // Only the digest goes into the database; the secret itself goes to the users file for the
        // workers.
        const auto secret = crypto::randomToken();
        const auto digest = crypto::tokenDigest(secret);
        sqlite3_bind_text(token, 1, digest.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(token, 2, id);
        sqlite3_step(token);
        sqlite3_reset(token);
        // Lines appear in insertion order, so a worker's --from/--count selects users by position.
        users << id << ' ' << secret << '\n';
    }
    sqlite3_finalize(user);
    sqlite3_finalize(token);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

int orchestrate(const std::map<std::string, std::string>& flags, const std::string& self) {
    if (!flags.contains("server"))
        usageError("--server is required");
    const auto sockets = static_cast<std::size_t>(flagNumber(flags, "sockets", 15000));
    // At least one load process and one run, so the divisions and loops below are well defined.
    const auto processes = static_cast<std::size_t>(std::max(1L, flagNumber(flags, "processes", 4)));
    const auto relayPairs = static_cast<std::size_t>(flagNumber(flags, "relay-pairs", 100));
    const auto relayRate = flagNumber(flags, "relay-rate", 50000);
    const auto lightRate = flagNumber(flags, "relay-light-rate", 10000);
    const auto setupPairs = static_cast<std::size_t>(flagNumber(flags, "setup-pairs", 50));
    const auto ms = flagNumber(flags, "seconds", 3) * 1000;
    const auto runs = static_cast<int>(std::max(1L, flagNumber(flags, "runs", 5)));
    const std::string out = flags.contains("out") ? flags.at("out") : std::string();

    // Every socket is a descriptor in the server and in a load process.
    rlimit limit{};
    // Raises the soft descriptor limit to the hard limit. With the defaults the check needs 15000
    // + 2 × (100 + 50) + 64 = 15364; a shortfall is only noted, not fatal.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<std::string> notes;
    if (sockets + 2 * (relayPairs + setupPairs) + 64 > limit.rlim_cur)
        notes.push_back("descriptor limit " + std::to_string(limit.rlim_cur) + " is below the socket count");

    crypto::initCrypto();
    char dirTemplate[] = "/tmp/tolvane-bench-server.XXXXXX";
    const fs::path work = mkdtemp(dirTemplate);
    const auto dbPath = (work / "bench.db").string();
    const auto usersPath = (work / "users.txt").string();
    // Consecutive user ranges: holders take [0, sockets), relay workers the next 2 × relayPairs,
    // set-up workers the rest. With the defaults these are 0–14999, 15000–15199 and 15200–15299.
    const auto totalUsers = sockets + 2 * relayPairs + 2 * setupPairs;
    std::cerr << "seeding " << totalUsers << " users\n";
    seedUsers(dbPath, totalUsers, usersPath);

    auto server = spawn({flags.at("server"), "serve", "--listen", "127.0.0.1:0", "--db", dbPath,
                         "--ping-interval", "20", "--call-timeout", "30"});
    std::uint16_t port = 0;
    // Takes the digits after the last colon of the "listening on" line. Each line may take up to
    // 10 s, and a port of 0 afterwards means no such line arrived.
    while (auto line = readLine(server, 10000)) {
        const auto at = line->rfind(':');
        if (line->find("listening on") != std::string::npos && at != std::string::npos) {
            port = static_cast<std::uint16_t>(std::atoi(line->c_str() + at + 1));
            break;
        }
    }
    if (port == 0) {
        std::cerr << "tolvane-bench-server: the server did not start\n";
        finish(server, true);
        return 1;
    }
    // Re-runs this same executable in worker mode on a slice of the seeded users.
    auto worker = [&](const std::string& mode, std::size_t from, std::size_t count,
                      std::vector<std::string> extra) {
        std::vector<std::string> args{self,
                                      "worker",
                                      mode,
                                      "--port",
                                      std::to_string(port),
                                      "--users",
                                      usersPath,
                                      "--from",
                                      std::to_string(from),
                                      "--count",
                                      std::to_string(count)};
        args.insert(args.end(), extra.begin(), extra.end());
        return spawn(args);
    };

    // A short pause before the empty-server RSS baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long baseKb = rssKb(server.pid);
    std::vector<Figure> figures;

    // Idle sockets.
    std::cerr << "opening " << sockets << " sockets from " << processes << " processes\n";
    const auto openStart = nowNs();
    std::vector<Child> holders;
    for (std::size_t p = 0; p < processes; ++p) {
        // Integer division spreads the remainder: 10 sockets over 3 processes gives 0–3, 3–6 and
        // 6–10, which are 3, 3 and 4 sockets.
        const auto from = sockets * p / processes;
        const auto to = sockets * (p + 1) / processes;
        holders.push_back(worker("hold", from, to - from, {}));
    }
    std::size_t held = 0, refused = 0;
    // The holders open their sockets concurrently, but their ready lines are read in order, each
    // with up to 200 s. A holder that prints no ready line adds nothing to the totals.
    for (auto& h : holders)
        if (auto line = readLine(h, 200000); line && line->rfind("ready ", 0) == 0) {
            std::istringstream in(line->substr(6));
            std::size_t ok = 0, failed = 0;
            in >> ok >> failed;
            held += ok;
            refused += failed;
        }
    // The duration includes waiting for every holder's ready line, so the open rate covers the
    // slowest process.
    const double openSeconds = static_cast<double>(nowNs() - openStart) / 1e9;
    // One second of settling before the RSS is read with all sockets held.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long heldKb = rssKb(server.pid);
    std::cerr << "held " << held << " (" << refused << " failed) in " << openSeconds << " s; server RSS "
              << baseKb << " -> " << heldKb << " KB\n";
    figures.push_back(Figure("server.sockets_held", "Server: idle authenticated sockets held", "sockets",
                             {static_cast<double>(held)})
                          .target("median", 15000, false));
    // RSS growth over the baseline divided by the sockets held. For example, 300000 KB over 15000
    // sockets is 20 KB, exactly the target; with no sockets held the value is 0.
    figures.push_back(Figure("server.socket_memory", "Server: memory per idle socket (RSS)", "KB",
                             {held ? static_cast<double>(heldKb - baseKb) / static_cast<double>(held) : 0})
                          .target("median", 20));
    figures.push_back(Figure("server.socket_open_rate", "Server: sockets opened and authenticated per second",
                             "sockets/s", {openSeconds > 0 ? static_cast<double>(held) / openSeconds : 0}));
    if (refused)
        notes.push_back(std::to_string(refused) + " of " + std::to_string(sockets) +
                        " sockets failed to open");

    // Relay under load.
    const auto relayFrom = sockets;
    auto throughput =
        Figure("server.relay_throughput",
               "Server: signal relay, saturated (" + std::to_string(held) + " sockets held)", "msg/s")
            .target("median", 50000, false);
    Figure offered("server.relay_rate",
                   "Server: signal relay, achieved at offered " + std::to_string(relayRate) + "/s", "msg/s");
    Figure p50("server.relay_p50", "Server: signal forwarding latency p50 at offered rate", "ms");
    auto p99 = Figure("server.relay_p99", "Server: signal forwarding latency p99 at offered rate", "ms")
                   .target("median", 10);
    Figure lightP50("server.relay_light_p50",
                    "Server: signal forwarding latency p50 at " + std::to_string(lightRate) + "/s", "ms");
    Figure lightP99("server.relay_light_p99",
                    "Server: signal forwarding latency p99 at " + std::to_string(lightRate) + "/s", "ms");
    // Each run starts three fresh relay workers one after another on the same user range: light
    // paced load, closed loop, then paced at the offered rate. The holders' sockets stay open
    // throughout, and no relay run happens when relayPairs is 0.
    for (int r = 0; r < runs && relayPairs > 0; ++r) {
        auto light = worker("relay", relayFrom, 2 * relayPairs,
                            {"--ms", std::to_string(ms), "--rate", std::to_string(lightRate)});
        if (auto line = readLine(light, 120000)) {
            std::cerr << "relay (light): " << *line << "\n";
            lightP50.samples.push_back(field(*line, "p50"));
            lightP99.samples.push_back(field(*line, "p99"));
        }
        // Without terminate this waits for the worker to exit, so its sockets are gone before the
        // next worker reconnects the same users.
        finish(light, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto closed = worker("relay", relayFrom, 2 * relayPairs, {"--ms", std::to_string(ms), "--rate", "0"});
        if (auto line = readLine(closed, 120000)) {
            std::cerr << "relay (closed loop): " << *line << "\n";
            throughput.samples.push_back(field(*line, "rate"));
        }
        finish(closed, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto paced = worker("relay", relayFrom, 2 * relayPairs,
                            {"--ms", std::to_string(ms), "--rate", std::to_string(relayRate)});
        if (auto line = readLine(paced, 120000)) {
            std::cerr << "relay (paced): " << *line << "\n";
            offered.samples.push_back(field(*line, "rate"));
            p50.samples.push_back(field(*line, "p50"));
            p99.samples.push_back(field(*line, "p99"));
        }
        finish(paced, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The report keeps figures in this order as its row order.
    figures.insert(figures.end(), {throughput, offered, p50, p99, lightP50, lightP99});

    // Call set-ups.
    Figure setups("server.call_setups", "Server: call set-ups per second (start→answer→connected→end)",
                  "calls/s");
    Figure setupLatency("server.call_setup_ms", "Server: call.start → call.connected at the caller, p50",
                        "ms");
    for (int r = 0; r < runs && setupPairs > 0; ++r) {
        // Set-up users follow the relay range, so both benchmarks never share an account.
        auto w = worker("setup", relayFrom + 2 * relayPairs, 2 * setupPairs, {"--ms", std::to_string(ms)});
        if (auto line = readLine(w, 120000)) {
            std::cerr << "set-ups: " << *line << "\n";
            setups.samples.push_back(field(*line, "rate"));
            setupLatency.samples.push_back(field(*line, "p50"));
        }
        finish(w, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    figures.insert(figures.end(), {setups, setupLatency});

    // Read before the holders close, so the note shows memory with every socket still open.
    const long endKb = rssKb(server.pid);
    for (auto& h : holders)
        finish(h, false);
    finish(server, true);
    notes.push_back("server RSS: " + std::to_string(baseKb) + " KB empty, " + std::to_string(heldKb) +
                    " KB with " + std::to_string(held) + " sockets, " + std::to_string(endKb) +
                    " KB at the end");
    std::error_code ignored;
    fs::remove_all(work, ignored);
    // Temporary files are removed before the figures are written; a failed write exits with 1.
    return writeFigures(out, "server", figures, notes) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Ignoring SIGPIPE turns a write to a closed socket or pipe into an error return instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::string(argv[1]) == "worker") {
        const std::string mode = argv[2];
        const auto flags = parseFlags(argc, argv, 3);
        if (mode == "hold")
            return holdWorker(flags);
        if (mode == "relay")
            return relayWorker(flags);
        if (mode == "setup")
            return setupWorker(flags);
        usageError("unknown worker mode " + mode);
    }
    const auto flags = parseFlags(argc, argv, 1);
    // /proc/self/exe resolves this executable's own path for the worker commands.
    return orchestrate(flags, fs::canonical("/proc/self/exe").string());
}
