// Per-operation timings of a run under MURMEX_PERF_DEBUG: the scheduler reports every node, and the time
// between its ask and its report is charged to the node's operation.
#include "arch/moss/model.h"

#include "core/log.h"

#include <algorithm>
#include <numeric>

namespace murmex::moss {

// The scheduler calls this twice per node, first with ask true and then with the result. Answering
// true to the ask requests that node's result, and returning false from the report would cancel
// the graph.
bool profile_eval_callback(ggml_tensor * tensor, bool ask, void * user_data) {
    auto * profile = static_cast<OpProfile *>(user_data);
    if (profile == nullptr || tensor == nullptr) {
        return true;
    }
    const int64_t now = ggml_time_us();
    if (ask) {
        // A single start time is enough because each ask is followed by its own report before the
        // next ask.
        profile->start_us = now;
        return true;
    }
    const int op = static_cast<int>(tensor->op);
    // The bounds match the 101 slots of the arrays, and an operation outside them is not counted.
    if (op >= 0 && op <= 100) {
        profile->time_us[static_cast<size_t>(op)] += now - profile->start_us;
        profile->count[static_cast<size_t>(op)] += 1;
    }
    return true;
}

void print_op_profile(const char * label, const OpProfile & profile) {
    const int64_t total = std::accumulate(profile.time_us.begin(), profile.time_us.end(), int64_t{0});
    log(MURMEX_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", label,
        static_cast<double>(total) / 1000.0);
    // Sorts slot indices, not times, so each slot still leads to its name and count. Equal times
    // keep index order.
    std::array<int, 101> order{};
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return profile.time_us[static_cast<size_t>(a)] > profile.time_us[static_cast<size_t>(b)];
    });
    for (const int op : order) {
        const int64_t t = profile.time_us[static_cast<size_t>(op)];
        // Times are in descending order, so nothing after the first zero is worth printing.
        if (t <= 0) {
            break;
        }
        // For example, 3000 of 12000 microseconds gives 25.0%.
        const double share = total > 0 ? 100.0 * static_cast<double>(t) / static_cast<double>(total) : 0.0;
        log(MURMEX_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
            op < GGML_OP_COUNT ? ggml_op_name(static_cast<ggml_op>(op)) : "?", static_cast<double>(t) / 1000.0,
            share, static_cast<long long>(profile.count[static_cast<size_t>(op)]));
    }
}

} // namespace murmex::moss
