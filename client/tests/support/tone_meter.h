#pragma once

#include <QByteArray>
#include <QList>

#include <mutex>

// Listens to 48 kHz mono S16LE audio in 10 ms blocks and tells whether a tone of a given
// frequency is present (Goertzel filter) or whether the audio is silent.
class ToneMeter {
public:
    explicit ToneMeter(QList<double> frequencies);

    // Thread-safe: GStreamer streaming threads may feed it directly.
    void feed(const QByteArray& pcm);
    // The tone is clearly present in nearly all (four in five) of the last `blocks` blocks; a short
    // dropout of a loaded machine does not count against it.
    [[nodiscard]] bool hears(double frequency, int blocks = 20) const;
    // Each of the last `blocks` blocks is near silence.
    [[nodiscard]] bool silent(int blocks = 20) const;
    [[nodiscard]] qint64 blockCount() const;
    // Levels of the last blocks, for failure messages.
    [[nodiscard]] QByteArray describe() const;

private:
    struct Block {
        double rms;
        QList<double> amplitudes;
    };
    void _analyse(const qint16* samples, int count);

    QList<double> _frequencies;
    QList<qint16> _partial;
    QList<Block> _recent;
    qint64 _blocks = 0;
    mutable std::mutex _mutex;
};
