// Offline Parakeet runs at the real 0.6B TDT geometry with random weights.
//
//   parakeet_bench write <model.gguf> <f16|q8_0>
//   parakeet_bench run <model.gguf> <audio.wav> <threads> [runs]
//
// `run` loads the model, transcribes the file once to warm up and `runs` times measured (default 1),
// printing one line per measured run with the real-time factor and the process's peak resident memory. Run each configuration in its own
// process so the peak belongs to it (bench/parakeet_bench.sh does).

#include "murmex.h"
#include "support/gguf_writer.h"
#include "wav_input.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Writes a synthetic speech model to a GGUF file and, in a separate invocation, times
// transcription with such a file. main picks write_model or run_model from the first argument, and
// the file on disk is all that passes between them. These constants feed both the metadata and the
// tensor shapes in write_model, which keeps the two in agreement. Sizes written there as literals,
// such as the two predictor layers and the five extra joint outputs, appear in several places and
// have to be changed together.
constexpr int d_model = 1024;
constexpr int n_layers = 24;
constexpr int n_heads = 8;
constexpr int d_ff = 4096;
constexpr int conv_kernel = 9;
constexpr int channels = 256;
constexpr int n_mels = 128;
constexpr int pred_hidden = 640;
constexpr int joint_hidden = 640;
constexpr int vocab = 1024;

// Collects the metadata and then the tensors in w, and writes the file in one call at the end.
// Returns the process exit code.
int write_model(const std::string & path, const std::string & kind) {
    // Any kind other than q8_0 selects F16. Only tensors created with mt follow this choice;
    // convolutions, biases and norms have fixed types.
    const ggml_type mt = kind == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    test_support::GgufWriter w;
    w.set_str("general.architecture", "parakeet");
    w.set_str("stt.variant", "tdt-0.6b-v2");
    // Gives exactly vocab pieces, with the unknown piece at index 0. Every third one starts with
    // U+2581, the SentencePiece word-start mark, so the list runs p1, p2, ▁p3, and random output
    // still splits into words.
    std::vector<std::string> pieces = {"<unk>"};
    for (int i = 1; i < vocab; ++i) {
        pieces.push_back((i % 3 == 0 ? "\u2581" : "") + std::string("p") + std::to_string(i));
    }
    w.set_str("tokenizer.ggml.model", "unigram");
    w.set_strings("tokenizer.ggml.tokens", pieces);
    const std::string p = "stt.parakeet.";
    w.set_str(p + "head_kind", "tdt");
    w.set_u32(p + "encoder.n_layers", n_layers);
    w.set_u32(p + "encoder.d_model", d_model);
    w.set_u32(p + "encoder.n_heads", n_heads);
    w.set_u32(p + "encoder.d_ff", d_ff);
    w.set_u32(p + "encoder.conv_kernel", conv_kernel);
    w.set_u32(p + "encoder.subsampling_factor", 8);
    w.set_u32(p + "encoder.subsampling_channels", channels);
    w.set_u32(p + "encoder.pos_emb_max_len", 5000);
    w.set_bool(p + "encoder.use_bias", false);
    w.set_u32(p + "predictor.hidden", pred_hidden);
    w.set_u32(p + "predictor.n_layers", 2);
    // One more than the 1,024 pieces, for the transducer's blank symbol. pred.embed.weight has the
    // same 1,025 rows.
    w.set_u32(p + "predictor.vocab", vocab + 1);
    w.set_u32(p + "joint.hidden", joint_hidden);
    // One extra joint output for each entry of the durations array below; a longer array needs
    // this count and the joint.out shapes raised too.
    w.set_u32(p + "joint.num_extra_outputs", 5);
    w.set_str(p + "joint.activation", "relu");
    const int32_t durations[] = {0, 1, 2, 3, 4};
    w.set_array(p + "tdt.durations", durations);
    w.set_str("stt.frontend.type", "mel");
    w.set_u32("stt.frontend.num_mels", n_mels);
    w.set_u32("stt.frontend.sample_rate", 16000);
    w.set_u32("stt.frontend.n_fft", 512);
    w.set_u32("stt.frontend.win_length", 400);
    w.set_u32("stt.frontend.hop_length", 160);
    w.set_str("stt.frontend.window", "hann");
    w.set_str("stt.frontend.normalize", "per_feature");
    w.set_f32("stt.frontend.dither", 0.0f);
    w.set_f32("stt.frontend.pre_emphasis", 0.97f);
    w.set_f32("stt.frontend.f_min", 0.0f);
    w.set_f32("stt.frontend.f_max", 8000.0f);

    // Each random tensor takes the next seed, so tensors differ from one another while the
    // sequence of seeds is the same on every write. Inserting a tensor shifts the seeds of those
    // after it.
    uint64_t seed = 1;
    auto rnd = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne) {
        // Scales by one over the root of the input size, so that values do not grow from layer to
        // layer: {1024, 4096} gives 1/32, and the depthwise {9, 1, 1024} gives 1/3. It reads ne,
        // so it has to come before the move.
        const float scale = 1.0f / std::sqrt(static_cast<float>(ne[0] * (ne.size() > 2 ? ne[1] : 1)));
        w.add_random_tensor(name, type, std::move(ne), ++seed, scale);
    };
    // Fills a tensor with the given value, which is 1 for norm weights and 0 for norm biases, so
    // the norms add no scaling or shift of their own.
    auto ones = [&](const std::string & name, int64_t n, float value) {
        std::vector<float> v(static_cast<size_t>(n), value);
        w.add_tensor(name, GGML_TYPE_F32, {n}, v);
    };
    // ggml lists the fastest-varying dimension first: these are 3x3 kernels with one input channel
    // per filter.
    for (const char * conv : {"0", "2", "5"}) {
        rnd(std::string("enc.pre_encode.conv.") + conv + ".weight", GGML_TYPE_F32, {3, 3, 1, channels});
        rnd(std::string("enc.pre_encode.conv.") + conv + ".bias", GGML_TYPE_F32, {channels});
    }
    // The 1x1 kernels mix all 256 channels, which the filters above do not do.
    for (const char * conv : {"3", "6"}) {
        rnd(std::string("enc.pre_encode.conv.") + conv + ".weight", GGML_TYPE_F32,
            {1, 1, channels, channels});
        rnd(std::string("enc.pre_encode.conv.") + conv + ".bias", GGML_TYPE_F32, {channels});
    }
    // Subsampling by 8 leaves 128 / 8 = 16 mel bins, and with 256 channels each frame flattens to
    // 4,096 inputs.
    rnd("enc.pre_encode.out.weight", mt, {channels * (n_mels / 8), d_model});
    rnd("enc.pre_encode.out.bias", GGML_TYPE_F32, {d_model});
    for (int i = 0; i < n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            ones(b + norm + ".weight", d_model, 1.0f);
            ones(b + norm + ".bias", d_model, 0.0f);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            rnd(b + ff + ".linear1.weight", mt, {d_model, d_ff});
            rnd(b + ff + ".linear2.weight", mt, {d_ff, d_model});
        }
        for (const char * lin : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
            rnd(b + "attn." + lin + ".weight", mt, {d_model, d_model});
        }
        // One bias vector per head, 1024 / 8 = 128 values long, so n_heads has to divide d_model.
        rnd(b + "attn.pos_bias_u", GGML_TYPE_F32, {d_model / n_heads, n_heads});
        rnd(b + "attn.pos_bias_v", GGML_TYPE_F32, {d_model / n_heads, n_heads});
        // Doubles the channels to 2,048 because the gated linear unit of a Conformer block halves
        // them again before the depthwise step.
        rnd(b + "conv.pointwise1.weight", GGML_TYPE_F16, {1, d_model, 2 * d_model});
        rnd(b + "conv.depthwise.weight", GGML_TYPE_F16, {conv_kernel, 1, d_model});
        rnd(b + "conv.pointwise2.weight", GGML_TYPE_F16, {1, d_model, d_model});
        // A running mean of 0 and variance of 1, with unit weight and zero bias, make batch
        // normalisation leave its input practically unchanged.
        ones(b + "conv.bn.weight", d_model, 1.0f);
        ones(b + "conv.bn.bias", d_model, 0.0f);
        ones(b + "conv.bn.running_mean", d_model, 0.0f);
        ones(b + "conv.bn.running_var", d_model, 1.0f);
    }
    rnd("pred.embed.weight", mt, {pred_hidden, vocab + 1});
    for (int l = 0; l < 2; ++l) {
        const std::string q = "pred.lstm." + std::to_string(l) + ".";
        // The four LSTM gates are packed into one matrix, so there are 4 * 640 = 2,560 rows per
        // layer.
        rnd(q + "Wx", mt, {pred_hidden, 4 * pred_hidden});
        rnd(q + "Wh", mt, {pred_hidden, 4 * pred_hidden});
        rnd(q + "bias", GGML_TYPE_F32, {4 * pred_hidden});
    }
    rnd("joint.enc.weight", mt, {d_model, joint_hidden});
    rnd("joint.enc.bias", GGML_TYPE_F32, {joint_hidden});
    rnd("joint.pred.weight", mt, {pred_hidden, joint_hidden});
    rnd("joint.pred.bias", GGML_TYPE_F32, {joint_hidden});
    // 1,024 pieces, the blank and five durations make 1,030 outputs, matching the metadata above.
    rnd("joint.out.weight", mt, {joint_hidden, vocab + 1 + 5});
    rnd("joint.out.bias", GGML_TYPE_F32, {vocab + 1 + 5});
    if (auto written = w.write(path); !written) {
        std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}

// Loads the model once and reuses a single session for the warm-up and all measured runs. Returns
// 0 only if the last run's status is OK.
int run_model(const std::string & model_path, const std::string & wav, int threads, int runs) {
    murmex_log_set(
        [](int level, const char * text, void *) {
            // Lower levels are more severe, so this passes warnings and errors on; stderr keeps
            // them apart from the result lines on stdout.
            if (level <= MURMEX_LOG_WARN) {
                std::fprintf(stderr, "%s\n", text);
            }
        },
        nullptr);
    const std::vector<float> audio = read_wav(wav);
    murmex_model * model = nullptr;
    const auto t_load = std::chrono::steady_clock::now();
    if (murmex_model_load_file(model_path.c_str(), nullptr, &model) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    const double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_load).count();
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = threads;
    murmex_session * session = nullptr;
    murmex_session_init(model, &sp, &session);
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    // Warm-up on the first second, then the measured run.
    murmex_run(session, audio.data(), std::min<int>(16000, static_cast<int>(audio.size())), &rp);
    murmex_status status = MURMEX_STATUS_OK;
    // Stops after the first run whose status is not OK, but that run's line is still printed with
    // its status.
    for (int r = 0; r < runs && status == MURMEX_STATUS_OK; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        murmex_timings timings;
        murmex_timings_init(&timings);
        murmex_get_timings(session, &timings);
        rusage usage{};
        // The peak is counted from process start, including load and warm-up, so it can only stay
        // level or rise from line to line.
        getrusage(RUSAGE_SELF, &usage);
        const double audio_s = static_cast<double>(audio.size()) / 16000.0;
        std::printf(
            "ggml threads=%d audio=%.1fs status=%d load=%.2fs wall=%.3fs rtf=%.4f mel=%.0fms encode=%.0fms "
            "decode=%.0fms tokens=%d peak_rss=%.0fMiB\n",
            threads, audio_s, static_cast<int>(status), load_s, wall, wall / audio_s,
            static_cast<double>(timings.mel_ms), static_cast<double>(timings.encode_ms),
            static_cast<double>(timings.decode_ms), murmex_n_tokens(session), usage.ru_maxrss / 1024.0);
        // Stdout is block-buffered when piped, so flushing makes each result available before the
        // next long run.
        std::fflush(stdout);
    }
    murmex_session_free(session);
    murmex_model_free(model);
    return status == MURMEX_STATUS_OK ? 0 : 1;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        return write_model(argv[2], argv[3]);
    }
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "run") == 0) {
        // Without the optional count there is one measured run; a zero, negative or non-numeric
        // count is also raised to one.
        return run_model(argv[2], argv[3], std::atoi(argv[4]), argc == 6 ? std::max(1, std::atoi(argv[5])) : 1);
    }
    std::fprintf(stderr, "usage: %s write <model.gguf> <f16|q8_0> | run <model.gguf> <audio.wav> <threads> [runs]\n",
                 argv[0]);
    // Tells wrong usage apart from a failed write or run, which exit with 1.
    return 2;
}
