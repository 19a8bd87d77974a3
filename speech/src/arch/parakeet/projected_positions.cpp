/*
 * Multiplies the relative position table by every encoder block's positional weight once and keeps
 * the products for the session. A request first checks whether the held length and scale already
 * serve it; otherwise the old tensors go, new ones are allocated on the primary back end, and one
 * graph on the session's scheduler fills them. The view is set last, so after a failure it is
 * empty and the caller's graph projects its own positions. The projection resets the shared
 * scheduler, so a graph allocated there earlier must be allocated again.
 */
#include "arch/parakeet/projected_positions.h"

#include "arch/parakeet/model.h"
#include "arch/parakeet/offline_run.h"
#include "core/backend_teardown.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"

#include <algorithm>

namespace murmex::parakeet {
namespace {

constexpr size_t projection_context_bytes = 4194304;
// Lengths round up to this many frames (5.1 s), so a few growing inputs do not project each time.
constexpr int64_t frames_step = 64;

} // namespace

SessionPositions::~SessionPositions() {
    clear();
}

// The view goes too, since its tensor pointers die with the context. Nulling both handles makes a
// second call do nothing.
void SessionPositions::clear() {
    if (buffer != nullptr) {
        guarded_backend_buffer_free(buffer);
        buffer = nullptr;
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    view = ProjectedPositions{};
}

// The first target gives d and p for all of them, so every target must have that shape. A longer
// table is accepted, but only its first d * p floats are uploaded.
murmex_status project_positions(ParakeetSession & s, const ParakeetModel & m,
                                const std::vector<float> & table, const std::vector<ggml_tensor *> & targets,
                                float scale) {
    const std::vector<ConformerLayerWeights> & layers = m.weights.encoder.layers;
    if (targets.size() != layers.size() || targets.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t d = targets.front()->ne[0];
    const int64_t p = targets.front()->ne[1];
    if (table.size() < static_cast<size_t>(d * p)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status st = ensure_scheduler(s, m, "parakeet positions: sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    ggml_init_params params{projection_context_bytes, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, p);
    ggml_set_name(in, "pos_proj.pos_emb.in");
    ggml_set_input(in);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 512, false);
    // Each block adds at most three nodes to the 512-node graph. The copies write into tensors of
    // the caller's context, so the products outlive this graph.
    for (size_t i = 0; i < layers.size(); ++i) {
        ggml_tensor * projected = ggml_mul_mat(ctx, layers[i].pos_w, in);
        if (scale != 1.0f) {
            projected = ggml_scale(ctx, projected, scale);
        }
        ggml_build_forward_expand(gf, ggml_cpy(ctx, projected, targets[i]));
    }
    ggml_backend_sched_reset(s.sched);
    murmex_status status = MURMEX_STATUS_OK;
    if (!ggml_backend_sched_alloc_graph(s.sched, gf)) {
        status = MURMEX_STATUS_OUT_OF_MEMORY;
    } else {
        // The input has no memory until the scheduler has allocated the graph, so the upload
        // cannot come earlier.
        ggml_backend_tensor_set(in, table.data(), 0, ggml_nbytes(in));
        set_backend_threads(s.sched, s.n_threads);
        if (compute_graph(s.sched, gf, "parakeet positions") != GGML_STATUS_SUCCESS) {
            status = MURMEX_STATUS_BACKEND_ERROR;
        }
    }
    // Reset before the context is freed, or the scheduler would keep pointers to its tensors.
    ggml_backend_sched_reset(s.sched);
    ggml_free(ctx);
    return status;
}

bool cover_positions(ParakeetSession & s, const ParakeetModel & m, int64_t frames, float scale) {
    SessionPositions & cache = s.positions;
    if (frames <= 0 || frames > max_projected_frames) {
        return false;
    }
    // A longer projection of the same scale also serves a shorter request.
    if (cache.view.frames >= frames && cache.view.scale == scale) {
        return true;
    }
    // A change of form keeps the length covered so far.
    frames = cache.view.scale == scale ? frames : std::max(frames, cache.view.frames);
    // Rounds up to a whole step: 100 frames become 128, 370 become 384.
    const int64_t cap =
        std::min((frames + frames_step - 1) / frames_step * frames_step, max_projected_frames);
    const int64_t cols = projected_position_columns(cap);
    const int64_t d = m.hparams.d_model;
    const size_t n_layer = m.weights.encoder.layers.size();
    // Freeing first avoids holding two projections at once; the price is that a later failure
    // loses the old one as well.
    cache.clear();
    ggml_init_params params{(n_layer + 1) * ggml_tensor_overhead(), nullptr, true};
    cache.ctx = ggml_init(params);
    if (cache.ctx == nullptr) {
        return false;
    }
    std::vector<ggml_tensor *> targets;
    for (size_t i = 0; i < n_layer; ++i) {
        ggml_tensor * t = ggml_new_tensor_2d(cache.ctx, GGML_TYPE_F32, d, cols);
        ggml_format_name(t, "enc.pos_proj.%d", static_cast<int>(i));
        targets.push_back(t);
    }
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, m.primary_backend);
    if (cache.buffer == nullptr) {
        cache.clear();
        return false;
    }
    std::vector<float> table;
    fill_pos_table(table, static_cast<int32_t>(d), cols, cap - 1);
    if (const murmex_status st = project_positions(s, m, table, targets, scale); st != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_WARN, "parakeet positions: projection failed (%s), each graph projects its own",
            murmex_status_string(st));
        cache.clear();
        return false;
    }
    cache.view.layers = std::move(targets);
    cache.view.frames = cap;
    cache.view.scale = scale;
    return true;
}

} // namespace murmex::parakeet
