/*
 * Cuts incoming 16-bit samples into 480-sample blocks, 10 ms at 48 kHz. For each block it records
 * the RMS level and the amplitude of each watched frequency, and keeps the newest 200 blocks.
 * hears() and silent() judge a window of the newest blocks. Every public method takes the mutex,
 * so feed on a streaming thread and queries from the test thread never interleave.
 */
#include "tone_meter.h"

#include "goertzel.h"

#include <cmath>

namespace {
constexpr int sampleRate = 48000;
constexpr int blockSize = 480;
constexpr qsizetype keptBlocks = 200;
constexpr double toneAmplitude = 0.01; // of full scale
constexpr double silenceRms = 0.002;
} // namespace

ToneMeter::ToneMeter(QList<double> frequencies)
    : _frequencies(std::move(frequencies)) {}

void ToneMeter::feed(const QByteArray& pcm) {
    std::lock_guard lock(_mutex);
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    // Samples that don't complete a block wait in _partial for the next feed, so blocks span
    // buffer boundaries.
    const qsizetype count = pcm.size() / qsizetype(sizeof(qint16));
    for (qsizetype i = 0; i < count; ++i) {
        _partial.append(samples[i]);
        if (_partial.size() == blockSize) {
            _analyse(_partial.constData(), blockSize);
            _partial.clear();
        }
    }
}

void ToneMeter::_analyse(const qint16* samples, int count) {
    Block block{0.0, {}};
    double energy = 0;
    for (int i = 0; i < count; ++i) {
        const double x = samples[i] / 32768.0;
        energy += x * x;
    }
    block.rms = std::sqrt(energy / count);
    for (double frequency : std::as_const(_frequencies)) {
        const double power =
            tolvane::test::goertzelPower(samples, count, frequency, sampleRate, 1.0 / 32768.0);
        // Converts Goertzel power to peak amplitude as a fraction of full scale. A sine of
        // amplitude A at the measured frequency gives sqrt(power) near A*480/2, so 2*sqrt/480 is
        // about A. Negative rounding residue is clamped to 0.
        block.amplitudes.append(2.0 * std::sqrt(std::max(power, 0.0)) / count);
    }
    _recent.append(block);
    // 200 blocks cover the last two seconds.
    if (_recent.size() > keptBlocks) {
        _recent.removeFirst();
    }
    ++_blocks;
}

bool ToneMeter::hears(double frequency, int blocks) const {
    std::lock_guard lock(_mutex);
    const auto index = _frequencies.indexOf(frequency);
    if (index < 0 || _recent.size() < blocks) {
        return false;
    }
    int present = 0;
    for (qsizetype i = _recent.size() - blocks; i < _recent.size(); ++i) {
        const Block& block = _recent.at(i);
        const double amplitude = block.amplitudes.at(index);
        // Present, and most of the block's energy (a pure tone has amplitude = rms * sqrt 2).
        if (amplitude >= toneAmplitude && amplitude >= 0.7 * block.rms * std::sqrt(2.0)) {
            ++present;
        }
    }
    // Integer form of four in five. With 20 blocks, at least 16 must pass.
    return present * 5 >= blocks * 4;
}

bool ToneMeter::silent(int blocks) const {
    std::lock_guard lock(_mutex);
    // Too few blocks counts as not silent, so a monitor that has produced nothing fails both hears
    // and silent.
    if (_recent.size() < blocks) {
        return false;
    }
    for (qsizetype i = _recent.size() - blocks; i < _recent.size(); ++i) {
        if (_recent.at(i).rms > silenceRms) {
            return false;
        }
    }
    return true;
}

qint64 ToneMeter::blockCount() const {
    std::lock_guard lock(_mutex);
    return _blocks;
}

QByteArray ToneMeter::describe() const {
    std::lock_guard lock(_mutex);
    QByteArray text = "blocks " + QByteArray::number(_blocks) + "; last rms/amplitudes:";
    // At most the last ten blocks, to keep failure messages short.
    for (qsizetype i = std::max<qsizetype>(0, _recent.size() - 10); i < _recent.size(); ++i) {
        text += " " + QByteArray::number(_recent.at(i).rms, 'f', 4);
        for (double amplitude : _recent.at(i).amplitudes) {
            text += "/" + QByteArray::number(amplitude, 'f', 4);
        }
    }
    return text;
}
