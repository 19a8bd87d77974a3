// What the offline run, the stream and the batch share: compute contexts, the scheduler, graph
// allocation and compute, the padded clip geometry, the draft count and the transcript text.
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/log_fail.h"

#include "core/session.h"
#include "core/threads.h"

#include <algorithm>
#include <cctype>

namespace murmex::voxtral_realtime {
namespace {

// Sizes the scheduler's tables, so the nodes and leafs of a graph have to fit within it.
constexpr size_t scheduler_nodes = 16384;

} // namespace

bool reset_compute_context(Session & session, size_t bytes) {
    return renew_compute_context(session.compute_ctx, bytes);
}

// Creates the scheduler on the first call and keeps it in the session. Later calls return at once,
// so callers may ask before every graph.
murmex_status ensure_scheduler(Session & session, const Model & model) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    // ggml takes a non-const array of backends; the list itself is not changed here.
    auto & list = const_cast<Model &>(model).backends.backends;
    if (list.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The order of the list is the scheduler's priority, first backend first. The null picks each
    // backend's default buffer type, and the two flags turn parallel copies off and operation
    // offload on.
    session.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), scheduler_nodes,
                                           false, true);
    if (session.sched == nullptr) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "voxtral_realtime: ggml_backend_sched_new failed");
    }
    return MURMEX_STATUS_OK;
}

// The reset drops the previous graph's allocation, so its outputs must be read before this call.
// Input tensors have memory only afterwards: allocate, fill the inputs, then compute.
murmex_status alloc_graph(Session & session, ggml_cgraph * graph, const char * oom_message) {
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "%s", oom_message);
    }
    // Set for every graph, so a changed thread count takes effect at the next one.
    set_backend_threads(session.sched, session.n_threads);
    return MURMEX_STATUS_OK;
}

murmex_status compute_graph(Session & session, ggml_cgraph * graph, const char * failure_message) {
    if (ggml_backend_sched_graph_compute(session.sched, graph) != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s", failure_message);
    }
    return MURMEX_STATUS_OK;
}

// Equal values resolve to the lowest index: {1, 3, 3} gives 1. An empty range gives 0, which is
// then not a valid index.
int32_t first_max(const float * logits, int32_t n) {
    return static_cast<int32_t>(std::max_element(logits, logits + n) - logits);
}

// Control tokens are removed first and the rest is decoded in one call, so a character whose bytes
// are spread over several tokens comes out whole.
std::string tokens_to_text(const Model & model, const std::vector<int32_t> & tokens) {
    std::vector<int32_t> kept;
    kept.reserve(tokens.size());
    for (int32_t t : tokens) {
        if (!model.vocab.is_control(t)) {
            kept.push_back(t);
        }
    }
    std::string text = model.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
    // The unsigned parameter matters: isspace is undefined for negative values, which UTF-8 bytes
    // can be as plain char.
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
    // For blank text the forward search stops at the end and the backward one at the beginning, so
    // the comparison fails and the result is empty.
    return first < last ? std::string(first, last) : std::string();
}

// Returns -1 for a negative length or delay, for a token size below 1, or when the product does
// not fit in 64 bits.
int64_t padded_samples(const HParams & hp, int64_t n_samples, int32_t delay) {
    const int64_t e = samples_per_token(hp);
    if (e < 1 || n_samples < 0 || delay < 0) {
        return -1;
    }
    // The clip is rounded up to whole tokens before the padding is added. If a token were 1280
    // samples, a clip of 1281 would count as 2.
    const int64_t tokens = (n_samples + e - 1) / e + left_pad_tokens + delay + right_pad_extra;
    int64_t total = 0;
    if (__builtin_mul_overflow(tokens, e, &total)) {
        return -1;
    }
    return total;
}

// The start token followed by left_pad_tokens + delay padding tokens. The delay must not be
// negative enough to make the length zero or less, since the first element is always written.
std::vector<int32_t> offline_prompt(const Model & model, int32_t delay) {
    std::vector<int32_t> prompt(static_cast<size_t>(left_pad_tokens + delay + 1),
                                model.special.streaming_pad_id);
    prompt[0] = model.special.bos_id;
    return prompt;
}

int32_t spec_drafts(const murmex_run_params * params) {
    // The size is checked before the field is read, because a smaller struct from the caller may
    // not contain it. Such callers get the default of one draft.
    if (params == nullptr || params->struct_size < MURMEX_RUN_PARAMS_MIN_SIZE) {
        return 1;
    }
    const int32_t k = params->spec_k_drafts;
    if (k == 0) {
        return 0;
    }
    // Zero has already been returned as "no drafts", so a negative value becomes 1 and a large one
    // is cut to the maximum.
    return std::clamp(k, 1, max_spec_drafts);
}

} // namespace murmex::voxtral_realtime
