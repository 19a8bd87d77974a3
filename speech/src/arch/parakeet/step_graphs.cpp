// The decoders' step graphs on a private CPU back end: LSTM predictor step, joint step, encoder projection.
#include "arch/parakeet/decoder.h"

#include "core/backend_teardown.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"

#include <algorithm>
#include <cmath>

namespace murmex::parakeet {
namespace {

using threadpool_new_fn = ggml_threadpool_t (*)(ggml_threadpool_params *);
using threadpool_free_fn = void (*)(ggml_threadpool_t);
using set_threadpool_fn = void (*)(ggml_backend_t, ggml_threadpool_t);

// Finds CPU back end functions by name at run time. The result is null when the device or its
// registry is missing, so callers must test it before the cast pointer is called.
void * cpu_proc(ggml_backend_t backend, const char * name) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

ggml_tensor * input(ggml_context * ctx, int64_t n) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(t);
    return t;
}

// The context holds descriptions of tensors and one graph, not their data, which the back end
// allocates later. n_tensors must cover every intermediate result and view, not just inputs and
// outputs.
ggml_context * graph_context(size_t n_tensors) {
    ggml_init_params params{ggml_graph_overhead() + n_tensors * ggml_tensor_overhead(), nullptr, true};
    return ggml_init(params);
}

} // namespace

// Overwrites earlier contents as well, so it also serves to restart a decoder from the zero state.
void LstmState::init(int n_layers, int hidden) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
}

// Exchanges the vectors' storage without copying values, which makes switching speakers cheap.
void LstmState::swap(LstmState & other) noexcept {
    h.swap(other.h);
    c.swap(other.c);
}

// Safe to repeat, and used both for a rebuild and to clean up a half-built graph. The thread
// pool's free function is found through the back end, so the pool has to go before the back end
// does; the buffer and context go first of all.
void PredictorGraph::reset() {
    if (buffer != nullptr) {
        guarded_backend_buffer_free(buffer);
        buffer = nullptr;
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    if (backend != nullptr && threadpool != nullptr) {
        if (auto free_fn = reinterpret_cast<threadpool_free_fn>(cpu_proc(backend, "ggml_threadpool_free"))) {
            free_fn(threadpool);
        }
    }
    threadpool = nullptr;
    if (backend != nullptr) {
        guarded_backend_free(backend);
        backend = nullptr;
    }
    graph = nullptr;
    x = nullptr;
    h_in.clear();
    c_in.clear();
    h_out.clear();
    c_out.clear();
    ready = false;
}

// The back end was handed in by the caller of build_joint_graph, so it is forgotten here and not
// freed.
void JointGraph::reset() {
    if (buffer != nullptr) {
        guarded_backend_buffer_free(buffer);
        buffer = nullptr;
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    backend = nullptr;
    graph = nullptr;
    pred_in = enc_in = logits = nullptr;
    ready = false;
}

// Builds the whole predictor step, not just its threads: back end, pool, inputs, one LSTM cell per
// layer, memory and graph. Any failure leaves g.ready false, so callers must test that flag before
// using predictor_step.
void setup_decoder_threadpool(PredictorGraph & g, const PredictorWeights & p, int n_threads) {
    g.reset();
    const int64_t h = p.hidden;
    const int n_layers = static_cast<int>(p.layers.size());
    if (!p.ready || h == 0 || n_layers == 0) {
        return;
    }
    g.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (g.backend == nullptr) {
        return;
    }
    // Zero and negative requests become one thread.
    const int threads = n_threads < 2 ? 1 : n_threads;
    if (auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            cpu_proc(g.backend, "ggml_backend_set_n_threads"))) {
        set_threads(g.backend, threads);
    }
    auto pool_new = reinterpret_cast<threadpool_new_fn>(cpu_proc(g.backend, "ggml_threadpool_new"));
    auto set_pool =
        reinterpret_cast<set_threadpool_fn>(cpu_proc(g.backend, "ggml_backend_cpu_set_threadpool"));
    // Both functions are needed: a pool that cannot be attached would be of no use. Going without
    // a pool is not an error, and the set-up carries on.
    if (pool_new != nullptr && set_pool != nullptr) {
        ggml_threadpool_params params = ggml_threadpool_params_default(threads);
        g.threadpool = pool_new(&params);
        if (g.threadpool != nullptr) {
            set_pool(g.backend, g.threadpool);
        }
    }
    g.hidden = p.hidden;
    g.n_layers = n_layers;
    // A layer makes 19 tensors, two inputs and 17 results and views, and the input x adds one. Two
    // layers thus need 39 of the 80 reserved. Raise the figure when adding many steps to the cell.
    g.ctx = graph_context(static_cast<size_t>(32 * n_layers + 16));
    if (g.ctx == nullptr) {
        g.reset();
        return;
    }
    g.x = input(g.ctx, h);
    for (int l = 0; l < n_layers; ++l) {
        g.h_in.push_back(input(g.ctx, h));
        g.c_in.push_back(input(g.ctx, h));
    }
    // The first layer reads the token embedding and each further one the hidden output of the
    // layer below.
    ggml_tensor * u = g.x;
    for (int l = 0; l < n_layers; ++l) {
        const LstmLayerWeights & w = p.layers[static_cast<size_t>(l)];
        ggml_context * ctx = g.ctx;
        // One product yields all four gates of the cell as a single vector of 4 * h values, which
        // the views below cut up.
        ggml_tensor * gates =
            ggml_add(ctx, ggml_mul_mat(ctx, w.wx_t, u), ggml_mul_mat(ctx, w.wh_t, g.h_in[l]));
        gates = ggml_add(ctx, gates, w.bias_t);
        const size_t es = ggml_element_size(gates);
        // The order input, forget, candidate, output is the row order of the weights and must
        // match them. View offsets are in bytes: with h = 640 and four-byte floats, the forget
        // gate starts at 2560.
        ggml_tensor * i = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, h, 0));
        ggml_tensor * f = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, h, static_cast<size_t>(h) * es));
        ggml_tensor * gg = ggml_tanh(ctx, ggml_view_1d(ctx, gates, h, static_cast<size_t>(2 * h) * es));
        ggml_tensor * o = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, h, static_cast<size_t>(3 * h) * es));
        // The new cell state keeps the part of the old one that f lets through and adds the part
        // of the candidate that i admits. The hidden output then follows from the new cell state,
        // not the old.
        ggml_tensor * c_out = ggml_add(ctx, ggml_mul(ctx, f, g.c_in[l]), ggml_mul(ctx, i, gg));
        ggml_tensor * h_out = ggml_mul(ctx, o, ggml_tanh(ctx, c_out));
        ggml_set_output(c_out);
        ggml_set_output(h_out);
        g.c_out.push_back(c_out);
        g.h_out.push_back(h_out);
        u = h_out;
    }
    // Each input and result keeps its memory between steps, so the graph is built once and
    // predictor_step merely refills the inputs.
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, g.backend);
    g.graph = g.buffer != nullptr ? ggml_new_graph(g.ctx) : nullptr;
    if (g.graph == nullptr) {
        g.reset();
        return;
    }
    for (int l = 0; l < n_layers; ++l) {
        ggml_build_forward_expand(g.graph, g.h_out[l]);
        ggml_build_forward_expand(g.graph, g.c_out[l]);
    }
    g.ready = true;
}

// Builds the joint network for one encoder frame and one predictor output. The encoder side
// arrives already projected by project_encoder, so that product is not repeated for every decoding
// step.
void build_joint_graph(JointGraph & g, const JointWeights & joint, ggml_backend_t backend) {
    g.reset();
    if (!joint.ready || joint.pred_w == nullptr || joint.pred_b == nullptr || joint.out_w == nullptr ||
        joint.out_b == nullptr || backend == nullptr) {
        return;
    }
    g.backend = backend;
    // The graph makes eight tensors whichever activation is chosen.
    g.ctx = graph_context(16);
    if (g.ctx == nullptr) {
        return;
    }
    ggml_context * ctx = g.ctx;
    g.pred_in = input(ctx, joint.pred_hidden);
    g.enc_in = input(ctx, joint.hidden);
    ggml_tensor * z =
        ggml_add(ctx, g.enc_in, ggml_add(ctx, ggml_mul_mat(ctx, joint.pred_w, g.pred_in), joint.pred_b));
    if (joint.activation == "relu") {
        z = ggml_relu(ctx, z);
    } else if (joint.activation == "sigmoid") {
        z = ggml_sigmoid(ctx, z);
    } else {
        // Any name other than the two above ends here, including an empty or unknown one.
        z = ggml_tanh(ctx, z);
    }
    // These are raw scores without a softmax; joint_step normalises them when dumping is on.
    g.logits = ggml_add(ctx, ggml_mul_mat(ctx, joint.out_w, z), joint.out_b);
    ggml_set_output(g.logits);
    g.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    g.graph = g.buffer != nullptr ? ggml_new_graph(ctx) : nullptr;
    if (g.graph == nullptr) {
        g.reset();
        return;
    }
    ggml_build_forward_expand(g.graph, g.logits);
    g.ready = true;
}

// Projects all frames in one product through a throwaway graph. enc holds n_frames rows of d_enc
// values, and out receives n_frames rows of joint.hidden values, each fit to be passed to
// joint_step. out is left as it was on failure.
bool project_encoder(const JointWeights & joint, ggml_backend_t backend, const float * enc, int n_frames,
                     int d_enc, std::vector<float> & out) {
    if (backend == nullptr || joint.enc_w == nullptr || joint.enc_b == nullptr || enc == nullptr ||
        n_frames <= 0) {
        return false;
    }
    ggml_context * ctx = graph_context(6);
    if (ctx == nullptr) {
        return false;
    }
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_enc, n_frames);
    ggml_set_input(x);
    // The single bias vector is broadcast over all frames.
    ggml_tensor * y = ggml_add(ctx, ggml_mul_mat(ctx, joint.enc_w, x), joint.enc_b);
    ggml_set_output(y);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    bool ok = false;
    if (buffer != nullptr) {
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_backend_tensor_set(x, enc, 0, ggml_nbytes(x));
        if (ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS) {
            out.resize(static_cast<size_t>(n_frames) * static_cast<size_t>(joint.hidden));
            ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
            ok = true;
        }
        guarded_backend_buffer_free(buffer);
    }
    ggml_free(ctx);
    return ok;
}

// Advances the predictor by one token and returns the top layer's hidden output. The pointer leads
// into to, so it holds until to is changed. The whole of from is uploaded before to is written, so
// both may be the same object, and a failed step leaves to unchanged. g must be ready.
const float * predictor_step(const PredictorWeights & p, PredictorGraph & g, int32_t token,
                             const LstmState & from, LstmState & to, std::vector<float> & scratch) {
    const size_t h = static_cast<size_t>(p.hidden);
    // The buffer grows but never shrinks, so it can be longer than h; the first h values are the
    // ones that count.
    scratch.resize(std::max(scratch.size(), h));
    // A token outside the vocabulary, such as the -1 set by reset_stream_decoder, stands for the
    // start of the text and is fed as a zero vector. Otherwise the row starts at token * h: token
    // 3 with h = 640 starts at 1920.
    if (token >= 0 && token < p.vocab) {
        std::copy_n(p.embed.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(token) * h), h,
                    scratch.begin());
    } else {
        std::fill_n(scratch.begin(), h, 0.0f);
    }
    ggml_backend_tensor_set(g.x, scratch.data(), 0, h * sizeof(float));
    for (int l = 0; l < g.n_layers; ++l) {
        ggml_backend_tensor_set(g.h_in[l], from.h[l].data(), 0, h * sizeof(float));
        ggml_backend_tensor_set(g.c_in[l], from.c[l].data(), 0, h * sizeof(float));
    }
    const ggml_status status = compute_graph(g.backend, g.graph, "parakeet predictor step");
    if (status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(status));
        return nullptr;
    }
    to.h.resize(static_cast<size_t>(g.n_layers));
    to.c.resize(static_cast<size_t>(g.n_layers));
    for (int l = 0; l < g.n_layers; ++l) {
        to.h[l].resize(h);
        to.c[l].resize(h);
        ggml_backend_tensor_get(g.h_out[l], to.h[l].data(), 0, h * sizeof(float));
        ggml_backend_tensor_get(g.c_out[l], to.c[l].data(), 0, h * sizeof(float));
    }
    return to.h.back().data();
}

// Scores one encoder frame against one predictor output. logits may be longer than n_out after
// earlier use, so callers must read no further than n_out.
bool joint_step(const JointWeights & joint, JointGraph & g, const float * enc_frame, const float * pred,
                std::vector<float> & logits) {
    const size_t n_out = static_cast<size_t>(joint.n_out);
    logits.resize(std::max(logits.size(), n_out));
    ggml_backend_tensor_set(g.pred_in, pred, 0, static_cast<size_t>(joint.pred_hidden) * sizeof(float));
    ggml_backend_tensor_set(g.enc_in, enc_frame, 0, static_cast<size_t>(joint.hidden) * sizeof(float));
    const ggml_status status = compute_graph(g.backend, g.graph, "parakeet joint step");
    if (status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", static_cast<int>(status));
        return false;
    }
    ggml_backend_tensor_get(g.logits, logits.data(), 0, n_out * sizeof(float));
    // Turns the scores into log probabilities for the dump. The same amount is taken from each, so
    // their order stays the same: two scores of 2 give m = 2, s = 2 and a shift of 2.693, and both
    // become -0.693. Taking m off first keeps exp from overflowing.
    if (dump_enabled()) {
        float m = logits[0];
        for (size_t i = 1; i < n_out; ++i) {
            m = std::max(m, logits[i]);
        }
        double s = 0.0;
        for (size_t i = 0; i < n_out; ++i) {
            s += std::exp(static_cast<double>(logits[i] - m));
        }
        const float shift = m + static_cast<float>(std::log(s));
        for (size_t i = 0; i < n_out; ++i) {
            logits[i] -= shift;
        }
    }
    return true;
}

// Ties go to the lowest index: {1, 3, 3} gives 1. The result is 0 when n is 0, so the caller must
// make sure there is a value to read.
int32_t argmax_first(const float * x, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (x[i] > x[best]) {
            best = i;
        }
    }
    return best;
}

// One minus the entropy of the softmax, scaled by its maximum ln_v. Four equal scores have entropy
// ln 4 and give about 0; one dominant score gives about 1. Raw scores and log probabilities give
// the same answer, since a common shift cancels out.
float entropy_confidence(const float * x, int32_t v, double ln_v) {
    // A vocabulary of one has ln_v = 0 and no doubt about the choice; the negated test catches NaN
    // as well.
    if (!(ln_v > 0.0)) {
        return 1.0f;
    }
    float m = x[0];
    for (int32_t i = 1; i < v; ++i) {
        m = std::max(m, x[i]);
    }
    std::vector<float> e(static_cast<size_t>(v));
    double s = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        // With the maximum taken off, no term exceeds 1 and the largest is exactly 1, so the sum
        // can neither overflow nor reach 0.
        e[i] = std::exp(x[i] - m);
        s += e[i];
    }
    const float r = static_cast<float>(1.0 / s);
    double entropy = 0.0;
    for (int32_t i = 0; i < v; ++i) {
        const float p = e[i] * r;
        // The small addend keeps the logarithm finite where p has underflowed to 0.
        entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    return static_cast<float>(1.0 - entropy / ln_v);
}

// A positive request is taken as it is, without a limit from the hardware.
int decoder_threads(int requested) {
    return requested > 0 ? requested : backend_thread_count(0, hardware_threads());
}

} // namespace murmex::parakeet
