// Loading rules of the MedASR family on small model files with seeded random weights.

#include "arch/medasr/medasr.h"
#include "small_model.h"

#include "core/gguf_file.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace medasr_test {
namespace {

using murmex::medasr::MedAsrModel;

// Writes small model files to the temporary directory, loads them through the family's loader and
// checks the settings, the fused batch norm, the time arithmetic and the refusals. A test
// describes its file with a SmallModel, changed through its fields or its edit hook; load writes
// it, loads it and removes it, and Loaded owns the resulting model. LogLines collects the
// library's messages while it lives, so that a refusal can be tied to its reason. It sets one log
// callback for the whole library and clears it when destroyed, so two must not overlap.
class LogLines {
public:
    LogLines() { murmex_log_set(&LogLines::keep, this); }
    ~LogLines() { murmex_log_set(nullptr, nullptr); }
    // The callback holds this object's address, and a copy's destructor would switch off logging
    // for the original.
    LogLines(const LogLines &) = delete;
    LogLines & operator=(const LogLines &) = delete;

    bool contains(const std::string & part) const {
        for (const std::string & text : lines) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> lines;

private:
    // A plain callback cannot carry an object, so the instance comes back through the user
    // pointer. The text is copied into a string and need not outlive the call.
    static void keep(int, const char * text, void * self) {
        static_cast<LogLines *>(self)->lines.emplace_back(text);
    }
};

// Frees the model when the scope ends, also when an ASSERT leaves the test early. After a refused
// load the pointer is still null.
struct Loaded {
    ~Loaded() { murmex_model_free(model); }
    murmex_model * model = nullptr;
    // Dereferences without a check, so call it only after load has returned OK.
    const MedAsrModel & medasr() const { return *static_cast<const MedAsrModel *>(model); }
};

// Writes the described file, loads it and passes the status on; a loaded model goes to out, which
// then owns it.
murmex_status load(const SmallModel & spec, Loaded & out) {
    // The process id keeps parallel test processes apart, and the counter keeps the loads within
    // one process apart.
    static int counter = 0;
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("medasr-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".gguf"))
            .string();
    std::string why;
    // A file that cannot be written fails the test by itself, and the status differs from the load
    // error the refusal cases expect, so it cannot pass for a refusal.
    if (!spec.write(path, why)) {
        ADD_FAILURE() << why;
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Through the family's own entry: the library takes a recogniser only once it can run.
    murmex::GgufFile file;
    murmex_status s = murmex::GgufFile::open(file, path.c_str());
    if (s == MURMEX_STATUS_OK) {
        murmex_model_load_params params;
        murmex_model_load_params_init(&params);
        params.backend = MURMEX_BACKEND_CPU;
        s = murmex::medasr::load_model(file, params, &out.model);
    }
    // Done before the status is returned, so refused files are removed as well. POSIX lets the
    // name go while the file is still open.
    std::filesystem::remove(path);
    return s;
}

TEST(MedAsrLoad, SmallModelLoadsWithItsSettingsAndCapabilities) {
    Loaded m;
    ASSERT_EQ(load(SmallModel{}, m), MURMEX_STATUS_OK);
    const MedAsrModel & model = m.medasr();
    EXPECT_EQ(model.variant, "medasr");
    EXPECT_EQ(model.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(model.capabilities.supports_streaming, 0);
    EXPECT_EQ(model.capabilities.supports_translate, 0);
    EXPECT_EQ(model.capabilities.max_timestamp_kind, MURMEX_TIMESTAMPS_TOKEN);
    EXPECT_NE(model.features & MURMEX_FEATURE_ASR_RESERVED, 0u);
    // hop 160 at 16 kHz, four-fold subsampling, 5000 rotary positions.
    EXPECT_EQ(murmex::medasr::ms_per_encoder_frame(model.hparams), 40);
    // 5000 positions of 40 ms each.
    EXPECT_EQ(model.capabilities.max_audio_ms, 200000);
    EXPECT_EQ(model.weights.layers.size(), 2u);
    // The raw batch-norm tensors are no longer listed after loading; the fused scale and shift,
    // one vector per block, take their place.
    EXPECT_TRUE(model.weights.raw_bn.empty());
    ASSERT_EQ(model.weights.bn_scale.size(), 2u);
    ASSERT_NE(model.frontend, nullptr);
    const murmex::FrontendConfig & fe = model.frontend->config;
    EXPECT_EQ(fe.pad_mode, "none");
    EXPECT_EQ(fe.normalize, "none");
    EXPECT_EQ(fe.pre_emphasis, 0.0f);
    EXPECT_EQ(fe.window_values.size(), 400u);
    EXPECT_EQ(fe.mel_filterbank.size(), 16u * 257u);
    // The stored [mels, bins] bank puts bin b in band b * 16 / 257; mel-major rows read it back.
    EXPECT_EQ(fe.mel_filterbank[static_cast<size_t>(5 * 257 + 100)], (100 * 16) / 257 == 5 ? 1.0f : 0.0f);
    // Bin 100 belongs to band 6, because 1600 / 257 rounds down to 6. Row 6 starts at 1542, so its
    // weight is at index 1642, and the same bin in row 5 is zero.
    EXPECT_EQ(fe.mel_filterbank[static_cast<size_t>(6 * 257 + 100)], 1.0f);
}

// The file may name a window, a normalisation and a padding mode, but the loaded front end keeps
// its own: the names written here must not show up in the config.
TEST(MedAsrLoad, VariantAndIgnoredFrontEndNames) {
    SmallModel named;
    named.variant = "medasr-test";
    named.edit = [](test_support::GgufWriter & w) {
        w.set_str("stt.frontend.window", "hamming_periodic");
        w.set_str("stt.frontend.normalize", "per_feature");
        w.set_str("stt.frontend.pad_mode", "reflect");
    };
    Loaded m;
    ASSERT_EQ(load(named, m), MURMEX_STATUS_OK);
    EXPECT_EQ(m.medasr().variant, "medasr-test");
    EXPECT_EQ(m.medasr().frontend->config.pad_mode, "none");
    EXPECT_EQ(m.medasr().frontend->config.normalize, "none");
    EXPECT_EQ(m.medasr().frontend->config.window_values.size(), 400u);
}

TEST(MedAsrLoad, BatchNormFusesWithTheFixedEpsilon) {
    SmallModel spec;
    std::vector<float> ones(32, 1.0f), zeros(32, 0.0f), half(32, 0.5f);
    spec.values["enc.blocks.1.conv_bn.weight"] = ones;
    // Zero variance leaves only the epsilon under the square root, so the scale shows exactly
    // which epsilon the loader adds.
    spec.values["enc.blocks.1.conv_bn.running_var"] = zeros;
    spec.values["enc.blocks.1.conv_bn.running_mean"] = half;
    spec.values["enc.blocks.1.conv_bn.bias"] = ones;
    Loaded m;
    ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
    // The scale is weight / sqrt(variance + epsilon) and the shift is bias - mean * scale. Here
    // that is 1 / sqrt(0.00001) = 316.23 and 1 - 0.5 * 316.23, about -157.11.
    const float scale = 1.0f / std::sqrt(1e-5f);
    EXPECT_NEAR(m.medasr().weights.bn_scale[1][7], 316.23f, 0.01f);
    EXPECT_NEAR(m.medasr().weights.bn_shift[1][7], 1.0f - 0.5f * scale, 1e-3f);
}

// Calls the fusion directly on hand-built weights, one fault after another: an empty list for two
// layers, then two entries without tensors, then a layer count of zero, which gives a different
// status.
TEST(MedAsrLoad, FusionRefusesAnIncompleteCatalog) {
    murmex::medasr::HParams hp;
    hp.n_layers = 2;
    hp.hidden = 4;
    murmex::medasr::Weights w;
    LogLines log;
    EXPECT_EQ(murmex::medasr::fuse_batch_norm(hp, w), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("raw BN catalog size 0 != n_layers 2"));
    w.raw_bn.resize(2);
    EXPECT_EQ(murmex::medasr::fuse_batch_norm(hp, w), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("missing raw BN tensor at layer 0"));
    hp.n_layers = 0;
    EXPECT_EQ(murmex::medasr::fuse_batch_norm(hp, w), MURMEX_STATUS_INVALID_ARGUMENT);
}

// One encoder frame lasts hop * 1000 * stride ^ layers / rate milliseconds, here 160 * 1000 * 4 /
// 16000 = 40. Settings that give no usable duration yield 0, not an error.
TEST(MedAsrLoad, TimeArithmetic) {
    murmex::medasr::HParams hp;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.sub_stride = 2;
    hp.sub_n_layers = 2;
    hp.max_pos_emb = 5000;
    EXPECT_EQ(murmex::medasr::ms_per_encoder_frame(hp), 40);
    EXPECT_EQ(murmex::medasr::max_audio_ms(hp), 200000);
    hp.sub_stride = 0; // falls back to four-fold
    EXPECT_EQ(murmex::medasr::ms_per_encoder_frame(hp), 40);
    hp.sub_stride = 2;
    hp.sub_n_layers = 64; // 2^64 overflows 64 bits
    EXPECT_EQ(murmex::medasr::ms_per_encoder_frame(hp), 0);
    // A frame duration of 0 carries over, so the longest audio is 0 as well.
    EXPECT_EQ(murmex::medasr::max_audio_ms(hp), 0);
    hp.sub_n_layers = 2;
    hp.max_pos_emb = 0;
    EXPECT_EQ(murmex::medasr::max_audio_ms(hp), 0);
    hp.hop_length = 0;
    EXPECT_EQ(murmex::medasr::ms_per_encoder_frame(hp), 0);
}

// One way to spoil a good file: change edits a fresh SmallModel, and message is a piece of text
// that some log line must contain.
struct Refusal {
    const char * name;
    std::function<void(SmallModel &)> change;
    const char * message;
};

// Each case spoils one default file, and the loader must name the fault in its log. Several sit
// just past a limit: 0x80000000 is one above the largest int32, blank id 32 follows the last of 32
// classes, and a vocabulary of 33 has one class more than the tokenizer has pieces.
TEST(MedAsrLoad, RefusesFaultyFiles) {
    // The lambdas capture this by reference and run inside the loop below, so it must outlive the
    // table.
    const std::string e = "stt.medasr.encoder.";
    const Refusal cases[] = {
        {"missing key",
         [&](SmallModel & m) {
             m.edit = [&](auto & w) { gguf_remove_key(w.context(), (e + "rope_theta").c_str()); };
         },
         "required KV \"stt.medasr.encoder.rope_theta\" missing or wrong type"},
        {"mistyped key", [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_i32(e + "hidden", 32); }; },
         "stt.medasr.encoder.hidden"},
        {"u32 above int32",
         [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_u32(e + "head_dim", 0x80000000u); }; },
         "stt.medasr.encoder.head_dim"},
        {"width not divisible",
         [](SmallModel & m) {
             // 32 % 6 leaves 2.
             m.heads = 6;
             m.hidden = 32;
         },
         "invariant hidden % n_heads != 0 (hidden=32, n_heads=6)"},
        {"no heads", [](SmallModel & m) { m.heads = 0; },
         "invariant hidden % n_heads != 0 (hidden=32, n_heads=0)"},
        {"odd head width",
         [](SmallModel & m) {
             // 36 divides evenly by 4, so the divisibility check passes and the odd width of 9 is
             // what fails. Rotary embedding turns values in pairs and needs an even width.
             m.heads = 4;
             m.hidden = 36;
         },
         "head width 9 is odd (hidden=36, n_heads=4)"},
        {"three subsampling convs",
         [&](SmallModel & m) {
             m.edit = [&](auto & w) {
                 // This file has two faults. Expecting the shape message shows that the shape is
                 // checked before the vocabulary size is read.
                 w.set_u32(e + "sub_n_layers", 3);
                 gguf_remove_key(w.context(), "stt.medasr.ctc.vocab_size"); // read after the check
             };
         },
         "unsupported subsampling shape (n_layers=3, stride=2)"},
        {"stride 4", [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_u32(e + "sub_stride", 4); }; },
         "unsupported subsampling shape (n_layers=2, stride=4)"},
        {"rope type",
         [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_str(e + "rope_type", "linear"); }; },
         "unsupported rope_type=linear (expected default)"},
        {"no blocks", [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_u32(e + "n_layers", 0); }; },
         "stt.medasr.encoder.n_layers"},
        {"blank past vocabulary", [](SmallModel & m) { m.blank = 32; }, "stt.medasr.ctc.blank_id"},
        {"more classes than pieces",
         [](SmallModel & m) { m.edit = [](auto & w) { w.set_u32("stt.medasr.ctc.vocab_size", 33); }; },
         "stt.medasr.ctc.vocab_size 33 exceeds the tokenizer's 32 pieces"},
        {"mel bins differ",
         [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_u32("stt.frontend.num_mels", 20); }; },
         "num_mel_bins 16 != stt.frontend.num_mels 20"},
        {"zero sub kernel",
         [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_u32(e + "sub_kernel", 0); }; },
         "stt.medasr.encoder.sub_kernel"},
        {"zero conv kernel",
         [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_u32(e + "conv_kernel", 0); }; },
         "stt.medasr.encoder.conv_kernel"},
        {"zero hop", [](SmallModel & m) { m.hop = 0; }, "stt.frontend.hop_length"},
        {"zero rate",
         [&](SmallModel & m) { m.edit = [&](auto & w) { w.set_u32("stt.frontend.sample_rate", 0); }; },
         "stt.frontend.sample_rate"},
        {"window longer than the FFT", [](SmallModel & m) { m.win_length = 600; },
         "front-end settings cannot be used"},
        {"missing tensor", [](SmallModel & m) { m.omit = {"enc.blocks.1.conv_bn.running_var"}; },
         "enc.blocks.1.conv_bn.running_var"},
        {"wrong shape",
         [](SmallModel & m) {
             // The tensors are written for kernel 5 while the key says 4, so the settings pass and
             // the mismatch appears only when the weight's shape is compared.
             m.conv_kernel = 5;
             m.edit = [](auto & w) {
                 gguf_remove_key(w.context(), "stt.medasr.encoder.conv_kernel");
                 w.set_u32("stt.medasr.encoder.conv_kernel", 4);
             };
         },
         "enc.blocks.0.conv_depthwise.weight"},
        // A quantised head cannot even be stored with rows of one value; BF16 shows the same rule.
        {"BF16 head", [](SmallModel & m) { m.types["ctc.proj.weight"] = GGML_TYPE_BF16; }, "ctc.proj.weight"},
    };
    for (const Refusal & c : cases) {
        SCOPED_TRACE(c.name);
        // A new spec and a new log for each case, so neither a change nor a message from an
        // earlier case can make this one pass.
        SmallModel spec;
        c.change(spec);
        LogLines log;
        Loaded m;
        EXPECT_EQ(load(spec, m), MURMEX_STATUS_GGUF_LOAD_ERROR);
        // A refusal must leave the output pointer untouched; Loaded would otherwise free it.
        EXPECT_EQ(m.model, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back());
    }
}

TEST(MedAsrLoad, QuantisedMatricesAreAccepted) {
    SmallModel spec;
    spec.types["enc.subsampling.dense_1.weight"] = GGML_TYPE_Q8_0;
    spec.sub_channels = 32; // Q8_0 rows take multiples of 32
    // Puts half-precision matrices beside the Q8_0 one, so a single file mixes types.
    spec.matrix_type = GGML_TYPE_F16;
    Loaded m;
    ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
    // The tensor keeps its stored type; loading does not expand it to float.
    EXPECT_EQ(m.medasr().weights.dense_1_w->type, GGML_TYPE_Q8_0);
}

TEST(MedAsrLoad, SessionsOnlyForThisFamily) {
    Loaded m;
    ASSERT_EQ(load(SmallModel{}, m), MURMEX_STATUS_OK);
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 3;
    murmex_session * session = nullptr;
    ASSERT_EQ(murmex::medasr::init_context(m.model, &params, &session), MURMEX_STATUS_OK);
    EXPECT_EQ(session->n_threads, 3);
    murmex_session_free(session);
    // A plain base model stands for another family. The call must refuse it, and since session
    // still holds the pointer freed above, it is not freed again.
    murmex_model other;
    EXPECT_EQ(murmex::medasr::init_context(&other, &params, &session), MURMEX_STATUS_INVALID_ARGUMENT);
}

} // namespace
} // namespace medasr_test
