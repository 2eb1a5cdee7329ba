#pragma once

// Every benchmark writes its figures as one JSON file; tolvane-bench-report turns the files of a run
// into the table. Samples are raw values (one per run or one per event); the report computes the
// statistics, so every figure is summarised the same way.

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::bench {

struct Figure {
    std::string id;   // stable key, e.g. "server.relay_p99"
    std::string name; // table row text
    std::string unit; // "ms", "KB", "msg/s", ...
    std::vector<double> samples;
    // Target: the statistic it applies to ("median" or "p95") and a limit; lowerIsBetter says which side
    // of the limit meets it. An empty stat means no target.
    std::string targetStat;
    double targetLimit = 0;
    bool lowerIsBetter = true;

    Figure(std::string id_, std::string name_, std::string unit_, std::vector<double> samples_ = {})
        : id(std::move(id_))
        , name(std::move(name_))
        , unit(std::move(unit_))
        , samples(std::move(samples_)) {}
    Figure&& target(std::string stat, double limit, bool lower = true) && {
        targetStat = std::move(stat);
        targetLimit = limit;
        lowerIsBetter = lower;
        return std::move(*this);
    }
    Figure& target(std::string stat, double limit, bool lower = true) & {
        targetStat = std::move(stat);
        targetLimit = limit;
        lowerIsBetter = lower;
        return *this;
    }
};

inline std::string jsonEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out;
}

inline std::string figuresJson(const std::string& bench, const std::vector<Figure>& figures,
                               const std::vector<std::string>& notes) {
    std::ostringstream out;
    out << std::setprecision(10);
    out << "{\"bench\":\"" << jsonEscape(bench) << "\",\"figures\":[";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const auto& f = figures[i];
        out << (i ? "," : "") << "{\"id\":\"" << jsonEscape(f.id) << "\",\"name\":\"" << jsonEscape(f.name)
            << "\",\"unit\":\"" << jsonEscape(f.unit) << "\",\"samples\":[";
        for (std::size_t s = 0; s < f.samples.size(); ++s)
            out << (s ? "," : "") << f.samples[s];
        out << "]";
        if (!f.targetStat.empty())
            out << ",\"target\":{\"stat\":\"" << f.targetStat << "\",\"limit\":" << f.targetLimit
                << ",\"lowerIsBetter\":" << (f.lowerIsBetter ? "true" : "false") << "}";
        out << "}";
    }
    out << "],\"notes\":[";
    for (std::size_t i = 0; i < notes.size(); ++i)
        out << (i ? "," : "") << "\"" << jsonEscape(notes[i]) << "\"";
    out << "]}\n";
    return out.str();
}

// Writes to the file, or to standard output for an empty path.
inline bool writeFigures(const std::string& path, const std::string& bench,
                         const std::vector<Figure>& figures, const std::vector<std::string>& notes) {
    const auto text = figuresJson(bench, figures, notes);
    if (path.empty()) {
        std::fputs(text.c_str(), stdout);
        return true;
    }
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

} // namespace tolvane::bench
