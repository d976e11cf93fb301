// Order statistics of per-call times: the benchmarks report medians and
// 99th percentiles of many calls, never a mean (wake-ups across CPUs are
// bimodal here; a mean describes no call).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zelnfc_bench {

// The value below which a fraction `p` of `v` lies (nearest rank); 0 for an
// empty set.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const size_t rank = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank), v.end());
    return v[rank];
}

}  // namespace zelnfc_bench
