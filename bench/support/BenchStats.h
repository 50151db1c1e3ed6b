// Order statistics and the result lines the benchmark programs print for scripts/bench.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace inkbench {

// Nearest-rank percentile (0 < p <= 100) of the values; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    rank = std::min(std::max<size_t>(rank, 1), v.size());
    return v[rank - 1];
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure for scripts/bench, printed as a line of its own:
//   @row {"id":"...","value":1.5,"unit":"ms","baseline":0.2,"baseline_of":"..."}
// A baseline of NaN means the figure has none. The script owns labels and goals; the programs
// only say what they measured.
inline void PrintRow(FILE* out, const std::string& id, double value, const std::string& unit, double baseline = NAN,
                     const std::string& baselineOf = "") {
    std::fprintf(out, "@row {\"id\":\"%s\",\"value\":%.6g,\"unit\":\"%s\"", id.c_str(), value, unit.c_str());
    if (!std::isnan(baseline))
        std::fprintf(out, ",\"baseline\":%.6g,\"baseline_of\":\"%s\"", baseline, baselineOf.c_str());
    std::fprintf(out, "}\n");
    std::fflush(out);
}
inline void PrintRow(const std::string& id, double value, const std::string& unit, double baseline = NAN,
                     const std::string& baselineOf = "") {
    PrintRow(stdout, id, value, unit, baseline, baselineOf);
}

}  // namespace inkbench
