// Loading: capabilities, the checks that refuse a broken file, the longest audio, and the folded batch
// norm; on copies of the reference model file with one thing changed.

#include "arch/granite/hparams.h"
#include "support.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace granite_test {
namespace {

// Exercises the model loader on the reference file and on edited copies of it, then inspects
// either the returned status or the loaded model. edited_model gives each edit lambda the
// key-value context and the tensor context, and can leave out named tensors; the path it returns
// goes to load, and inner opens the result to reach hyper-parameters, capabilities and tensors.
// The refusal cases share one table and one loop that demands both the load error and an empty
// model. The longest-audio test needs no file: it fills HParams by hand and calls max_audio_ms
// directly.
void set_u32(gguf_context * kv, const char * key, uint32_t v) {
    gguf_set_val_u32(kv, key, v);
}

TEST(GraniteLoad, TheReferenceFileAdvertisesWhatItsKeysSay) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const gr::GraniteModel & m = inner(model);
    EXPECT_EQ(m.variant, "granite-speech-4.1-2b-plus");
    EXPECT_EQ(m.capabilities.max_timestamp_kind, MURMEX_TIMESTAMPS_WORD);
    // Compares the whole mask, so an extra feature bit fails the test just as a missing one does.
    EXPECT_EQ(m.features, MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_DIARIZATION |
                              MURMEX_FEATURE_VOCABULARY | MURMEX_FEATURE_TRANSCRIPT_PREFIX);
    // 4096 positions: 15 x 160 x ((4096 - 320) / 3) x 2000 / 16000.
    EXPECT_EQ(m.capabilities.max_audio_ms, 377400);
    // A window of 15 encoder frames at downsample rate 5 gives 3 tokens. A frame spans two hops of
    // 160 samples, 20 ms at 16 kHz, so a window is 300 ms and a token 100 ms.
    EXPECT_DOUBLE_EQ(m.ms_per_audio_token, 100.0);
    EXPECT_GE(m.special.start_of_role, 0);
    // The end-of-sequence id comes from the tokenizer key and end_of_text from the special tokens;
    // both must name the same token.
    EXPECT_EQ(m.hparams.eos_id, m.special.end_of_text);
    EXPECT_TRUE(m.frontend);
}

TEST(GraniteLoad, WithoutFamilyKeysOnlyTheDefaultsRemain) {
    const std::string path = edited_model("no_caps", [](gguf_context * kv, ggml_context *) {
        for (const char * key :
             {"stt.capability.word_timestamps", "stt.capability.speaker_diarization",
              "stt.capability.vocabulary", "stt.capability.transcript_prefix", "stt.variant"}) {
            gguf_remove_key(kv, key);
        }
    });
    const Model model = load(path);
    ASSERT_TRUE(model);
    const gr::GraniteModel & m = inner(model);
    EXPECT_EQ(m.capabilities.max_timestamp_kind, MURMEX_TIMESTAMPS_NONE);
    // Translation is not among the removed keys' features: it stays on here although no capability
    // key listed above remains.
    EXPECT_EQ(m.capabilities.supports_translate, 1);
    EXPECT_EQ(m.features, MURMEX_FEATURE_ASR_RESERVED);
    EXPECT_EQ(m.variant, "granite-speech");
    // The two variant fields differ on purpose of use: the model's own falls back to a display
    // name, while the one in hparams stays empty, and the prompt tests show that an empty value
    // selects the default task sentence.
    EXPECT_EQ(m.hparams.variant, "");
}

// One row of the refusal table. The name labels the trace and is also passed to edited_model; omit
// lists tensors to leave out of the copy, so the rows that test a missing tensor carry an empty
// edit.
struct Refusal {
    const char * name;
    Edit edit;
    std::vector<std::string> omit;
};

TEST(GraniteLoad, BrokenFilesAreRefusedWithStatus4) {
    const std::vector<Refusal> cases = {
        {"input_dim",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.frontend.num_mels", 15); },
         {}},
        {"even_kernel",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.encoder.conv_kernel_size", 4); },
         {}},
        {"rate_zero",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.downsample_rate", 0); },
         {}},
        {"rate_above_window",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.downsample_rate", 20); },
         {}},
        {"five_queries",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.downsample_rate", 3); },
         {}},
        {"cat_twice",
         [](gguf_context * kv, ggml_context *) {
             const int32_t cat[] = {1, 1};
             gguf_set_arr_data(kv, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, cat, 2);
             // The width is adjusted to fit the two entries: 96 is 3 x 32, the encoder's own
             // output plus two joined blocks. The repeated index is then the only thing left to
             // refuse.
             set_u32(kv, "stt.granite.projector.encoder_hidden_size", 96);
         },
         {}},
        {"cat_past_last",
         [](gguf_context * kv, ggml_context *) {
             const int32_t cat[] = {4};
             gguf_set_arr_data(kv, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, cat, 1);
         },
         {}},
        {"cat_negative",
         [](gguf_context * kv, ggml_context *) {
             // The array is written as INT32, so a negative index reaches the loader as -1 and not
             // as a large unsigned number.
             const int32_t cat[] = {-1};
             gguf_set_arr_data(kv, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, cat, 1);
         },
         {}},
        {"cat_wrong_type",
         [](gguf_context * kv, ggml_context *) {
             // Setting a key again in gguf replaces its old value and type, so the loader finds a
             // string where it expects an integer array.
             gguf_set_val_str(kv, "stt.granite.encoder.cat_hidden_layers", "1");
         },
         {}},
        {"joined_width",
         [](gguf_context * kv, ggml_context *) {
             // 32 is the encoder width with nothing joined on, while the file still lists a block
             // to join, so the projector width no longer matches.
             set_u32(kv, "stt.granite.projector.encoder_hidden_size", 32);
         },
         {}},
        {"u32_past_int32",
         [](gguf_context * kv, ggml_context *) {
             // 0x80000000 is 2147483648, one more than INT32_MAX. It is a valid u32 in the file
             // but would turn negative in a signed 32-bit field.
             set_u32(kv, "stt.granite.decoder.max_position_embeddings", 0x80000000u);
         },
         {}},
        {"heads_times_width",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.encoder.head_dim", 8); },
         {}},
        {"context_past_positions",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.encoder.context_size", 9); },
         {}},
        {"projector_act",
         [](gguf_context * kv, ggml_context *) {
             gguf_set_val_str(kv, "stt.granite.projector.hidden_act", "relu");
         },
         {}},
        {"decoder_act",
         [](gguf_context * kv, ggml_context *) {
             gguf_set_val_str(kv, "stt.granite.decoder.hidden_act", "gelu");
         },
         {}},
        {"zero_multiplier",
         [](gguf_context * kv, ggml_context *) {
             // Granite divides its logits by this value, so zero would leave no finite logits to
             // choose a token from.
             gguf_set_val_f32(kv, "stt.granite.decoder.logits_scaling", 0.0f);
         },
         {}},
        // Sizes that scale a graph or the layer records beyond what the file or the projector can mean.
        {"window_65536",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.window_size", 65535); },
         {}},
        {"decoder_layers_past_the_tensors",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.decoder.n_layers", 1092054908); },
         {}},
        {"encoder_layers_past_the_tensors",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.encoder.n_layers", 40000000); },
         {}},
        {"negative_rms_eps",
         [](gguf_context * kv, ggml_context *) {
             // The epsilon is added to the mean square before the root is taken; a negative one
             // could put a negative number under the root for a row close to zero.
             gguf_set_val_f32(kv, "stt.granite.decoder.rms_norm_eps", -1e-5f);
         },
         {}},
        {"negative_layer_norm_eps",
         [](gguf_context * kv, ggml_context *) {
             gguf_set_val_f32(kv, "stt.granite.projector.layer_norm_eps", -1e-5f);
         },
         {}},
        {"mel_norm",
         [](gguf_context * kv, ggml_context *) { gguf_set_val_str(kv, "stt.frontend.mel_norm", "slaney"); },
         {}},
        {"normalize",
         [](gguf_context * kv, ggml_context *) {
             gguf_set_val_str(kv, "stt.frontend.normalize", "per_feature");
         },
         {}},
        {"capability_type",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.capability.vocabulary", 1); },
         {}},
        {"vocab_size",
         [](gguf_context * kv, ggml_context *) { set_u32(kv, "stt.granite.decoder.vocab_size", 321); },
         {}},
        {"no_eos",
         [](gguf_context * kv, ggml_context *) { gguf_remove_key(kv, "tokenizer.ggml.eos_token_id"); },
         {}},
        {"missing_key",
         [](gguf_context * kv, ggml_context *) { gguf_remove_key(kv, "stt.granite.window_size"); },
         {}},
        {"untied_without_head", [](gguf_context *, ggml_context *) {}, {"dec.output.weight"}},
        {"missing_block_tensor", [](gguf_context *, ggml_context *) {}, {"enc.blocks.3.conv.bn.running_var"}},
    };
    for (const Refusal & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = edited_model(c.name, c.edit, c.omit);
        // Stops before load when there is no copy to open, since a failed open could otherwise
        // pass for a refusal of the edited key.
        ASSERT_FALSE(path.empty());
        // Declared inside the loop, so each case starts with an empty model and the check below
        // cannot see one left by an earlier case.
        Model model;
        EXPECT_EQ(load(path, model), MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_FALSE(model);
    }
}

TEST(GraniteLoad, TiedHeadNeedsNoOutputTensor) {
    const std::string path =
        edited_model("tied",
                     [](gguf_context * kv, ggml_context *) {
                         gguf_set_val_bool(kv, "stt.granite.decoder.tie_word_embeddings", true);
                     },
                     {"dec.output.weight"});
    const Model model = load(path);
    ASSERT_TRUE(model);
    // Compares pointers: the tied head is the embedding tensor itself, not a second copy. The same
    // omission without the tie key is the untied_without_head refusal above.
    EXPECT_EQ(inner(model).tensors.output, inner(model).tensors.token_embd);
}

TEST(GraniteLoad, LongestAudioIsBoundedByTheDecoderContext) {
    struct Case {
        int32_t window, rate, hop, rate_hz, n_max;
        uint64_t expected;
    };
    // In the first row (4096 - 320) / 3 = 1258 windows fit, each 300 ms long, hence 377400. With
    // 320 positions nothing is left for audio, and rate 20 over a window of 15 gives 15 / 20 = 0
    // tokens; both yield 0. A zero hop and an overflowing product also yield 0 instead of a
    // wrapped number.
    const Case cases[] = {
        {15, 5, 160, 16000, 4096, 377400},
        {15, 5, 160, 16000, 320, 0},
        {15, 20, 160, 16000, 4096, 0},
        {15, 0, 160, 16000, 4096, 377400}, // no rate: three tokens a window
        {15, 5, 0, 16000, 4096, 0},
        // 15 x 2^31 x (2^31 / 3) x 2000 overflows 64 bits.
        {15, 5, 0x7fffffff, 1, 0x7fffffff, 0},
    };
    for (const Case & c : cases) {
        gr::HParams hp;
        hp.window_size = c.window;
        hp.downsample_rate = c.rate;
        hp.frontend.hop_length = c.hop;
        hp.frontend.sample_rate = c.rate_hz;
        hp.decoder.max_position_embeddings = c.n_max;
        EXPECT_EQ(gr::max_audio_ms(hp), c.expected) << c.window << " " << c.rate << " " << c.n_max;
    }
}

TEST(GraniteLoad, BatchNormIsFoldedIntoScaleAndShift) {
    const std::string path = edited_model("unit_bn", [](gguf_context *, ggml_context * t) {
        fill_tensor(t, "enc.blocks.0.conv.bn.weight", 1.0f);
        fill_tensor(t, "enc.blocks.0.conv.bn.bias", 0.0f);
        fill_tensor(t, "enc.blocks.0.conv.bn.running_mean", 0.0f);
        fill_tensor(t, "enc.blocks.0.conv.bn.running_var", 1.0f);
        // Weight, bias, mean and variance all have an effect here, so a dropped or swapped term
        // shows. Block 0 with its zero mean and bias could not reveal that.
        fill_tensor(t, "enc.blocks.1.conv.bn.weight", 2.0f);
        fill_tensor(t, "enc.blocks.1.conv.bn.bias", 0.5f);
        fill_tensor(t, "enc.blocks.1.conv.bn.running_mean", 1.0f);
        fill_tensor(t, "enc.blocks.1.conv.bn.running_var", 3.0f);
    });
    const Model model = load(path);
    ASSERT_TRUE(model);
    const auto & blocks = inner(model).tensors.encoder;
    std::vector<float> scale(64), shift(64);
    // Goes through the backend because the tensor's memory need not be directly readable by the
    // host. Offset and size are in bytes, and the size must stay within the tensor.
    ggml_backend_tensor_get(blocks[0].bn_scale, scale.data(), 0, 64 * sizeof(float));
    ggml_backend_tensor_get(blocks[0].bn_shift, shift.data(), 0, 64 * sizeof(float));
    // Folding gives scale = weight / sqrt(variance + 1e-5). The epsilon changes the result by
    // about 5e-6, far more than the 4 units in the last place that EXPECT_FLOAT_EQ tolerates, so
    // leaving it out would be noticed.
    EXPECT_FLOAT_EQ(scale[7], 1.0f / std::sqrt(1.00001f));
    EXPECT_FLOAT_EQ(shift[7], 0.0f);
    ggml_backend_tensor_get(blocks[1].bn_scale, scale.data(), 0, 64 * sizeof(float));
    ggml_backend_tensor_get(blocks[1].bn_shift, shift.data(), 0, 64 * sizeof(float));
    EXPECT_FLOAT_EQ(scale[0], 2.0f / std::sqrt(3.00001f));
    // The shift is bias - mean x scale: with mean 1 and scale about 1.1547 it comes to 0.5 -
    // 1.1547 = -0.6547.
    EXPECT_FLOAT_EQ(shift[0], 0.5f - 2.0f / std::sqrt(3.00001f));
}

} // namespace
} // namespace granite_test
