/*
 * Turns blocks of 48 kHz signed 16-bit samples into click onsets and tone statistics.
 * ClickDetector keeps its count of quiet samples between feed calls, so a silence that spans
 * blocks still counts. ToneScanner gathers samples into non-overlapping 100 ms windows and finds
 * the strongest bin of each full window by Goertzel power. It counts that bin only when it stands
 * out, and frequencies() turns the counts into shares of all windows.
 */
#include "audio_analysis.h"

#include "goertzel.h"

#include <cmath>
#include <cstdlib>

namespace tolvane::bench {

namespace {
// 48000 / 10 = 4800 samples, which is 100 ms per window.
constexpr int windowSamples = sampleRate / 10;
// Bin k sits at 100 + 25·k Hz, so the 157 counts reach 100 + 25·156 = 4000 Hz.
constexpr double lowestHz = 100, stepHz = 25;
} // namespace

std::vector<int> ClickDetector::feed(const qint16* samples, int count) {
    std::vector<int> onsets;
    for (int i = 0; i < count; ++i) {
        if (std::abs(int(samples[i])) >= _threshold) {
            // An onset needs _quietSamples quiet samples before it (2880 at the 60 ms default).
            // Because the run starts at zero, a burst at the very first sample fed is not
            // reported.
            if (_quietRun >= _quietSamples)
                onsets.push_back(i);
            _quietRun = 0;
        } else {
            ++_quietRun;
        }
    }
    return onsets;
}

double goertzelPower(const double* samples, int count, double hz) {
    // Divides by count², so for a 4800-sample window the raw power is divided by 23,040,000.
    return test::goertzelPower(samples, count, hz, sampleRate) / (double(count) * count);
}

void ToneScanner::feed(const qint16* samples, int count) {
    for (int i = 0; i < count; ++i) {
        _window.push_back(samples[i] / 32768.0);
        if (int(_window.size()) == windowSamples) {
            _analyse();
            // Samples left over after the last full window stay in _window until the next feed
            // call.
            _window.clear();
        }
    }
}

void ToneScanner::_analyse() {
    ++_windows;
    double best = 0, total = 0;
    int bestIndex = -1;
    for (int k = 0; k < _counts.size(); ++k) {
        const double p = goertzelPower(_window.data(), windowSamples, lowestHz + k * stepHz);
        total += p;
        if (p > best) {
            best = p;
            bestIndex = k;
        }
    }
    // A tone: clearly above silence (about -40 dBFS) and well above the average bin.
    if (bestIndex >= 0 && best > 1e-5 && best > 8 * total / double(_counts.size()))
        ++_counts[bestIndex];
}

QList<ToneScanner::Tone> ToneScanner::frequencies(double minShare) const {
    QList<Tone> tones;
    for (int k = 0; k < _counts.size(); ++k)
        if (_windows > 0 && double(_counts[k]) / _windows >= minShare)
            tones.append({lowestHz + k * stepHz, double(_counts[k]) / _windows});
    return tones;
}

} // namespace tolvane::bench
