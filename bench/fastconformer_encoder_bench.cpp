// A FastConformer encoder of real geometry (d_model 1024, 24 blocks, 10 s of audio) with seeded random
// weights, stored as F16 and as Q8_0: real-time factor and the memory it needs at 2 and 8 threads.
// tools/reference/fastconformer_bench.py runs the same weights in PyTorch.
//
//   build/release/bench/fastconformer_encoder_bench [--types f16,q8_0] [--threads 2,8] [--runs 1]

#include "blocks/fastconformer_encoder.h"
#include "support/seeded_values.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int d_model = 1024;
constexpr int n_layers = 24;
constexpr int n_heads = 8;
constexpr int ff_dim = 4096;
constexpr int conv_kernel = 9;
constexpr int sub_channels = 256;
constexpr int n_mels = 80;
constexpr int mel_frames = 1000; // 10 s at a 10 ms hop
// Divides the measured seconds to give the real-time factor, so it has to change together with
// mel_frames.
constexpr double audio_seconds = 10.0;

// FNV-1a of the tensor name: the seed both this program and the PyTorch script use.
uint64_t seed_of(const std::string & name) {
    uint64_t h = 0xcbf29ce484222325ull;
    // The unsigned type keeps bytes above 127 from being sign-extended into the high bits of the
    // hash.
    for (unsigned char c : name) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// Owns the ggml context with the tensor headers and the buffer with their data. Tensors are first
// declared with add, then the buffer is allocated for all of them at once, and only then can fill
// write values.
struct Model {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    murmex::parakeet::EncoderWeights weights;
    // What fill needs to make a tensor's values later: at the time of add the tensor has a shape
    // but no memory.
    struct Pending {
        ggml_tensor * t;
        std::string name;
        float scale;
        float offset;
    };
    std::vector<Pending> pending;

    ~Model() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }

    // matrix: stored as `matrix_type` when its rows allow it, else F16; vectors stay F32.
    ggml_tensor * add(const std::string & name, std::vector<int64_t> ne, ggml_type type, float scale,
                      float offset = 0.0f) {
        // The number of dimensions follows from the length of ne, and ne[0] is the row length,
        // which for Q8_0 has to be a multiple of its block of 32 values.
        ggml_tensor * t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        pending.push_back({t, name, scale, offset});
        return t;
    }
    // Needs the buffer to be allocated. Values are made as floats, shifted by the offset and
    // converted to the tensor's own type before they are copied in.
    void fill() {
        for (const Pending & p : pending) {
            const int64_t n = ggml_nelements(p.t);
            // The seed depends on the name alone, so the order of the add calls does not matter,
            // but renaming a tensor changes its weights.
            std::vector<float> v =
                test_support::seeded_values(static_cast<size_t>(n), seed_of(p.name), p.scale);
            for (float & x : v) {
                x += p.offset;
            }
            std::vector<uint8_t> bytes(ggml_nbytes(p.t));
            if (p.t->type == GGML_TYPE_F32) {
                std::memcpy(bytes.data(), v.data(), bytes.size());
            } else {
                // Takes a row count and a row length: a 1024 by 4096 matrix has 4194304 values,
                // passed as 4096 rows of 1024. Higher dimensions are flattened into rows, and F16
                // goes through the same call.
                ggml_quantize_chunk(p.t->type, v.data(), bytes.data(), 0, n / p.t->ne[0], p.t->ne[0],
                                    nullptr);
            }
            ggml_backend_tensor_set(p.t, bytes.data(), 0, bytes.size());
        }
        pending.clear();
    }
};

void build_model(Model & m, ggml_backend_t backend, ggml_type mat) {
    // Room for 2048 tensor headers and no data. The model uses 12 for the subsampling and 37 for
    // each of 24 blocks, 900 in all, so many more blocks would need a larger figure.
    ggml_init_params params{ggml_tensor_overhead() * 2048, nullptr, true};
    m.ctx = ggml_init(params);
    const ggml_type f32 = GGML_TYPE_F32;
    const ggml_type f16 = GGML_TYPE_F16;
    // A sum of n random terms grows with the square root of n, so weights scaled by its inverse
    // keep activations from growing with the layer width: 1/32 for 1024 inputs, 1/64 for 4096.
    const float d_scale = 1.0f / std::sqrt(static_cast<float>(d_model));
    const float ff_scale = 1.0f / std::sqrt(static_cast<float>(ff_dim));
    auto & pre = m.weights.pre_encode;
    // The convolution kernels stay F16 whatever mat is, because their rows of 3 or 1 values cannot
    // hold a Q8_0 block.
    pre.conv0_w = m.add("pre.conv0_w", {3, 3, 1, sub_channels}, f16, 0.3f);
    pre.conv0_b = m.add("pre.conv0_b", {sub_channels}, f32, 0.05f);
    pre.conv2_w = m.add("pre.conv2_w", {3, 3, 1, sub_channels}, f16, 0.3f);
    pre.conv2_b = m.add("pre.conv2_b", {sub_channels}, f32, 0.05f);
    pre.conv3_w = m.add("pre.conv3_w", {1, 1, sub_channels, sub_channels}, f16, 0.06f);
    pre.conv3_b = m.add("pre.conv3_b", {sub_channels}, f32, 0.05f);
    pre.conv5_w = m.add("pre.conv5_w", {3, 3, 1, sub_channels}, f16, 0.3f);
    pre.conv5_b = m.add("pre.conv5_b", {sub_channels}, f32, 0.05f);
    pre.conv6_w = m.add("pre.conv6_w", {1, 1, sub_channels, sub_channels}, f16, 0.06f);
    pre.conv6_b = m.add("pre.conv6_b", {sub_channels}, f32, 0.05f);
    // The input is 256 channels times the 10 mel bins left of 80 after subsampling by 8, so 2560
    // values a row, which is a whole number of Q8_0 blocks.
    pre.out_w = m.add("pre.out_w", {sub_channels * (n_mels / 8), d_model}, mat, 0.02f);
    pre.out_b = m.add("pre.out_b", {d_model}, f32, 0.05f);
    for (int i = 0; i < n_layers; ++i) {
        // The block number in the name gives each block its own seeds, and so different weights.
        const std::string p = "blk." + std::to_string(i) + ".";
        murmex::ConformerLayerWeights l;
        // Scales are centred on 1 by the offset and biases on 0, so a normalised signal passes
        // through roughly unchanged.
        auto norm = [&](const char * n, ggml_tensor *& w, ggml_tensor *& b) {
            w = m.add(p + n + "_w", {d_model}, f32, 0.1f, 1.0f);
            b = m.add(p + n + "_b", {d_model}, f32, 0.05f);
        };
        norm("ff1_norm", l.ff1_norm_w, l.ff1_norm_b);
        l.ff1_linear1_w = m.add(p + "ff1_linear1_w", {d_model, ff_dim}, mat, d_scale);
        l.ff1_linear1_b = m.add(p + "ff1_linear1_b", {ff_dim}, f32, 0.05f);
        l.ff1_linear2_w = m.add(p + "ff1_linear2_w", {ff_dim, d_model}, mat, ff_scale);
        l.ff1_linear2_b = m.add(p + "ff1_linear2_b", {d_model}, f32, 0.05f);
        norm("attn_norm", l.attn_norm_w, l.attn_norm_b);
        l.q_w = m.add(p + "q_w", {d_model, d_model}, mat, d_scale);
        l.q_b = m.add(p + "q_b", {d_model}, f32, 0.05f);
        l.k_w = m.add(p + "k_w", {d_model, d_model}, mat, d_scale);
        l.k_b = m.add(p + "k_b", {d_model}, f32, 0.05f);
        l.v_w = m.add(p + "v_w", {d_model, d_model}, mat, d_scale);
        l.v_b = m.add(p + "v_b", {d_model}, f32, 0.05f);
        l.out_w = m.add(p + "out_w", {d_model, d_model}, mat, d_scale);
        l.out_b = m.add(p + "out_b", {d_model}, f32, 0.05f);
        l.pos_w = m.add(p + "pos_w", {d_model, d_model}, mat, d_scale);
        l.pos_bias_u = m.add(p + "pos_bias_u", {d_model / n_heads, n_heads}, f32, 0.05f);
        l.pos_bias_v = m.add(p + "pos_bias_v", {d_model / n_heads, n_heads}, f32, 0.05f);
        norm("conv_norm", l.conv_norm_w, l.conv_norm_b);
        // Twice d_model outputs, while pw2 below takes d_model inputs: the gated linear unit
        // between them uses one half to gate the other.
        l.pw1_w = m.add(p + "pw1_w", {1, d_model, 2 * d_model}, f16, d_scale);
        l.pw1_b = m.add(p + "pw1_b", {2 * d_model}, f32, 0.05f);
        l.dw_w = m.add(p + "dw_w", {conv_kernel, 1, d_model}, f16, 0.3f);
        l.dw_b = m.add(p + "dw_b", {d_model}, f32, 0.05f);
        l.pw2_w = m.add(p + "pw2_w", {1, d_model, d_model}, f16, d_scale);
        l.pw2_b = m.add(p + "pw2_b", {d_model}, f32, 0.05f);
        l.bn_scale = m.add(p + "bn_scale", {d_model}, f32, 0.1f, 1.0f);
        l.bn_shift = m.add(p + "bn_shift", {d_model}, f32, 0.05f);
        norm("ff2_norm", l.ff2_norm_w, l.ff2_norm_b);
        l.ff2_linear1_w = m.add(p + "ff2_linear1_w", {d_model, ff_dim}, mat, d_scale);
        l.ff2_linear1_b = m.add(p + "ff2_linear1_b", {ff_dim}, f32, 0.05f);
        l.ff2_linear2_w = m.add(p + "ff2_linear2_w", {ff_dim, d_model}, mat, ff_scale);
        l.ff2_linear2_b = m.add(p + "ff2_linear2_b", {d_model}, f32, 0.05f);
        norm("out_norm", l.out_norm_w, l.out_norm_b);
        // Copies tensor pointers only; the tensors themselves belong to the context.
        m.weights.layers.push_back(l);
    }
    // Gives memory to the tensors declared so far, so it has to come after the last add and before
    // fill.
    m.buffer = ggml_backend_alloc_ctx_tensors(m.ctx, backend);
    m.fill();
}

// Mean time of one run, the size of the compute buffer, and the mean absolute output, a quick
// figure for comparing results between weight types. All stay zero when the graph cannot be built.
struct Result {
    double seconds = 0;
    size_t compute_bytes = 0;
    double mean_abs = 0;
};

// Builds a graph in a context of its own around the shared weights, so one model can serve several
// thread counts. runs must be at least 1, as the total time is divided by it.
Result run(const Model & m, ggml_backend_t backend, int threads, int runs) {
    ggml_backend_cpu_set_n_threads(backend, threads);
    murmex::parakeet::HParams hp;
    // These have to match the constants that build_model shaped the weights with.
    hp.n_layers = n_layers;
    hp.d_model = d_model;
    hp.n_heads = n_heads;
    hp.conv_kernel = conv_kernel;
    hp.num_mels = n_mels;
    hp.xscaling = true;
    const size_t nodes = murmex::parakeet::encoder_graph_nodes;
    // Headers only, with twice the node count because inputs and other leaves need headers as well
    // as the computed nodes.
    ggml_init_params params{ggml_tensor_overhead() * nodes * 2 + ggml_graph_overhead_custom(nodes, false),
                            nullptr, true};
    ggml_context * ctx = ggml_init(params);
    murmex::parakeet::EncoderGraph g;
    murmex::parakeet::build_encoder_graph(g, ctx, m.weights, hp, mel_frames, murmex::conformer::flash_kv_auto,
                                          "CPU", nullptr, 1, 0);
    Result r;
    if (g.graph == nullptr) {
        std::fprintf(stderr, "graph build failed\n");
        ggml_free(ctx);
        return r;
    }
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(alloc, g.graph);
    // The weights already have their own buffer, so this counts only inputs and intermediate
    // results.
    r.compute_bytes = ggml_gallocr_get_buffer_size(alloc, 0);
    const std::vector<float> mel =
        test_support::seeded_values(static_cast<size_t>(mel_frames) * n_mels, seed_of("mel"), 1.0f);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const int64_t cols = g.pos_emb_in->ne[1];
    std::vector<float> pos(static_cast<size_t>(cols) * d_model);
    for (int64_t c = 0; c < cols; ++c) {
        // Relative distances run from the largest positive to the largest negative with zero in
        // the middle: 5 columns give 2, 1, 0, -1, -2.
        const double dist = static_cast<double>((cols - 1) / 2 - c);
        for (int i = 0; i < d_model; i += 2) {
            // The frequency falls from 1 at i = 0 to 0.01 at i = 512. Sines go to even places and
            // cosines to the odd ones after them, which relies on d_model being even.
            const double f = std::exp(-std::log(10000.0) * i / d_model);
            pos[static_cast<size_t>(c * d_model + i)] = static_cast<float>(std::sin(dist * f));
            pos[static_cast<size_t>(c * d_model + i + 1)] = static_cast<float>(std::cos(dist * f));
        }
    }
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
    ggml_backend_graph_compute(backend, g.graph); // warm-up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        ggml_backend_graph_compute(backend, g.graph);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    for (float x : out) {
        r.mean_abs += std::fabs(x);
    }
    r.mean_abs /= static_cast<double>(out.size());
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
    return r;
}

// "2,8" gives "2" and "8". An empty string or a trailing comma gives an empty part, because the
// loop still runs when start equals the size.
std::vector<std::string> split(const std::string & s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = s.find(',', start);
        parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return parts;
}

} // namespace

int main(int argc, char ** argv) {
    std::string types = "f16,q8_0";
    std::string threads = "2,8";
    int runs = 1;
    // Options are read as key and value pairs; an unknown key is skipped with its value, and a
    // last key without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--types") {
            types = argv[i + 1];
        } else if (key == "--threads") {
            threads = argv[i + 1];
        } else if (key == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    std::printf("FastConformer encoder: d_model %d, %d blocks, %d heads, %.0f s of audio (%d mel frames)\n",
                d_model, n_layers, n_heads, audio_seconds, mel_frames);
    std::printf("%-6s %7s %10s %8s %12s %12s %10s\n", "type", "threads", "seconds", "RTF", "weights MiB",
                "compute MiB", "mean|out|");
    ggml_backend_t backend = ggml_backend_cpu_init();
    for (const std::string & type : split(types)) {
        // A name other than q8_0 or f32 selects F16.
        const ggml_type t = type == "q8_0" ? GGML_TYPE_Q8_0 : type == "f32" ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // Declared inside the loop so that one type's weights are freed before the next type's are
        // allocated.
        Model model;
        build_model(model, backend, t);
        const double weight_mib = static_cast<double>(ggml_backend_buffer_get_size(model.buffer)) / (1 << 20);
        for (const std::string & th : split(threads)) {
            const Result r = run(model, backend, std::atoi(th.c_str()), runs);
            std::printf("%-6s %7s %10.3f %8.4f %12.1f %12.1f %10.5f\n", type.c_str(), th.c_str(), r.seconds,
                        r.seconds / audio_seconds, weight_mib,
                        static_cast<double>(r.compute_bytes) / (1 << 20), r.mean_abs);
            std::fflush(stdout);
        }
    }
    // The peak covers all types and thread counts of this process, so pass a single type and
    // thread count to get the figure for one configuration. Linux reports it in KiB.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident set of the whole run: %.1f MiB\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    // Comes after the loop, when the models whose buffers were allocated through this backend are
    // gone.
    ggml_backend_free(backend);
    return 0;
}
