#pragma once

// Mouth-to-ear delays from the times clicks were sent and heard (milliseconds on one clock).

#include <algorithm>
#include <vector>

namespace tolvane::bench {

// Each click heard is matched to the latest click sent before it; clicks heard before `fromMs` (while
// the jitter buffer settles) are left out, and so is a match as far apart as the click interval.
inline std::vector<double> clickDelays(std::vector<double> sent, const std::vector<double>& heard,
                                       double fromMs, double intervalMs) {
    std::sort(sent.begin(), sent.end());
    std::vector<double> delays;
    for (const double at : heard) {
        if (at < fromMs)
            continue;
        const auto it = std::upper_bound(sent.begin(), sent.end(), at);
        if (it == sent.begin())
            continue;
        const double delay = at - *std::prev(it);
        if (delay < intervalMs)
            delays.push_back(delay);
    }
    return delays;
}

} // namespace tolvane::bench
