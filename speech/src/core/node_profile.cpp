#include "core/node_profile.h"

#include "core/env.h"

#include <ggml.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace murmex {
namespace {

struct Entry {
    int64_t us = 0;
    int64_t calls = 0;
};

struct Table {
    std::mutex mutex;
    std::map<std::string, Entry> by_key;
    std::map<std::string, Entry> by_op;
    std::map<std::string, Entry> by_graph;
};

// Leaked on purpose: the report runs from atexit, after static destructors may have started.
Table & table() {
    static Table * t = new Table;
    return *t;
}

std::string shape(const ggml_tensor * t) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s[%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 "]",
                  ggml_type_name(t->type), t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
    return buffer;
}

std::string op_of(const ggml_tensor * node) {
    return ggml_op_desc(node);
}

// A fused chain is charged under the operations of all its nodes and the sources of its first.
std::string key_of(const char * label, const std::string & op, const ggml_tensor * first) {
    std::string key(label);
    key.append(1, ' ').append(op);
    for (int i = 0; i < 2; ++i) {
        if (first->src[i] != nullptr) {
            key.append(1, ' ').append(shape(first->src[i]));
        }
    }
    return key;
}

bool is_norm(const ggml_tensor * t) {
    return t != nullptr && (t->op == GGML_OP_NORM || t->op == GGML_OP_RMS_NORM);
}

// The CPU back end fuses a norm with the multiplication by its scale and the addition of its bias; a node
// computed alone would lose that, so such a chain is computed, and timed, as one.
bool fuses_with_next(const ggml_tensor * node) {
    return is_norm(node) || (node->op == GGML_OP_MUL && (is_norm(node->src[0]) || is_norm(node->src[1])));
}

// MURMEX_NODE_PROFILE=all prints every row of the shapes table, for scripts that sort the rows themselves.
size_t shape_rows() {
    const char * value = getenv_nonempty("MURMEX_NODE_PROFILE");
    return value != nullptr && std::strcmp(value, "all") == 0 ? std::numeric_limits<size_t>::max() : 30;
}

void print_top(const char * title, const std::map<std::string, Entry> & entries, size_t limit) {
    std::vector<std::pair<std::string, Entry>> sorted(entries.begin(), entries.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto & a, const auto & b) { return a.second.us > b.second.us; });
    int64_t total = 0;
    for (const auto & [key, e] : sorted) {
        total += e.us;
    }
    std::fprintf(stderr, "[node-profile] %s: %.1f ms in all\n", title, static_cast<double>(total) / 1000.0);
    for (size_t i = 0; i < sorted.size() && i < limit; ++i) {
        const Entry & e = sorted[i].second;
        std::fprintf(stderr, "[node-profile] %9.2f ms %5.1f%% %7" PRId64 "x  %s\n",
                     static_cast<double>(e.us) / 1000.0,
                     total > 0 ? 100.0 * static_cast<double>(e.us) / static_cast<double>(total) : 0.0,
                     e.calls, sorted[i].first.c_str());
    }
}

void report() {
    Table & t = table();
    std::lock_guard lock(t.mutex);
    print_top("graphs", t.by_graph, 20);
    print_top("operations", t.by_op, 20);
    print_top("nodes by operation and shapes", t.by_key, shape_rows());
}

bool profiling() {
    static const bool on = [] {
        const bool flag = env_flag("MURMEX_NODE_PROFILE");
        if (flag) {
            std::atexit(report);
        }
        return flag;
    }();
    return on;
}

void charge(const char * label, const std::string & op, const ggml_tensor * first, int64_t us) {
    Table & t = table();
    std::lock_guard lock(t.mutex);
    Entry & k = t.by_key[key_of(label, op, first)];
    k.us += us;
    k.calls += 1;
    Entry & o = t.by_op[op];
    o.us += us;
    o.calls += 1;
}

void charge_graph(const char * label, int64_t us) {
    Table & t = table();
    std::lock_guard lock(t.mutex);
    Entry & g = t.by_graph[label];
    g.us += us;
    g.calls += 1;
}

struct CallbackState {
    const char * label = nullptr;
    int64_t start_us = 0;
    const ggml_tensor * first = nullptr; // of the chain being gathered
    std::string ops;
};

bool on_node(ggml_tensor * node, bool ask, void * user_data) {
    auto * state = static_cast<CallbackState *>(user_data);
    const int64_t now = ggml_time_us();
    if (ask) {
        if (state->first == nullptr) {
            state->first = node;
            state->ops = op_of(node);
            state->start_us = now;
        } else {
            state->ops.append(1, '+').append(op_of(node));
        }
        return !fuses_with_next(node);
    }
    charge(state->label, state->ops, state->first, now - state->start_us);
    state->first = nullptr;
    return true;
}

} // namespace

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * label) {
    if (!profiling()) {
        return ggml_backend_sched_graph_compute(sched, graph);
    }
    CallbackState state;
    state.label = label;
    ggml_backend_sched_set_eval_callback(sched, on_node, &state);
    const int64_t start = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
    charge_graph(label, ggml_time_us() - start);
    ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    return status;
}

// A graph given straight to a back end (the decoders' small step graphs) is timed whole: what matters
// there is the cost of each call.
ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph * graph, const char * label) {
    if (!profiling()) {
        return ggml_backend_graph_compute(backend, graph);
    }
    const int64_t start = ggml_time_us();
    const ggml_status status = ggml_backend_graph_compute(backend, graph);
    charge_graph(label, ggml_time_us() - start);
    return status;
}

} // namespace murmex
