// Binding the file's weights, placing them on the model's back end, and the weights derived from them:
// the STFT basis padded to whole SIMD rows, each convolution unrolled into a dense matrix over one
// frame's time steps, and the summed LSTM bias.

#include "arch/silero_vad/model.h"

#include "core/bind_table.h"
#include "core/log.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace murmex::silero_vad {

namespace {

// Copies a tensor to host memory through the backend interface, so it works wherever the weights
// were placed. It reads four bytes per element, so the tensor must be F32 and its data already
// loaded.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
    return values;
}

} // namespace

murmex_status bind_tensors(ggml_context * ctx, const Geometry & g, Weights & w) {
    // Every weight is F32: the derived matrices are built from them on the host.
    constexpr WeightKind F32 = WeightKind::vector;
    // Named sizes that the tables below check shapes against. The products are widened to 64 bits
    // because the geometry comes from the file. With n_fft 256, the basis has 2 * 129 = 258 rows.
    Dims dims = {
        {"n_fft", g.n_fft},
        {"2freq", 2 * int64_t{g.n_freq}},
        {"hidden", g.hidden},
        {"gates", 4 * int64_t{g.hidden}},
        {"last", g.channels[n_stages]},
    };
    if (!bind_table(ctx, dims, {{"frontend.stft_basis", F32, {"n_fft", "2freq"}, &w.stft_basis}},
                    family_name)) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // "in" and "out" are set again for each stage, so the output channels of one convolution must
    // be the input channels of the next.
    for (int s = 0; s < n_stages; ++s) {
        dims.set("in", g.channels[s]);
        dims.set("out", g.channels[s + 1]);
        if (!bind_table(ctx, dims,
                        {
                            {"enc.%d.conv.weight", F32, {"3", "in", "out"}, &w.conv_weight[s]},
                            {"enc.%d.conv.bias", F32, {"out"}, &w.conv_bias[s]},
                        },
                        family_name, s)) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // "last" ties the LSTM input width to the channel count of the final stage, and "gates" covers
    // the four gate blocks of hidden values each.
    const bool bound = bind_table(ctx, dims,
                                  {
                                      {"lstm.weight_ih", F32, {"last", "gates"}, &w.weight_ih},
                                      {"lstm.weight_hh", F32, {"hidden", "gates"}, &w.weight_hh},
                                      {"lstm.bias_ih", F32, {"gates"}, &w.bias_ih},
                                      {"lstm.bias_hh", F32, {"gates"}, &w.bias_hh},
                                      {"head.weight", F32, {"hidden"}, &w.head_weight},
                                      {"head.bias", F32, {"1"}, &w.head_bias},
                                  },
                                  family_name);
    return bound ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR;
}

// Selects the backend and gives the bound tensors memory there. It must run before the tensor data
// is loaded, since the context holds only descriptions until then. Null params count as an
// automatic choice with no device.
murmex_status allocate_on_device(Model & model, const murmex_model_load_params * params) {
    int request = params != nullptr ? static_cast<int>(params->backend) : MURMEX_BACKEND_AUTO;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    // An automatic choice falls back to the CPU only when no device is named; with a device given,
    // the request goes on unchanged.
    if (request == MURMEX_BACKEND_AUTO && device == nullptr) {
        request = MURMEX_BACKEND_CPU;
    }
    if (const murmex_status s = select_model_backend(request, device, family_name, model.selection);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    model.primary_backend = model.selection.primary;
    model.backend_name = ggml_backend_name(model.primary_backend);
    model.weights_buffer = ggml_backend_alloc_ctx_tensors(model.weights_ctx, model.primary_backend);
    if (model.weights_buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", family_name);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(model.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return MURMEX_STATUS_OK;
}

// Computes the load-time weights on the host and uploads them to the primary backend. The file's
// tensor data must already be loaded, because every source is read back here. On failure, whatever
// was created stays with the model for its destructor to free.
murmex_status build_derived_weights(Model & model) {
    const Geometry & g = model.geometry;
    const Weights & w = model.weights;
    const int64_t P = g.padded_freq;
    const int64_t H = g.hidden;

    // The geometry comes from the file: bound the unrolled matrices before anything is allocated.
    constexpr int64_t max_derived_values = int64_t{1} << 26;
    int64_t total = int64_t{g.n_fft} * 2 * P;
    for (int s = 0; s < n_stages; ++s) {
        const int64_t c = (s == 0 ? P : g.channels[s]) * g.steps[s];
        const int64_t r = int64_t{g.channels[s + 1]} * g.steps[s + 1];
        // Dividing first keeps c * r from overflowing. An oversized stage counts as the full
        // limit, and the positive basis term already in total then pushes the sum over it, so the
        // check below refuses the geometry.
        total += (c > 0 && r > max_derived_values / c) ? max_derived_values : c * r;
    }
    if (total > max_derived_values) {
        log(MURMEX_LOG_ERROR, "%s: derived weights of this geometry exceed %lld values", family_name,
            static_cast<long long>(max_derived_values));
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }

    // Ten tensors are created below: the basis, four matrices, four stage biases and the LSTM
    // bias. The context has room for eleven descriptions, and no_alloc leaves their data to the
    // backend buffer.
    ggml_init_params init{11 * ggml_tensor_overhead(), nullptr, true};
    model.derived_ctx = ggml_init(init);
    if (model.derived_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    Derived & d = model.derived;
    d.padded_basis = ggml_new_tensor_2d(model.derived_ctx, GGML_TYPE_F32, g.n_fft, 2 * P);
    int64_t cols[n_stages];
    int64_t rows[n_stages];
    for (int s = 0; s < n_stages; ++s) {
        // A column is one input channel at one time step and a row is one output channel at one
        // time step. With 136 padded bins and 4 steps, stage 0 has 544 columns.
        cols[s] = (s == 0 ? P : g.channels[s]) * g.steps[s];
        rows[s] = int64_t{g.channels[s + 1]} * g.steps[s + 1];
        d.stage_matrix[s] = ggml_new_tensor_2d(model.derived_ctx, GGML_TYPE_F32, cols[s], rows[s]);
        d.stage_bias[s] = ggml_new_tensor_1d(model.derived_ctx, GGML_TYPE_F32, rows[s]);
    }
    d.lstm_bias = ggml_new_tensor_1d(model.derived_ctx, GGML_TYPE_F32, 4 * H);
    model.derived_buffer = ggml_backend_alloc_ctx_tensors(model.derived_ctx, model.primary_backend);
    if (model.derived_buffer == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(model.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    {
        const std::vector<float> basis = read_back(w.stft_basis);
        std::vector<float> padded(static_cast<size_t>(g.n_fft * 2 * P), 0.0f);
        const size_t row = static_cast<size_t>(g.n_fft);
        // The basis holds two halves of n_freq rows each. The second half moves from row n_freq to
        // row P, so with 129 bins padded to 136 it starts at 136, and rows 129 to 135 and 265 to
        // 271 stay zero.
        for (int64_t r = 0; r < g.n_freq; ++r) {
            std::copy_n(basis.begin() + r * row, row, padded.begin() + r * row);
            std::copy_n(basis.begin() + (g.n_freq + r) * row, row, padded.begin() + (P + r) * row);
        }
        ggml_backend_tensor_set(d.padded_basis, padded.data(), 0, padded.size() * sizeof(float));
    }
    for (int s = 0; s < n_stages; ++s) {
        const std::vector<float> weight = read_back(w.conv_weight[s]); // {3, channels[s], channels[s+1]}
        const std::vector<float> bias = read_back(w.conv_bias[s]);
        // Stage 0 reads padded spectrum rows, so its column stride is P while the file's kernel
        // has only channels[0] inputs. The columns in between stay zero, and the padding bins add
        // nothing.
        const int64_t cin = s == 0 ? P : g.channels[s];
        const int64_t true_cin = g.channels[s];
        const int64_t cout = g.channels[s + 1];
        // Must start at zero: only the positions a kernel tap touches are written below.
        std::vector<float> dense(static_cast<size_t>(cols[s] * rows[s]), 0.0f);
        for (int64_t t_out = 0; t_out < g.steps[s + 1]; ++t_out) {
            for (int64_t tap = 0; tap < 3; ++tap) {
                // The input step under this tap, for a kernel of 3 with one step of padding on
                // each side. With stride 2, output step 1 reads input steps 1, 2 and 3, while
                // output step 0 would read -1, 0 and 1.
                const int64_t t = g.strides[s] * t_out + tap - 1;
                // Steps outside the frame are zero padding, so their weights are left out of the
                // matrix.
                if (t < 0 || t >= g.steps[s]) {
                    continue;
                }
                for (int64_t k = 0; k < cout; ++k) {
                    // Points at the row for output (t_out, k), moved to the columns of input step
                    // t. This fixes the layout on both sides: all channels of one step lie
                    // together, then the next step follows.
                    float * out_row = dense.data() + (t_out * cout + k) * cols[s] + t * cin;
                    const float * taps = weight.data() + k * true_cin * 3 + tap;
                    for (int64_t m = 0; m < true_cin; ++m) {
                        // The file stores the three taps of each input channel side by side, so
                        // the same tap of the next channel is 3 values further on.
                        out_row[m] = taps[m * 3];
                    }
                }
            }
        }
        ggml_backend_tensor_set(d.stage_matrix[s], dense.data(), 0, dense.size() * sizeof(float));
        std::vector<float> expanded(static_cast<size_t>(rows[s]));
        // A convolution uses the same bias at every step, so it is repeated once per output step
        // to match the flattened rows.
        for (int64_t t_out = 0; t_out < g.steps[s + 1]; ++t_out) {
            std::copy(bias.begin(), bias.end(), expanded.begin() + t_out * cout);
        }
        ggml_backend_tensor_set(d.stage_bias[s], expanded.data(), 0, expanded.size() * sizeof(float));
    }
    {
        // Both biases are added to the same gate sums in the LSTM equations, so one combined
        // vector gives the same result with a single addition.
        std::vector<float> sum = read_back(w.bias_ih);
        const std::vector<float> hh = read_back(w.bias_hh);
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] += hh[i];
        }
        ggml_backend_tensor_set(d.lstm_bias, sum.data(), 0, sum.size() * sizeof(float));
    }
    const std::vector<float> recurrent = read_back(w.weight_hh); // {H, 4H}: row j holds H values
    model.recurrent_t.assign(static_cast<size_t>(H * 4 * H), 0.0f);
    // Transposes the recurrent matrix on the host. With H = 128, the weight from hidden unit 2 to
    // gate row 5 moves from 5 * 128 + 2 = 642 to 2 * 512 + 5 = 1029.
    for (int64_t j = 0; j < 4 * H; ++j) {
        for (int64_t k = 0; k < H; ++k) {
            model.recurrent_t[static_cast<size_t>(k * 4 * H + j)] = recurrent[static_cast<size_t>(j * H + k)];
        }
    }
    // The head is kept in host vectors as well, so it can be applied without going through the
    // backend. Binding fixed head.bias at one element, which makes index 0 valid.
    model.head_weight = read_back(w.head_weight);
    model.head_bias = read_back(w.head_bias)[0];
    return MURMEX_STATUS_OK;
}

} // namespace murmex::silero_vad
