#pragma once

// The "--flag value" command lines of the benchmark drivers.

#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace tolvane::bench {

// Hands each "--flag value" pair to `set`, which stores it and returns false for an unknown flag or
// a bad value. Returns the exit code when the program is to stop (0 after --help, 2 for a bad
// command line, with the usage text), or nothing to go on.
template <typename Set>
std::optional<int> parseFlags(const QStringList& args, const char* program, const char* usage, Set set) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& flag = args[i];
        if (flag == u"--help" || flag == u"-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "%s: %s needs a value\n%s", program, qPrintable(flag), usage);
            return 2;
        }
        const QString& value = args[++i];
        if (!set(flag, value)) {
            std::fprintf(stderr, "%s: bad argument %s %s\n%s", program, qPrintable(flag), qPrintable(value),
                         usage);
            return 2;
        }
    }
    return std::nullopt;
}

// Stores a whole number; false when the value is not one.
inline bool readInt(const QString& value, int& into) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok)
        into = number;
    return ok;
}

} // namespace tolvane::bench
