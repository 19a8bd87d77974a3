// Binding the file's weights, widening Q8_0 weights to F16, uploading them, and the first convolution's
// weight rearranged into im2col rows.

#include "arch/ecapa_tdnn/model.h"

#include "core/bind_table.h"
#include "core/log.h"
#include "core/threads.h"

#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmex::ecapa_tdnn {

namespace {

// Short names for the binding tables below; `f32` marks the biases, the norms and the mel
// filterbank.
constexpr WeightKind any = WeightKind::matrix;
constexpr WeightKind conv = WeightKind::conv;
constexpr WeightKind f32 = WeightKind::vector;

// `conv` names the weight and bias, `norm` the folded batch norm ("blk.0.conv" and "blk.0" for block 0).
bool bind_unit(ggml_context * ctx, const Dims & dims, const std::string & conv_prefix, const std::string & norm,
               WeightKind kind, std::initializer_list<const char *> shape, const char * channels, Unit & unit) {
    // The table rows hold c_str() pointers into these strings, so they need to be named locals
    // that live through the bind_table call.
    const std::string weight = conv_prefix + ".weight";
    const std::string bias = conv_prefix + ".bias";
    const std::string scale = norm + ".bn.scale";
    const std::string shift = norm + ".bn.shift";
    return bind_table(ctx, dims,
                      {
                          {weight.c_str(), kind, shape, &unit.weight},
                          {bias.c_str(), f32, {channels}, &unit.bias},
                          {scale.c_str(), f32, {channels}, &unit.scale},
                          {shift.c_str(), f32, {channels}, &unit.shift},
                      },
                      family_name);
}

// The caller sets "kN" in `dims` to this block's kernel size first, since the branch shapes are
// looked up by that name. Binding stops at the first failure, and pointers bound before it stay
// set in `b`.
bool bind_block(ggml_context * ctx, Dims & dims, int n, Res2Block & b) {
    const std::string blk = "blk." + std::to_string(n);
    if (!bind_unit(ctx, dims, blk + ".tdnn1", blk + ".tdnn1", any, {"C", "C"}, "C", b.tdnn1)) {
        return false;
    }
    for (int j = 0; j < n_branches; ++j) {
        // The branches keep the convolution and its norm under different prefixes:
        // blk.1.res2.0.conv.weight goes with blk.1.res2.0.bn.scale. For tdnn1 and tdnn2 both
        // prefixes are the same.
        const std::string branch = blk + ".res2." + std::to_string(j);
        if (!bind_unit(ctx, dims, branch + ".conv", branch, conv, {"W", "W", "kN"}, "W", b.branch[j])) {
            return false;
        }
    }
    if (!bind_unit(ctx, dims, blk + ".tdnn2", blk + ".tdnn2", any, {"C", "C"}, "C", b.tdnn2)) {
        return false;
    }
    const std::string c1w = blk + ".se.c1.weight", c1b = blk + ".se.c1.bias";
    const std::string c2w = blk + ".se.c2.weight", c2b = blk + ".se.c2.bias";
    return bind_table(ctx, dims,
                      {
                          {c1w.c_str(), any, {"C", "S"}, &b.se_c1_weight},
                          {c1b.c_str(), f32, {"S"}, &b.se_c1_bias},
                          {c2w.c_str(), any, {"S", "C"}, &b.se_c2_weight},
                          {c2b.c_str(), f32, {"C"}, &b.se_c2_bias},
                      },
                      family_name);
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE * f) const { std::fclose(f); }
};

// Decodes Q8_0 blocks and narrows them to F16, split over threads for large tensors.
void q8_0_to_f16(const uint8_t * q8, int64_t n_values, ggml_fp16_t * out) {
    // A Q8_0 block packs 32 values into 34 bytes, a half-precision scale and 32 signed bytes.
    // `n_values` has to be a whole number of blocks, as the division drops a remainder.
    const int64_t block_values = ggml_blck_size(GGML_TYPE_Q8_0);
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    const int64_t n_blocks = n_values / block_values;
    const auto * traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
    // Below 128 blocks one worker does it all. From there on it is one worker per 64 blocks,
    // rounded up, within the resolved thread count: 130 blocks ask for (130 + 63) / 64 = 3.
    const int n_workers =
        n_blocks < 128 ? 1 : static_cast<int>(std::min<int64_t>((n_blocks + 63) / 64, resolve_thread_count(8)));
    // One slot per worker, so the workers can store errors without a lock.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n_workers));
    const auto work = [&](int k) {
        // An exception that left a thread's function would end the process, so it is kept for the
        // calling thread.
        try {
            // The ranges meet without gap or overlap: 130 blocks over 3 workers give 0 to 43, 43
            // to 86 and 86 to 130, the end excluded.
            const int64_t first = n_blocks * k / n_workers;
            const int64_t last = n_blocks * (k + 1) / n_workers;
            // F32 scratch for a single block, so the whole tensor is never held in F32.
            std::vector<float> values(static_cast<size_t>(block_values));
            for (int64_t b = first; b < last; ++b) {
                traits->to_float(q8 + static_cast<size_t>(b) * block_bytes, values.data(), block_values);
                ggml_fp32_to_fp16_row(values.data(), out + b * block_values, block_values);
            }
        } catch (...) {
            errors[static_cast<size_t>(k)] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (int k = 1; k < n_workers; ++k) {
        // If a thread cannot start, the error is recorded instead of thrown: unwinding past
        // `threads` while others are still joinable would call std::terminate.
        try {
            threads.emplace_back(work, k);
        } catch (...) {
            errors[static_cast<size_t>(k)] = std::make_exception_ptr(std::runtime_error("thread constructor failed"));
        }
    }
    // The calling thread takes range 0. Joining comes before any rethrow because the workers use
    // this frame's locals by reference.
    work(0);
    for (std::thread & t : threads) {
        t.join();
    }
    // The error of the lowest worker number wins; `out` may then be partly filled.
    for (const std::exception_ptr & e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
}

// Finds the tensor by name, checks its type and size against the file's entry before reading, then
// hands the bytes to the backend, converted if the tensor was widened. The tensor needs its
// backend buffer by now.
murmex_status upload_one(std::FILE * file, const gguf_context * gguf, ggml_tensor * t) {
    const int64_t index = gguf_find_tensor(gguf, t->name);
    if (index < 0) {
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", family_name, t->name);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const ggml_type file_type = gguf_get_tensor_type(gguf, index);
    // The one type difference allowed is the one widen_q8_0_to_f16 creates in the context.
    const bool widened = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
    if (file_type != t->type && !widened) {
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" is %s in the file but bound as %s", family_name, t->name,
            ggml_type_name(file_type), ggml_type_name(t->type));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t file_bytes = gguf_get_tensor_size(gguf, index);
    // For a widened tensor ggml_nbytes gives the F16 size, 64 bytes per 32 values against 34 in
    // the file, so that case is checked against the Q8_0 size instead.
    if (!widened && file_bytes != ggml_nbytes(t)) {
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" size mismatch", family_name, t->name);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (widened && file_bytes != ggml_row_size(GGML_TYPE_Q8_0, ggml_nelements(t))) {
        log(MURMEX_LOG_ERROR, "%s: Q8_0 tensor \"%s\" size mismatch", family_name, t->name);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<uint8_t> bytes(file_bytes);
    // Tensor offsets in GGUF count from the start of the data section, not of the file.
    const size_t offset = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, index);
    // fseeko takes an off_t, which can reach beyond 2 GB where a 32-bit long could not.
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, file_bytes, file) != file_bytes) {
        log(MURMEX_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", family_name, t->name, file_bytes);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (!widened) {
        ggml_backend_tensor_set(t, bytes.data(), 0, file_bytes);
        return MURMEX_STATUS_OK;
    }
    std::vector<ggml_fp16_t> halves(static_cast<size_t>(ggml_nelements(t)));
    q8_0_to_f16(bytes.data(), ggml_nelements(t), halves.data());
    ggml_backend_tensor_set(t, halves.data(), 0, halves.size() * sizeof(ggml_fp16_t));
    return MURMEX_STATUS_OK;
}

} // namespace

// Ties each tensor of the context to its field in `w` and checks it against shapes named in
// `dims`. No weight data is read here. A null context is an invalid argument, any failed binding a
// load error.
murmex_status bind_tensors(ggml_context * ctx, const Geometry & g, Weights & w) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t C = g.C();
    Dims dims = {
        {"freq", int64_t{g.n_fft} / 2 + 1},
        {"mels", g.n_mels},
        {"C", C},
        {"W", g.W()},
        {"3C", 3 * C},
        {"6C", 6 * C},
        {"S", g.se},
        {"A", g.attention},
        {"E", g.embedding},
        {"Hc", g.hidden},
        {"L", g.n_labels},
        {"k0", g.kernels[0]},
        {"kN", 1},
    };
    // The || stops at the filterbank if that fails, so block 0 is then not tried.
    if (!bind_table(ctx, dims, {{"frontend.mel_filterbank", f32, {"freq", "mels"}, &w.mel_filterbank}},
                    family_name) ||
        !bind_unit(ctx, dims, "blk.0.conv", "blk.0", conv, {"mels", "C", "k0"}, "C", w.block0)) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    for (int n = 1; n <= n_res2_blocks; ++n) {
        // Kernel sizes may differ from block to block, so "kN" is set anew before each block is
        // bound. Block n lands in blocks[n - 1], because block 0 has its own field.
        dims.set("kN", g.kernels[n]);
        if (!bind_block(ctx, dims, n, w.blocks[n - 1])) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // The three mfa matrices each take C channels to 3C and share one bias and norm; the three
    // asp.tdnn matrices likewise share theirs. fc reads 6C, twice the 3C width.
    const bool bound = bind_table(ctx, dims,
                                  {
                                      {"mfa.w1.weight", any, {"C", "3C"}, &w.mfa_w[0]},
                                      {"mfa.w2.weight", any, {"C", "3C"}, &w.mfa_w[1]},
                                      {"mfa.w3.weight", any, {"C", "3C"}, &w.mfa_w[2]},
                                      {"mfa.bias", f32, {"3C"}, &w.mfa_bias},
                                      {"mfa.bn.scale", f32, {"3C"}, &w.mfa_scale},
                                      {"mfa.bn.shift", f32, {"3C"}, &w.mfa_shift},
                                      {"asp.tdnn.x.weight", any, {"3C", "A"}, &w.asp_x},
                                      {"asp.tdnn.mean.weight", any, {"3C", "A"}, &w.asp_mean},
                                      {"asp.tdnn.std.weight", any, {"3C", "A"}, &w.asp_std},
                                      {"asp.tdnn.bias", f32, {"A"}, &w.asp_bias},
                                      {"asp.tdnn.bn.scale", f32, {"A"}, &w.asp_scale},
                                      {"asp.tdnn.bn.shift", f32, {"A"}, &w.asp_shift},
                                      {"asp.attn.weight", any, {"A", "3C"}, &w.attn_weight},
                                      {"asp.attn.bias", f32, {"3C"}, &w.attn_bias},
                                      {"fc.weight", any, {"6C", "E"}, &w.fc_weight},
                                      {"fc.bias", f32, {"E"}, &w.fc_bias},
                                      {"cls.l1.weight", any, {"E", "Hc"}, &w.cls_l1_weight},
                                      {"cls.l1.bias", f32, {"Hc"}, &w.cls_l1_bias},
                                      {"cls.out.weight", any, {"Hc", "L"}, &w.cls_out_weight},
                                      {"cls.out.bias", f32, {"L"}, &w.cls_out_bias},
                                  },
                                  family_name);
    return bound ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR;
}

// Changes only the tensor headers, no data. It has to run before the backend buffer is allocated,
// which would otherwise be sized for the smaller Q8_0 rows, and before upload_tensors, which
// converts the values to match. Returns the number of tensors changed.
int widen_q8_0_to_f16(ggml_context * ctx) {
    int n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) {
            continue;
        }
        t->type = GGML_TYPE_F16;
        // Strides are rebuilt from the innermost out, as Q8_0 counts nb[0] per block and F16 per
        // value. A 32 x 96 tensor gets nb[0] = 2, nb[1] = 64 and nb[2] = 6144.
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0]);
        for (int d = 2; d < GGML_MAX_DIMS; ++d) {
            t->nb[d] = t->nb[d - 1] * static_cast<size_t>(t->ne[d - 1]);
        }
        ++n;
    }
    return n;
}

// Reads the data through one file handle, in context order, and stops at the first failure;
// tensors uploaded before it keep their data.
murmex_status upload_tensors(const GgufFile & file, const gguf_context * gguf, ggml_context * ctx) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.path.c_str(), "rb"));
    if (!f) {
        log(MURMEX_LOG_ERROR, "%s: failed to reopen %s for tensor data", family_name, file.path.c_str());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (const murmex_status s = upload_one(f.get(), gguf, t); s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    return MURMEX_STATUS_OK;
}

// Needs block 0's weight bound and uploaded, since it reads the values back from the backend. The
// context and buffer go into the model as soon as they exist, so an early error return leaves them
// there and not freed here.
murmex_status build_derived_weights(Model & model) {
    const Geometry & g = model.geometry;
    const ggml_tensor * source = model.weights.block0.weight;
    const int64_t C = g.C();
    const int64_t taps = g.kernels[0];
    const int64_t mels = g.n_mels;
    const int64_t K = g.K();
    // The last field is no_alloc: this context holds tensor headers only, and the data goes into
    // the backend buffer allocated below.
    ggml_init_params init{4 * ggml_tensor_overhead(), nullptr, true};
    model.derived_ctx = ggml_init(init);
    if (model.derived_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor * derived = ggml_new_tensor_2d(model.derived_ctx, source->type, K, C);
    ggml_set_name(derived, "blk.0.conv.weight.im2col");
    model.derived_buffer = ggml_backend_alloc_ctx_tensors(model.derived_ctx, model.primary_backend);
    if (model.derived_buffer == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(model.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Bytes per element, which holds for F32 (4) and F16 (2) but not for a block type, where it
    // would be the size of a block.
    const size_t es = ggml_type_size(source->type);
    std::vector<uint8_t> from(ggml_nbytes(source));
    ggml_backend_tensor_get(source, from.data(), 0, from.size());
    std::vector<uint8_t> to(ggml_nbytes(derived), 0);
    // Source element (m, c, t) sits at ((t * C + c) * mels + m); row c of the result holds tap t at t * mels.
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < taps; ++t) {
            // With 32 channels, 24 mels and K = 120, tap 2 of channel 1 moves from element (2 * 32
            // + 1) * 24 = 1560 to 120 + 48 = 168. The mels of a tap are adjacent in both layouts,
            // so one copy moves them all.
            const uint8_t * src = from.data() + static_cast<size_t>((t * C + c) * mels) * es;
            uint8_t * dst = to.data() + static_cast<size_t>(c * K + t * mels) * es;
            std::copy_n(src, static_cast<size_t>(mels) * es, dst);
        }
    }
    ggml_backend_tensor_set(derived, to.data(), 0, to.size());
    // Set last, so the field points to the tensor only once its data is in place.
    model.weights.block0_im2col = derived;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::ecapa_tdnn
