// Merges the figure files of one benchmark run into a markdown table and one JSON document, with the
// same statistics for every figure: median, p95 and spread (max - min) of its samples.
//
//   tolvane-bench-report --md OUT.md --json OUT.json [--note TEXT]... FILE.json...

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

// Statistics of one figure's samples, with NaN marking a value that has no samples behind it;
// number() prints NaN as a dash and the JSON output turns it into null.
struct Stats {
    int n = 0;
    double median = NAN, p95 = NAN, min = NAN, max = NAN;
};

// Interpolates linearly between the two nearest ranks of an ascending vector. For example, with
// five samples and q = 0.95 the position is 3.8, so the result is sorted[3] + 0.8 × (sorted[4] −
// sorted[3]). A single sample gives position 0 and returns that sample.
double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return NAN;
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(position));
    // Clamping keeps q = 1 (position = size − 1) from reading past the last element.
    const auto high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (position - static_cast<double>(low));
}

// Non-numeric entries such as null or strings are dropped, so n counts only the usable samples.
// Sorting must happen before quantile(), which assumes ascending order. An empty or all-invalid
// array leaves n = 0 and every statistic NaN.
Stats statsOf(const QJsonArray& samples) {
    std::vector<double> values;
    for (const auto& v : samples)
        if (v.isDouble())
            values.push_back(v.toDouble());
    std::sort(values.begin(), values.end());
    Stats s;
    s.n = static_cast<int>(values.size());
    if (values.empty())
        return s;
    s.median = quantile(values, 0.5);
    s.p95 = quantile(values, 0.95);
    s.min = values.front();
    s.max = values.back();
    return s;
}

// Fewer decimals as the magnitude grows: 1234.5 prints as "1235", 123.45 as "123.5", 12.345 with
// two decimals, and 0.01234 as "0.012".
QString number(double v) {
    if (std::isnan(v))
        return QStringLiteral("–");
    const double a = std::fabs(v);
    return QString::number(v, 'f', a >= 1000 ? 0 : a >= 100 ? 1 : a >= 1 ? 2 : 3);
}

// Reads the first "model name" line of /proc/cpuinfo and MemTotal from /proc/meminfo. Either file
// being unreadable falls back to "unknown CPU" or 0 KB. For example, MemTotal 16384000 kB shows as
// 15.6 GiB.
QString machineText() {
    QString cpu;
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly)) {
        const auto match = QRegularExpression(QStringLiteral("model name\\s*:\\s*(.*)"))
                               .match(QString::fromUtf8(info.readAll()));
        cpu = match.hasMatch() ? match.captured(1).trimmed() : QString();
    }
    qint64 memKb = 0;
    QFile mem(QStringLiteral("/proc/meminfo"));
    if (mem.open(QIODevice::ReadOnly)) {
        const auto match =
            QRegularExpression(QStringLiteral("MemTotal:\\s*(\\d+)")).match(QString::fromUtf8(mem.readAll()));
        // When there is no match the capture is empty and toLongLong yields 0.
        memKb = match.captured(1).toLongLong();
    }
    return QStringLiteral("%1, %2 cores, %3 GiB RAM, %4 %5")
        .arg(cpu.isEmpty() ? QStringLiteral("unknown CPU") : cpu)
        .arg(std::thread::hardware_concurrency())
        .arg(QString::number(static_cast<double>(memKb) / 1024 / 1024, 'f', 1))
        .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString mdPath, jsonPath;
    QStringList notes, inputs;
    const auto args = app.arguments().mid(1);
    // --md, --json and --note take the next argument only when one follows. If such a flag comes
    // last, or any other "--" word appears, the usage text is printed and the exit code is 2.
    // Every other argument is an input file.
    for (int i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if ((a == QLatin1String("--md") || a == QLatin1String("--json") || a == QLatin1String("--note")) &&
            i + 1 < args.size()) {
            const auto value = args[++i];
            if (a == QLatin1String("--md"))
                mdPath = value;
            else if (a == QLatin1String("--json"))
                jsonPath = value;
            else
                notes << value;
        } else if (a.startsWith(QLatin1String("--"))) {
            std::fprintf(
                stderr, "usage: tolvane-bench-report --md OUT.md --json OUT.json [--note TEXT]... FILE...\n");
            return 2;
        } else {
            inputs << a;
        }
    }

    QJsonArray benches;
    // Keyed by figure id across all input files, so a later duplicate id replaces an earlier one.
    // It is filled before any row is printed, so a "ref." figure can come from any file in any
    // order.
    QMap<QString, Stats> statsById;
    struct Row {
        QString bench, id, name, unit;
        Stats stats;
        QJsonObject target;
    };
    QList<Row> rows;
    // A missing or unparsable file becomes a note rather than stopping the report, so the table
    // still appears when one benchmark produced nothing.
    for (const auto& path : inputs) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            notes << QStringLiteral("%1: not produced").arg(path);
            continue;
        }
        QJsonParseError error{};
        const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (!doc.isObject()) {
            notes << QStringLiteral("%1: unreadable (%2)").arg(path, error.errorString());
            continue;
        }
        auto bench = doc.object();
        // Each of the bench's own notes is prefixed with its bench name.
        for (const auto& n : bench.value(QStringLiteral("notes")).toArray())
            notes << QStringLiteral("%1: %2").arg(bench.value(QStringLiteral("bench")).toString(),
                                                  n.toString());
        QJsonArray figures;
        for (const auto& f : bench.value(QStringLiteral("figures")).toArray()) {
            auto figure = f.toObject();
            Row row{bench.value(QStringLiteral("bench")).toString(),
                    figure.value(QStringLiteral("id")).toString(),
                    figure.value(QStringLiteral("name")).toString(),
                    figure.value(QStringLiteral("unit")).toString(),
                    statsOf(figure.value(QStringLiteral("samples")).toArray()),
                    figure.value(QStringLiteral("target")).toObject()};
            statsById[row.id] = row.stats;
            auto toJson = [](double v) {
                return std::isnan(v) ? QJsonValue() : QJsonValue(v);
            };
            // The computed statistics are added to a copy of the figure. Spread is max − min,
            // which is NaN (written as null) when there are no samples.
            figure.insert(QStringLiteral("n"), row.stats.n);
            figure.insert(QStringLiteral("median"), toJson(row.stats.median));
            figure.insert(QStringLiteral("p95"), toJson(row.stats.p95));
            figure.insert(QStringLiteral("spread"), toJson(row.stats.max - row.stats.min));
            figure.insert(QStringLiteral("min"), toJson(row.stats.min));
            figure.insert(QStringLiteral("max"), toJson(row.stats.max));
            figures.append(figure);
            rows << row;
        }
        // Replaces the bench's figures with the enriched copies before the bench goes into the
        // combined JSON.
        bench.insert(QStringLiteral("figures"), figures);
        benches.append(bench);
    }

    const auto machine = machineText();
    const auto when = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    QString md;
    QTextStream out(&md);
    out << "# Benchmark results\n\n"
        << "Run " << when << " on " << machine << ", loopback only.\n\n"
        << "| Figure | unit | n | median | p95 | spread | target | met | vs browser |\n"
        << "|---|---|---:|---:|---:|---:|---|---|---:|\n";
    for (const auto& row : rows) {
        QString target = QStringLiteral("–"), met = QStringLiteral("–"), ratio = QStringLiteral("–");
        // Any stat other than "p95" is judged on the median. "met" stays a dash when that
        // statistic is NaN. For example, p95 ≤ 10 with a p95 of 12 shows "**no**".
        if (!row.target.isEmpty()) {
            const auto stat = row.target.value(QStringLiteral("stat")).toString();
            const double limit = row.target.value(QStringLiteral("limit")).toDouble();
            const bool lower = row.target.value(QStringLiteral("lowerIsBetter")).toBool();
            target = QStringLiteral("%1 %2 %3")
                         .arg(stat, lower ? QStringLiteral("≤") : QStringLiteral("≥"), number(limit));
            const double value = stat == QLatin1String("p95") ? row.stats.p95 : row.stats.median;
            if (!std::isnan(value))
                met = (lower ? value <= limit : value >= limit) ? QStringLiteral("yes")
                                                                : QStringLiteral("**no**");
        }
        // A reference figure "ref.X" measured with the browser pairs with our figure "X", compared on
        // the statistic of X's target (the median when it has none).
        const auto reference = statsById.value(QStringLiteral("ref.") + row.id);
        // A reference id with no figure yields a default Stats whose values are NaN, so the ratio
        // stays a dash.
        const bool byP95 = row.target.value(QStringLiteral("stat")).toString() == QLatin1String("p95");
        const double theirs = byP95 ? reference.p95 : reference.median;
        const double ours = byP95 ? row.stats.p95 : row.stats.median;
        // A zero or negative reference value is skipped so the division stays meaningful. For
        // example, ours 6 ms against theirs 4 ms prints "1.50×".
        if (!std::isnan(theirs) && theirs > 0 && !std::isnan(ours))
            ratio = QString::number(ours / theirs, 'f', 2) + QStringLiteral("×");
        out << "| " << row.name << " | " << row.unit << " | " << row.stats.n << " | "
            << number(row.stats.median) << " | " << number(row.stats.p95) << " | "
            << number(row.stats.max - row.stats.min) << " | " << target << " | " << met << " | " << ratio
            << " |\n";
    }
    if (!notes.isEmpty()) {
        out << "\nNotes:\n\n";
        for (const auto& n : notes)
            out << "- " << n << "\n";
    }
    // Flushing pushes any text QTextStream still buffers into md before md is written out.
    out.flush();

    QJsonObject result{{QStringLiteral("time"), when},
                       {QStringLiteral("machine"), machine},
                       {QStringLiteral("benches"), benches},
                       {QStringLiteral("notes"), QJsonArray::fromStringList(notes)}};
    // Succeeds only when the file opened, was truncated, and took every byte.
    auto write = [](const QString& path, const QByteArray& data) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
    };
    // A failed write exits with 1 before anything reaches standard output. The markdown is printed
    // only after both files succeeded.
    if (!mdPath.isEmpty() && !write(mdPath, md.toUtf8()))
        return 1;
    if (!jsonPath.isEmpty() && !write(jsonPath, QJsonDocument(result).toJson()))
        return 1;
    std::fputs(md.toUtf8().constData(), stdout);
    return 0;
}
