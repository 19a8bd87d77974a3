/*
 * Runs the encoder, cross-attention and decoder graphs one at a time on the model's primary
 * backend, so that tests can compare their outputs with golden tensors. Encoding comes first: it
 * leaves its output and frame count in the runner, which the other passes read. The full decode
 * needs nothing more, while the cached decode and the single step also need the key-value cache
 * that fill_cross sets up. Each pass builds a graph, allocates it, writes the inputs, computes,
 * and copies the result to a host vector, in that order.
 */
#include "graph_runner.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wh = murmex::whisper;

namespace whisper_test {

// Always asks for the CPU backend. A failed load gives a null ModelPtr, and the reason goes to
// status when the caller passed one.
ModelPtr load(const std::string & path, murmex_status * status) {
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    const murmex_status s = murmex_model_load_file(path.c_str(), &params, &model);
    if (status != nullptr) {
        *status = s;
    }
    return ModelPtr(s == MURMEX_STATUS_OK ? model : nullptr);
}

// An unchecked downcast that also dereferences the pointer, so the model must have loaded and must
// be a Whisper model.
const wh::WhisperModel & whisper(const ModelPtr & model) {
    return *static_cast<const wh::WhisperModel *>(model.get());
}

Golden::Golden(const std::string & path) {
    // With no_alloc false, gguf reads the tensor data into a new ggml context stored in data_.
    // That is why floats and ints can read t->data directly, without a backend.
    gguf_init_params params{false, &data_};
    gguf_ = gguf_init_from_file(path.c_str(), params);
}

Golden::~Golden() {
    if (gguf_ != nullptr) {
        gguf_free(gguf_);
    }
    // The context with the tensors is separate from the gguf header, and gguf_free does not
    // release it.
    if (data_ != nullptr) {
        ggml_free(data_);
    }
}

const ggml_tensor * Golden::tensor(const char * name) const {
    return data_ != nullptr ? ggml_get_tensor(data_, name) : nullptr;
}

// A missing name or another element type records a test failure and returns an empty vector.
// ADD_FAILURE does not stop the test, so callers carry on with no values.
std::vector<float> Golden::floats(const char * name) const {
    const ggml_tensor * t = tensor(name);
    if (t == nullptr || t->type != GGML_TYPE_F32) {
        ADD_FAILURE() << "golden tensor " << name;
        return {};
    }
    const auto * p = static_cast<const float *>(t->data);
    return {p, p + ggml_nelements(t)};
}

std::vector<int32_t> Golden::ints(const char * name) const {
    const ggml_tensor * t = tensor(name);
    if (t == nullptr || t->type != GGML_TYPE_I32) {
        ADD_FAILURE() << "golden tensor " << name;
        return {};
    }
    const auto * p = static_cast<const int32_t *>(t->data);
    return {p, p + ggml_nelements(t)};
}

// Root of the squared error over the squared reference, with b as the reference. For a = {3, 4.5}
// and b = {3, 4} this is sqrt(0.25 / 25) = 0.1. Differing sizes or an empty reference give
// infinity, which fails any finite limit.
double relative_rms(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size() || b.empty()) {
        return std::numeric_limits<double>::infinity();
    }
    double diff = 0.0, ref = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
        ref += static_cast<double>(b[i]) * b[i];
    }
    return std::sqrt(diff / ref);
}

int argmax(const float * v, size_t n) {
    size_t best = 0;
    for (size_t i = 1; i < n; ++i) {
        // The strict comparison keeps the first of equal values: {1, 3, 3} gives 1.
        best = v[i] > v[best] ? i : best;
    }
    return static_cast<int>(best);
}

std::vector<float> log_softmax(const float * v, size_t n) {
    // The largest value is subtracted before exp, so no term exceeds 1 and large logits cannot
    // overflow. For {0, 0} the sum is 2 and both results are about -0.693. At least one value is
    // needed, since v[0] is read even when n is 0.
    double top = v[argmax(v, n)];
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += std::exp(v[i] - top);
    }
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(v[i] - top - std::log(sum));
    }
    return out;
}

namespace {

// Both first and count are in elements and are scaled to bytes by the element size. Anything that
// is not F32 is taken as F16 and widened, so other types must not be passed.
std::vector<float> read(const ggml_tensor * t, size_t first, size_t count) {
    std::vector<float> out(count);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), first * sizeof(float), count * sizeof(float));
    } else {
        std::vector<ggml_fp16_t> half(count);
        ggml_backend_tensor_get(t, half.data(), first * sizeof(ggml_fp16_t), count * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < count; ++i) {
            out[i] = ggml_fp16_to_fp32(half[i]);
        }
    }
    return out;
}

std::vector<float> all(const ggml_tensor * t) {
    return read(t, 0, static_cast<size_t>(ggml_nelements(t)));
}

void set_ints(ggml_tensor * t, const std::vector<int32_t> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// Query i (position n_past + i) sees keys 0..n_past+i; `rows` keys in all.
void fill_causal(ggml_tensor * mask, int n_past, int n, int rows) {
    // A graph without this mask input hands in null, and there is nothing to fill.
    if (mask == nullptr) {
        return;
    }
    std::vector<float> m(static_cast<size_t>(rows) * n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < rows; ++j) {
            // With n_past = 2, n = 2 and rows = 5, the first query sees keys 0 to 2 and the second
            // keys 0 to 3. Key 4 stays hidden from both, as does any cell past the last query.
            m[static_cast<size_t>(i) * rows + j] = j <= n_past + i ? 0.0f : -INFINITY;
        }
    }
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

// Hides the padded encoder positions: with t_enc = 5 and 8 keys, each query sees keys 0 to 4. The
// key count and the number of queries come from the mask's own shape, and the values are converted
// when the mask is not F32.
void fill_cross_mask(ggml_tensor * mask, int t_enc) {
    if (mask == nullptr) {
        return;
    }
    const int64_t rows = mask->ne[0];
    const int64_t n = ggml_nelements(mask) / rows;
    std::vector<float> m(static_cast<size_t>(ggml_nelements(mask)));
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < rows; ++j) {
            m[static_cast<size_t>(i * rows + j)] = j < t_enc ? 0.0f : -INFINITY;
        }
    }
    if (mask->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
    } else {
        std::vector<ggml_fp16_t> h(m.size());
        for (size_t i = 0; i < m.size(); ++i) {
            h[i] = ggml_fp32_to_fp16(m[i]);
        }
        ggml_backend_tensor_set(mask, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    }
}

// Created with no_alloc true, so it holds only tensor and graph descriptions; the data lives in a
// graph allocator's buffer. Graphs built in it become invalid when it leaves scope, so results
// must be copied out before that.
struct Context {
    explicit Context(size_t bytes) : ctx(ggml_init({bytes, nullptr, true})) {}
    ~Context() { ggml_free(ctx); }
    ggml_context * ctx;
};

} // namespace

Runner::Runner(const wh::WhisperModel & m, int n_threads, bool flash, bool encoder_flash)
    : model(m), n_threads_(n_threads), flash_(flash), encoder_flash_(encoder_flash) {
    // One allocator serves every graph except the step graph. Each new allocation may reuse the
    // same memory, so no tensor of an earlier graph may be read after the next one is allocated.
    alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.primary_backend));
}

Runner::~Runner() {
    ggml_gallocr_free(alloc_);
    // The step members are created by the first call to step and may still be null here.
    if (step_alloc_ != nullptr) {
        ggml_gallocr_free(step_alloc_);
    }
    if (step_ctx_ != nullptr) {
        ggml_free(step_ctx_);
    }
}

// Only allocates the graph's tensors; the computing is done by run. Callers must write the inputs
// between the two, since the tensors have no memory before this call.
bool Runner::compute(ggml_cgraph * graph) {
    if (graph == nullptr || !ggml_gallocr_alloc_graph(alloc_, graph)) {
        return false;
    }
    return true;
}

namespace {

bool run(ggml_backend_t backend, ggml_cgraph * graph, int threads) {
    // The thread count is a setting of the CPU backend alone, so other backends skip it.
    if (ggml_backend_is_cpu(backend)) {
        ggml_backend_cpu_set_n_threads(backend, threads);
    }
    return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
}

} // namespace

std::vector<float> Runner::encode(const std::vector<float> & mel, int n_frames) {
    Context c(16 * 1024 * 1024);
    wh::EncoderGraph g =
        wh::build_encoder_graph(c.ctx, model.weights, model.hparams, n_frames, encoder_flash_);
    if (g.graph == nullptr || !compute(g.graph)) {
        ADD_FAILURE() << "encoder graph";
        return {};
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    EXPECT_TRUE(run(model.primary_backend, g.graph, n_threads_));
    std::vector<float> out = all(g.out);
    t_enc = static_cast<int>(g.out->ne[1]);
    // The output is copied into a tensor of its own, because the graph's memory is reused by the
    // next allocation. Together with t_enc, taken from the output's second dimension, it is what
    // the cross-attention and decoder passes read.
    EXPECT_TRUE(wh::enc_out_init(enc, model.primary_backend, static_cast<int>(g.out->ne[0]), t_enc));
    ggml_backend_tensor_set(enc.tensor, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// Needs encode first, for t_enc and enc.tensor. It initialises the cache with self_len cells for
// self-attention and then computes the cross keys and values into it.
bool Runner::fill_cross(int self_len, ggml_type kv_type, bool cpu_layout) {
    const wh::HParams & hp = model.hparams;
    if (!wh::kv_cache_init(kv, model.primary_backend, self_len, t_enc, hp.dec_d_model, hp.dec_n_layers,
                           kv_type)) {
        return false;
    }
    // Set after the cache is initialised and before the graph is built from it, so that the build
    // sees the chosen layout. The cross function later reads the same flag to undo it.
    kv.cross_cpu_layout = cpu_layout;
    Context c(8 * 1024 * 1024);
    wh::CrossKvGraph g = wh::build_cross_kv_graph(c.ctx, model.weights, hp, kv, enc.tensor, t_enc);
    if (g.graph == nullptr || !compute(g.graph)) {
        return false;
    }
    kv.cross_valid = run(model.primary_backend, g.graph, n_threads_);
    return kv.cross_valid;
}

// Returns one layer's keys or values as t_enc rows of d values, whatever the stored layout, so
// tests can compare both layouts with one reference. A layer takes d * c elements, c being the
// padded length; the padding is left out of the result.
std::vector<float> Runner::cross(bool values, int layer) const {
    const int64_t d = model.hparams.dec_d_model;
    const int64_t c = kv.n_cross_padded;
    if (!kv.cross_cpu_layout) {
        return read(values ? kv.cross_v : kv.cross_k, static_cast<size_t>(layer * d * c),
                    static_cast<size_t>(d * t_enc));
    }
    // Back to [d, t_enc] rows: values are stored by time, keys head by head ([hd, c] per head).
    const std::vector<float> block = read(values ? kv.cross_v : kv.cross_k,
                                          static_cast<size_t>(layer * d * c), static_cast<size_t>(d * c));
    const int64_t hd = d / model.hparams.dec_n_heads;
    std::vector<float> rows(static_cast<size_t>(d * t_enc));
    for (int64_t t = 0; t < t_enc; ++t) {
        for (int64_t i = 0; i < d; ++i) {
            // Take d = 4 with two heads, so hd = 2, and c = 8. For t = 3 and i = 2, a value lies
            // at 2 * 8 + 3 = 19. The key belongs to head 1, whose block starts at 16, and lies at
            // 16 + 3 * 2 + 0 = 22.
            const int64_t at = values ? i * c + t : (i / hd) * hd * c + t * hd + i % hd;
            rows[static_cast<size_t>(t * d + i)] = block[static_cast<size_t>(at)];
        }
    }
    return rows;
}

// Decodes the whole token list in one pass without the cache, so only encode has to come before
// it. The encoder output goes through a host copy into the graph's own input tensor.
std::vector<float> Runner::decode_full(const std::vector<int32_t> & tokens) {
    Context c(16 * 1024 * 1024);
    const int n = static_cast<int>(tokens.size());
    wh::DecoderGraph g = wh::build_decoder_graph(c.ctx, model.weights, model.hparams, n, t_enc, flash_);
    if (g.graph == nullptr || !compute(g.graph)) {
        ADD_FAILURE() << "decoder graph";
        return {};
    }
    set_ints(g.token_ids, tokens);
    std::vector<float> e = all(enc.tensor);
    ggml_backend_tensor_set(g.encoder_out, e.data(), 0, e.size() * sizeof(float));
    fill_causal(g.causal_mask, 0, n, n);
    EXPECT_TRUE(run(model.primary_backend, g.graph, n_threads_));
    return all(g.out);
}

// Decodes tokens from position n_past on. The mask lets them see every earlier cell, so earlier
// calls must already have filled cells 0 to n_past - 1, and fill_cross must have run.
std::vector<float> Runner::decode_cached(const std::vector<int32_t> & tokens, int n_past, bool raw,
                                         int kv_pad) {
    Context c(16 * 1024 * 1024);
    const int n = static_cast<int>(tokens.size());
    const int flags = (raw ? wh::decoder_raw_logits : 0) | (flash_ ? wh::decoder_flash : 0);
    wh::DecoderGraph g =
        wh::build_decoder_kv_graph(c.ctx, model.weights, model.hparams, kv, n, n_past, t_enc, kv_pad, flags);
    if (g.graph == nullptr || !compute(g.graph)) {
        ADD_FAILURE() << "decoder_kv graph";
        return {};
    }
    set_ints(g.token_ids, tokens);
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Positions go on from the cached part: three tokens with n_past = 4 get 4, 5 and 6.
        positions[static_cast<size_t>(i)] = n_past + i;
    }
    // The position input is looked up by name in the graph, so this string must match the name the
    // graph builder gives it.
    set_ints(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions);
    fill_causal(g.causal_mask, n_past, n,
                g.causal_mask != nullptr ? static_cast<int>(g.causal_mask->ne[0]) : 0);
    fill_cross_mask(g.cross_mask, t_enc);
    EXPECT_TRUE(run(model.primary_backend, g.graph, n_threads_));
    return all(g.out);
}

// Builds the step graph on the first call and reuses it afterwards, so a max_n_kv passed later has
// no effect. The cache, t_enc and the flash setting must stay as they were at that first call.
std::vector<float> Runner::step(int32_t token, int position, int max_n_kv) {
    if (step_ctx_ == nullptr) {
        step_ctx_ = ggml_init({8 * 1024 * 1024, nullptr, true});
        step_ = wh::build_step_graph(step_ctx_, model.weights, model.hparams, kv, max_n_kv, t_enc, flash_);
        // A separate allocator keeps this long-lived graph's tensors in place while the other
        // passes allocate theirs.
        step_alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.primary_backend));
        if (step_.graph == nullptr || !ggml_gallocr_alloc_graph(step_alloc_, step_.graph)) {
            ADD_FAILURE() << "step graph";
            return {};
        }
    }
    set_ints(step_.token_id, {token});
    set_ints(step_.pos_id, {position});
    // The token's position also serves as the cache row to write, so steps must follow on from the
    // cells already filled. The index is sent as 64 bits.
    const int64_t row = position;
    ggml_backend_tensor_set(step_.kv_idx, &row, 0, sizeof row);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(step_.max_n_kv));
    for (int j = 0; j < step_.max_n_kv; ++j) {
        // There is a single query, so the mask is one row: at position 2 with five cells, cells 0
        // to 2 are open and 3 and 4 are hidden. The cell count comes from the built graph, not
        // from the argument.
        mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(j <= position ? 0.0f : -INFINITY);
    }
    ggml_backend_tensor_set(step_.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    // All inputs are written again on every call, including this unchanged mask, because ggml's
    // allocator may give an input's memory to later tensors during a computation.
    fill_cross_mask(step_.cross_mask, t_enc);
    EXPECT_TRUE(run(model.primary_backend, step_.graph, n_threads_));
    return all(step_.logits);
}

} // namespace whisper_test
