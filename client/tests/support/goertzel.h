#pragma once

#include <cmath>
#include <numbers>

namespace tolvane::test {

// Power of one frequency in a block of samples (Goertzel filter), unnormalised: callers scale it to
// the amplitude or energy measure they need. Each sample is multiplied by `scale` first.
template <typename Sample>
[[nodiscard]] double goertzelPower(const Sample* samples, int count, double hz, double sampleRate,
                                   double scale = 1.0) {
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / sampleRate);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < count; ++i) {
        const double s0 = samples[i] * scale + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

} // namespace tolvane::test
