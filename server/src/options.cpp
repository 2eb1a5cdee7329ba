/*
 * Turns the command-line words into a Command. The first one or two words pick serve, user add or
 * help; each following flag is then matched in turn and its value consumed, and rules spanning
 * several flags are checked at the end. Numbers are range-checked, the listen address is split
 * into host and port, the TURN secret is read from a file, and phone numbers are normalised to
 * E.164. Every rejection is a UsageError whose text names the flag.
 */
#include "options.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace tolvane {

namespace {

std::string readSecretFile(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw UsageError("--turn-secret-file: cannot read " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string secret = buffer.str();
    // Trailing newlines, carriage returns and spaces are trimmed, so a file ending in a newline
    // yields the same secret as one without; leading whitespace and tabs are kept.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' '))
        secret.pop_back();
    if (secret.empty())
        throw UsageError("--turn-secret-file: " + path + " is empty");
    return secret;
}

// from_chars must consume the whole text and the value must lie in [min, max]. For example "30s"
// stops at 's', and "-1" for a port is below 0; both throw with the allowed range in the message.
long parseNumber(const std::string& flag, const std::string& text, long min, long max) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw UsageError(flag + ": expected a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", got \"" + text + "\"");
    return value;
}

void parseListen(const std::string& text, ServerOptions& options) {
    // Splitting at the last colon lets an IPv6 host keep its own colons: "[::1]:47800" gives
    // "[::1]", then the brackets are removed to leave "::1". A colon at position 0 would mean an
    // empty host and is rejected.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError("--listen: expected HOST:PORT, e.g. 127.0.0.1:47800, got \"" + text + "\"");
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    options.host = host;
    options.port = static_cast<std::uint16_t>(parseNumber("--listen", text.substr(colon + 1), 0, 65535));
}

} // namespace

std::string usageText() {
    return R"(Usage:
  tolvane-server serve --db PATH [options]
      --listen HOST:PORT        address to listen on (default 127.0.0.1:47800)
      --db PATH                 SQLite database file (created if missing)
      --tls-cert PATH --tls-key PATH
                                serve HTTPS/WSS with this PEM certificate chain and key
      --stun URL                STUN server handed to clients (repeatable)
      --turn URL                TURN server handed to clients (repeatable)
      --turn-secret-file PATH   file holding the TURN shared secret (needed with --turn)
      --turn-ttl SECONDS        lifetime of TURN credentials (default 86400)
      --update-manifest PATH    JSON file served at /api/updates/latest
      --call-timeout SECONDS    ringing time before a call times out (default 30)
      --ping-interval SECONDS   keep-alive ping period; silent sockets drop after 3 periods (default 20)
      --demo                    on an empty database, create demo users and print their passwords once
  tolvane-server user add --db PATH --username NAME --display-name NAME --phone +E164
                                the password is read from standard input
  tolvane-server --help
)";
}

std::optional<std::string> normalizePhone(std::string_view phone) {
    std::string out;
    for (char c : phone) {
        if (c == ' ' || c == '-' || c == '.' || c == '(' || c == ')')
            continue;
        out.push_back(c);
    }
    // The international prefix 00 becomes a plus, so "0015551234567" turns into "+15551234567".
    if (out.starts_with("00"))
        out = "+" + out.substr(2);
    // The size check comes first, so out[1] is read only once the length is known to be 8 to 16
    // including the plus. The number must also start with a plus whose next digit is not 0, and
    // the loop below then accepts digits only.
    if (out.size() < 8 || out.size() > 16 || out[0] != '+' || out[1] == '0')
        return std::nullopt;
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i] < '0' || out[i] > '9')
            return std::nullopt;
    return out;
}

Command parseCommandLine(const std::vector<std::string>& args) {
    Command command;
    // No arguments, or a help word in first position, keep the default Kind::help. A help flag
    // placed after a command is not recognised and throws as an unknown flag.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help")
        return command;

    std::size_t i = 0;
    if (args[0] == "serve") {
        command.kind = Command::Kind::serve;
        i = 1;
    } else if (args[0] == "user" && args.size() > 1 && args[1] == "add") {
        command.kind = Command::Kind::userAdd;
        i = 2;
    } else {
        throw UsageError("unknown command \"" + args[0] + "\"");
    }

    // Advances i past the flag to its value, so the for loop's ++i then moves beyond both words; a
    // flag in last position throws.
    auto value = [&](const std::string& flag) -> std::string {
        if (i + 1 >= args.size())
            throw UsageError(flag + " needs a value");
        return args[++i];
    };

    std::optional<std::string> turnSecretFile;
    auto& s = command.serve;
    auto& u = command.userAdd;
    const bool serve = command.kind == Command::Kind::serve;
    for (; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--db") {
            (serve ? s.dbPath : u.dbPath) = value(flag);
        } else if (serve && flag == "--listen") {
            parseListen(value(flag), s);
        } else if (serve && flag == "--tls-cert") {
            s.tlsCert = value(flag);
        } else if (serve && flag == "--tls-key") {
            s.tlsKey = value(flag);
        } else if (serve && flag == "--stun") {
            s.stunUrls.push_back(value(flag));
        } else if (serve && flag == "--turn") {
            s.turnUrls.push_back(value(flag));
        } else if (serve && flag == "--turn-secret-file") {
            turnSecretFile = value(flag);
        } else if (serve && flag == "--turn-ttl") {
            s.turnCredentialLifetime =
                std::chrono::seconds(parseNumber(flag, value(flag), 60, 7 * 24 * 3600));
        } else if (serve && flag == "--update-manifest") {
            s.updateManifest = value(flag);
        } else if (serve && flag == "--call-timeout") {
            s.callTimeout = std::chrono::seconds(parseNumber(flag, value(flag), 5, 600));
        } else if (serve && flag == "--ping-interval") {
            s.pingInterval = std::chrono::seconds(parseNumber(flag, value(flag), 5, 600));
            // The idle timeout is derived only when this flag is given: pings every 20 s drop a
            // silent socket after 60 s, which matches the defaults.
            s.idleTimeout = s.pingInterval * 3;
        } else if (serve && flag == "--demo") {
            s.demo = true;
        } else if (!serve && flag == "--username") {
            u.username = value(flag);
        } else if (!serve && flag == "--display-name") {
            u.displayName = value(flag);
        } else if (!serve && flag == "--phone") {
            u.phone = value(flag);
        } else {
            throw UsageError("unknown flag \"" + flag + "\"");
        }
    }

    if (serve) {
        if (s.dbPath.empty())
            throw UsageError("--db is required");
        if (s.tlsCert.has_value() != s.tlsKey.has_value())
            throw UsageError("--tls-cert and --tls-key go together");
        if (!s.turnUrls.empty() && !turnSecretFile)
            throw UsageError("--turn needs --turn-secret-file");
        // The file is read after all flags are parsed, so the order of --turn and
        // --turn-secret-file does not matter; a file given without --turn is still read and must
        // not be empty.
        if (turnSecretFile)
            s.turnSecret = readSecretFile(*turnSecretFile);
    } else {
        if (u.dbPath.empty() || u.username.empty() || u.displayName.empty() || u.phone.empty())
            throw UsageError("user add needs --db, --username, --display-name and --phone");
        auto phone = normalizePhone(u.phone);
        if (!phone)
            throw UsageError("--phone: expected an international number such as +15551234567");
        u.phone = *phone;
    }
    return command;
}

} // namespace tolvane
