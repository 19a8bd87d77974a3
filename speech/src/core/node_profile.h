#pragma once

// Per-node timing of graph computations, for finding where a run spends its time. Under
// MURMEX_NODE_PROFILE, graphs computed through a scheduler run node by node and each node's wall time is
// charged to its graph's label, its operation and its sources' types and shapes (a norm with the scale and
// bias the CPU back end fuses into it runs and is charged as one chain); graphs given straight to
// a back end are timed whole. The tables cover the whole process and go to standard error at exit,
// heaviest first, past any log sink (the benchmarks silence the log); MURMEX_NODE_PROFILE=all lists every
// row of the shapes table. Off, both calls are the plain computations.

#include <ggml-backend.h>

namespace murmex {

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * label);
ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph * graph, const char * label);

} // namespace murmex
