/*
 * Builds two sets of conformer weights from a golden file and computes sinusoidal position tables.
 * The constructor reads the hyperparameters first, because the layer count drives the loop that
 * fills each layer through a table of member pointers. Every tensor passes through one lookup that
 * may convert matrices to the requested type. The position helpers are independent of the model
 * and work on plain floats.
 */
#include "fastconformer_weights.h"

#include <cmath>
#include <string>

namespace blocks_test {

namespace {

using Layer = murmex::ConformerLayerWeights;

struct Field {
    const char * name;
    ggml_tensor * Layer::*member;
    // True lets the constructor convert this tensor to matrix_type; false keeps it exactly as the
    // golden file holds it.
    bool matrix;
};

// A layer member is loaded only if it has a row here, and the name must equal the golden key after
// the "blk.N." prefix.
const Field layer_fields[] = {
    {"ff1_norm_w", &Layer::ff1_norm_w, false},
    {"ff1_norm_b", &Layer::ff1_norm_b, false},
    {"ff1_linear1_w", &Layer::ff1_linear1_w, true},
    {"ff1_linear1_b", &Layer::ff1_linear1_b, false},
    {"ff1_linear2_w", &Layer::ff1_linear2_w, true},
    {"ff1_linear2_b", &Layer::ff1_linear2_b, false},
    {"attn_norm_w", &Layer::attn_norm_w, false},
    {"attn_norm_b", &Layer::attn_norm_b, false},
    {"q_w", &Layer::q_w, true},
    {"q_b", &Layer::q_b, false},
    {"k_w", &Layer::k_w, true},
    {"k_b", &Layer::k_b, false},
    {"v_w", &Layer::v_w, true},
    {"v_b", &Layer::v_b, false},
    {"out_w", &Layer::out_w, true},
    {"out_b", &Layer::out_b, false},
    {"pos_w", &Layer::pos_w, true},
    {"pos_bias_u", &Layer::pos_bias_u, false},
    {"pos_bias_v", &Layer::pos_bias_v, false},
    {"conv_norm_w", &Layer::conv_norm_w, false},
    {"conv_norm_b", &Layer::conv_norm_b, false},
    {"pw1_w", &Layer::pw1_w, true},
    {"pw1_b", &Layer::pw1_b, false},
    {"dw_w", &Layer::dw_w, false},
    {"dw_b", &Layer::dw_b, false},
    {"pw2_w", &Layer::pw2_w, true},
    {"pw2_b", &Layer::pw2_b, false},
    {"bn_scale", &Layer::bn_scale, false},
    {"bn_shift", &Layer::bn_shift, false},
    {"conv_ln_w", &Layer::conv_ln_w, false},
    {"conv_ln_b", &Layer::conv_ln_b, false},
    {"ff2_norm_w", &Layer::ff2_norm_w, false},
    {"ff2_norm_b", &Layer::ff2_norm_b, false},
    {"ff2_linear1_w", &Layer::ff2_linear1_w, true},
    {"ff2_linear1_b", &Layer::ff2_linear1_b, false},
    {"ff2_linear2_w", &Layer::ff2_linear2_w, true},
    {"ff2_linear2_b", &Layer::ff2_linear2_b, false},
    {"out_norm_w", &Layer::out_norm_w, false},
    {"out_norm_b", &Layer::out_norm_b, false},
};

} // namespace

FastConformerModel::FastConformerModel(const GoldenFile & golden, ggml_type matrix_type) {
    ggml_init_params params{64 * 1024 * 1024, nullptr, false};
    data = ggml_init(params);
    auto get = [&](const std::string & name, bool matrix) {
        ggml_tensor * t = golden.tensor(name);
        // A null lookup result is passed on as null. Quantized types pack whole blocks along
        // ne[0], so with a block size of 32 a row of 80 (remainder 16) keeps its stored type.
        if (t == nullptr || !matrix || matrix_type == GGML_TYPE_F32 ||
            t->ne[0] % ggml_blck_size(matrix_type) != 0) {
            return t;
        }
        return converted(data, t, matrix_type);
    };
    hp.n_layers = golden.i32("n_layers");
    hp.d_model = golden.i32("d_model");
    hp.n_heads = golden.i32("n_heads");
    hp.conv_kernel = golden.i32("conv_kernel");
    hp.num_mels = golden.i32("n_mels");
    auto & pre = weights.pre_encode;
    pre.conv0_w = get("pre.conv0_w", false);
    pre.conv0_b = get("pre.conv0_b", false);
    pre.conv2_w = get("pre.conv2_w", false);
    pre.conv2_b = get("pre.conv2_b", false);
    pre.conv3_w = get("pre.conv3_w", false);
    pre.conv3_b = get("pre.conv3_b", false);
    pre.conv5_w = get("pre.conv5_w", false);
    pre.conv5_b = get("pre.conv5_b", false);
    pre.conv6_w = get("pre.conv6_w", false);
    pre.conv6_b = get("pre.conv6_b", false);
    pre.out_w = get("pre.out_w", true);
    pre.out_b = get("pre.out_b", false);
    for (int i = 0; i < hp.n_layers; ++i) {
        Layer layer;
        for (const Field & f : layer_fields) {
            // For layer 0 and the row "q_w" this looks up "blk.0.q_w" and stores the pointer in
            // layer.q_w.
            layer.*(f.member) = get("blk." + std::to_string(i) + "." + f.name, f.matrix);
        }
        weights.layers.push_back(layer);
    }
    // Copied after the loop so the layers are included; both sets then point to the same tensors,
    // except for the out_w replaced next.
    causal_weights = weights;
    causal_weights.pre_encode.out_w = get("pre.causal_out_w", true);
}

// Frees the context handed to converted; tensors taken unconverted from golden do not live in it.
FastConformerModel::~FastConformerModel() {
    ggml_free(data);
}

// Needs an even d_model, since each step writes a sine and cosine pair. With d_model 4 the
// frequencies are 1 and 0.01.
void fill_pos_column(float * col, int d_model, double dist) {
    for (int i = 0; i < d_model; i += 2) {
        const double freq = std::exp(-std::log(10000.0) * i / d_model);
        col[i] = static_cast<float>(std::sin(dist * freq));
        col[i + 1] = static_cast<float>(std::cos(dist * freq));
    }
}

// Columns lie one after another, d_model floats each, and z is the column at distance zero: z = 2
// with 5 columns gives distances 2, 1, 0, -1, -2.
std::vector<float> pos_table(int d_model, int64_t columns, int64_t z) {
    std::vector<float> table(static_cast<size_t>(d_model * columns));
    for (int64_t c = 0; c < columns; ++c) {
        fill_pos_column(table.data() + c * d_model, d_model, static_cast<double>(z - c));
    }
    return table;
}

} // namespace blocks_test
