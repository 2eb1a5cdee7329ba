#pragma once

// What the bot listens for in 48 kHz mono S16LE audio: the onsets of click bursts (for mouth-to-ear
// latency) and the frequencies of steady tones.

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <vector>

namespace tolvane::bench {

inline constexpr int sampleRate = 48000;

// Finds the first sample of each burst that follows at least `quietMs` of near silence.
class ClickDetector {
public:
    explicit ClickDetector(int threshold = 3000, int quietMs = 60)
        : _threshold(threshold)
        , _quietSamples(quietMs * sampleRate / 1000) {}

    // Sample offsets (within this block) of the onsets found in it.
    std::vector<int> feed(const qint16* samples, int count);

private:
    int _threshold;
    int _quietSamples;
    int _quietRun = 0;
};

// Dominant tones: every 100 ms the strongest frequency of a 25 Hz grid from 100 Hz to 4 kHz
// (Goertzel) is counted when it stands out; frequencies() reports those heard in at least `minShare`
// of the windows.
class ToneScanner {
public:
    void feed(const qint16* samples, int count);
    struct Tone {
        double hz;
        double share;
    };
    [[nodiscard]] QList<Tone> frequencies(double minShare = 0.2) const;
    [[nodiscard]] int windows() const { return _windows; }

private:
    void _analyse();
    std::vector<double> _window;
    QList<int> _counts = QList<int>(157, 0);
    int _windows = 0;
};

double goertzelPower(const double* samples, int count, double hz);

} // namespace tolvane::bench
