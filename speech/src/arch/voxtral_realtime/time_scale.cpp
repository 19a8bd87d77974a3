// The decoder's time conditioning: the delay becomes a sinusoidal embedding, each layer's small network
// maps it to a scale of that layer's feed-forward input, folded with the layer's norm weight into one
// tensor the decoder graphs use in place of the norm weights.
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/log_fail.h"

#include "blocks/gelu.h"
#include "core/backend_teardown.h"
#include "core/threads.h"

#include <ggml-alloc.h>

#include <cmath>

namespace murmex::voxtral_realtime {
namespace {

// 16 MiB for tensor and graph descriptors only; the data is placed by the scheduler.
constexpr size_t scale_compute_bytes = size_t{16} << 20;

// Returns the session to having no scales. The null tensor and the delay of -1 make the next
// apply_ada_time_scale compute afresh, and clearing the pointers allows repeated calls.
void free_scales(Session & s) {
    if (s.ada_buffer != nullptr) {
        guarded_backend_buffer_free(s.ada_buffer);
        s.ada_buffer = nullptr;
    }
    if (s.ada_ctx != nullptr) {
        ggml_free(s.ada_ctx);
        s.ada_ctx = nullptr;
    }
    s.ada_scale_all = nullptr;
    s.ada_delay = -1;
}

// Lets the early returns of compute_ada release the context without a call of their own.
struct ContextFree {
    void operator()(ggml_context * c) const { ggml_free(c); }
};

// a_l = linear_2(gelu(linear_1(t))) of every layer, as columns of one [D, L] result.
murmex_status compute_ada(Session & s, const Model & m, const std::vector<float> & embedding,
                          std::vector<float> & out) {
    const HParams & hp = m.hparams;
    std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init({scale_compute_bytes, nullptr, true}));
    if (!ctx) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_tensor * t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, hp.hidden_size);
    ggml_set_input(t);
    ggml_tensor * all = nullptr;
    // The same embedding feeds all layers, and the results are joined along the second dimension:
    // 3 layers of width 4 give a [4, 3] tensor. At least one layer is needed for `all` to exist.
    for (const DecoderLayer & l : m.tensors.dec) {
        ggml_tensor * a =
            ggml_mul_mat(ctx.get(), l.ada_2, graph::gelu_erf(ctx.get(), ggml_mul_mat(ctx.get(), l.ada_1, t)));
        a = ggml_reshape_2d(ctx.get(), a, hp.hidden_size, 1);
        all = all == nullptr ? a : ggml_concat(ctx.get(), all, a, 1);
    }
    // Marked as output so that the allocator does not reuse its memory before it is read back.
    ggml_set_output(all);
    ggml_cgraph * gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, all);
    if (const murmex_status st = ensure_scheduler(s, m); st != MURMEX_STATUS_OK) {
        return st;
    }
    // The scheduler is shared with the session's other graphs, so this drops whatever was
    // allocated on it; those graphs must be allocated again before they run.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, gf)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // The input has memory only once the graph is allocated.
    ggml_backend_tensor_set(t, embedding.data(), 0, ggml_nbytes(t));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "voxtral_realtime: ada-scale compute failed");
    }
    out.resize(static_cast<size_t>(ggml_nelements(all)));
    ggml_backend_tensor_get(all, out.data(), 0, ggml_nbytes(all));
    // The context dies on return, so the scheduler must first let go of the graph whose tensors
    // live in it.
    ggml_backend_sched_reset(s.sched);
    return MURMEX_STATUS_OK;
}

} // namespace

// Puts cos(delay * f) in the first half and sin(delay * f) in the second, with angles in double.
// For three frequencies and dim 6, out[1] and out[4] belong to the second one. If dim has no room
// for a sine, that pair is skipped and stays 0; surplus entries are 0 too.
std::vector<float> time_embedding(const std::vector<float> & inv_freq, int32_t delay, int32_t dim) {
    std::vector<float> out(static_cast<size_t>(dim), 0.0f);
    const size_t half = inv_freq.size();
    for (size_t i = 0; i < half && half + i < out.size(); ++i) {
        const double angle = static_cast<double>(delay) * static_cast<double>(inv_freq[i]);
        out[i] = static_cast<float>(std::cos(angle));
        out[half + i] = static_cast<float>(std::sin(angle));
    }
    return out;
}

murmex_status apply_ada_time_scale(Session & s, const Model & m, int32_t delay) {
    // The scales depend on the delay alone for a given model, so the same delay returns without
    // touching the scheduler.
    if (s.ada_scale_all != nullptr && s.ada_delay == delay) {
        return MURMEX_STATUS_OK;
    }
    const HParams & hp = m.hparams;
    const Weights & w = m.tensors;
    // The frequencies are a model weight in backend memory and have to be copied to the host
    // before use.
    std::vector<float> inv_freq(static_cast<size_t>(ggml_nelements(w.inv_freq)));
    ggml_backend_tensor_get(w.inv_freq, inv_freq.data(), 0, ggml_nbytes(w.inv_freq));
    const std::vector<float> embedding = time_embedding(inv_freq, delay, hp.hidden_size);

    // Frees the previous tensor, so decoder graphs built on it must be rebuilt after a change of
    // delay.
    free_scales(s);
    s.ada_ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
    if (s.ada_ctx == nullptr) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
    }
    ggml_tensor * scales = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, hp.hidden_size, hp.dec_n_layers);
    ggml_set_name(scales, "ada.scale_all");
    // The scales get a buffer of their own on the primary backend, because they outlive the graph
    // that computes them and serve later decoder graphs.
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.primary_backend);
    if (s.ada_buffer == nullptr) {
        free_scales(s);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> ada;
    if (const murmex_status st = compute_ada(s, m, embedding, ada); st != MURMEX_STATUS_OK) {
        // Leaves no half-made scales behind, so a later call with the same delay tries again.
        free_scales(s);
        return st;
    }
    const size_t d = static_cast<size_t>(hp.hidden_size);
    std::vector<float> norm(d);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        ggml_backend_tensor_get(w.dec[l].ffn_norm, norm.data(), 0, d * sizeof(float));
        for (size_t i = 0; i < d; ++i) {
            float & v = ada[l * d + i];
            // Folds the scale into the norm weight: 0.25 with a weight of 2 gives 2.5, and a scale
            // of 0 leaves the weight as it is. Layer l occupies d values from l * d, matching the
            // columns of the tensor.
            v = (1.0f + v) * norm[i];
        }
    }
    ggml_backend_tensor_set(scales, ada.data(), 0, ggml_nbytes(scales));
    // Published only after the upload, so a non-null tensor holds complete values for ada_delay.
    s.ada_scale_all = scales;
    s.ada_delay = delay;
    ++s.ada_computations;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral_realtime
