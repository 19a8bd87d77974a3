// Loading Parakeet model files: settings, tensors, capabilities and the refusals with their messages.
#include "stream_helpers.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace parakeet_test;
using test_support::GgufWriter;

// One way to break a model file: the fixture built from the options, then changed by the edit. The
// message is matched as a part of a log line, so it can be the telling fragment instead of the
// full text.
struct RefusalCase {
    const char * label;
    FixtureOptions options;
    std::function<void(GgufWriter &)> edit;
    murmex_status status;
    const char * message;
};

// At namespace scope so that the edit lambdas can use it with an empty capture list.
const std::string p = "stt.parakeet.";

FixtureOptions with_vad() {
    FixtureOptions o;
    o.vad = true;
    return o;
}

FixtureOptions rnnt() {
    FixtureOptions o;
    o.head = "rnnt";
    return o;
}

TEST(ParakeetSettings, RefusesInconsistentFilesWithOneMessage) {
    // Each row changes as little as it can and keeps related settings consistent, so that the
    // refusal comes from the rule in its label and not from another one met earlier. When adding a
    // row, check that the expected text belongs to the rule you mean.
    const std::vector<RefusalCase> cases = {
        {"empty context menu",
         {},
         [](GgufWriter & w) {
             // The menu is a flat list of left and right pairs. An empty one holds no pair and is
             // refused with the same message as an odd one.
             w.set_array(p + "encoder.att_context_size_choices", std::span<const int32_t>{});
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "has odd length 0"},
        {"odd context menu",
         {},
         [](GgufWriter & w) {
             // One full pair and a 70 without a partner.
             const int32_t v[] = {70, 13, 70};
             w.set_array(p + "encoder.att_context_size_choices", v);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "has odd length 3"},
        {"unknown head",
         {},
         [](GgufWriter & w) { w.set_str(p + "head_kind", "lstm"); },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "unsupported head_kind \"lstm\""},
        {"global budget on rnnt", rnnt(),
         [](GgufWriter & w) { w.set_str(p + "tdt.symbol_budget", "global"); }, MURMEX_STATUS_GGUF_LOAD_ERROR,
         "requires a TDT head"},
        {"n_fft not a power of two",
         {},
         [](GgufWriter & w) { w.set_u32("stt.frontend.n_fft", 400); },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "must be a power of 2"},
        {"durations length",
         {},
         [](GgufWriter & w) {
             // Both values are within the allowed range of 0 to 1024, so only the number of
             // entries can be at fault.
             const int32_t v[] = {0, 1};
             w.set_array(p + "tdt.durations", v);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "durations length (2)"},
        {"speaker kernel past layer 0",
         {},
         [](GgufWriter & w) {
             // Layer 0 is accepted and 3 is not. The message quotes the value of the entry, 3, and
             // not its position, which is 1.
             const int32_t v[] = {0, 3};
             w.set_array(p + "encoder.spk_kernel_layers", v);
             w.set_str(p + "encoder.spk_kernel_type", "ff");
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "entry 3 unsupported"},
        {"even vad kernel", with_vad(), [](GgufWriter & w) { w.set_u32(p + "vad.context_kernel", 4); },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "unsupported vad/segmenter config"},
        {"equal segment bounds", with_vad(),
         [](GgufWriter & w) { w.set_f32(p + "segmenter.min_segment_seconds", 30.0f); },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "unsupported vad/segmenter config"},
        {"non-finite threshold", with_vad(),
         [](GgufWriter & w) {
             // A NaN makes every ordered comparison false, so a test for "below the minimum or
             // above the maximum" would let it through. The range check has to reject it
             // explicitly.
             w.set_f32(p + "vad.speech_threshold", std::numeric_limits<float>::quiet_NaN());
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "KV \"stt.parakeet.vad.speech_threshold\" = nan is outside"},
        {"duration near INT32_MAX",
         {},
         [](GgufWriter & w) {
             // Five entries, so the length is right and the range decides. Adding this duration to
             // a frame index above 647 would overflow int32; the limit of 1024 keeps that sum far
             // from the edge.
             const int32_t v[] = {0, 1, 2, 3, 2147483000};
             w.set_array(p + "tdt.durations", v);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "parakeet: KV \"stt.parakeet.tdt.durations[4]\" = 2147483000 is outside [0, 1024]"},
        {"negative duration",
         {},
         [](GgufWriter & w) {
             // The message gives the position counted from zero, so the -2 is reported as entry 2.
             const int32_t v[] = {0, 1, -2, 3, 4};
             w.set_array(p + "tdt.durations", v);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "\"stt.parakeet.tdt.durations[2]\" = -2 is outside [0, 1024]"},
        {"layer count past int32",
         {},
         [](GgufWriter & w) { w.set_u32(p + "encoder.n_layers", 0x80000001u); },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "\"stt.parakeet.encoder.n_layers\" = 2147483649 is outside [1, 1024]"},
        {"prompt past the prompt table",
         [] {
             // The model needs the prompt feature for this id to matter. As an int32 0xfffffff0
             // would be -16; the message shows 4294967280, so the range is checked on the unsigned
             // value before any narrowing. The layer count 0x80000001 above is reported the same
             // way.
             FixtureOptions o;
             o.prompt = true;
             return o;
         }(),
         [](GgufWriter & w) { w.set_u32(p + "prompt.auto_id", 0xfffffff0u); }, MURMEX_STATUS_GGUF_LOAD_ERROR,
         "\"stt.parakeet.prompt.auto_id\" = 4294967280 is outside [0, "},
        {"scan block under half a second", with_vad(),
         [](GgufWriter & w) {
             // Shortest piece, longest piece and scan block stay in rising order, 0.1 < 0.3 < 0.4,
             // which leaves the block's own length as the reason.
             w.set_f32(p + "segmenter.max_segment_seconds", 0.3f);
             w.set_f32(p + "segmenter.min_segment_seconds", 0.1f);
             w.set_f32(p + "segmenter.scan_block_seconds", 0.4f);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "unsupported vad/segmenter config"},
        {"vad with chunked attention", with_vad(),
         [](GgufWriter & w) {
             // The style, both contexts and the menu are changed together so that the chunked
             // attention is valid in itself, and the refusal comes from combining it with a VAD
             // head.
             w.set_str(p + "encoder.att_context_style", "chunked_limited");
             w.set_i32(p + "encoder.att_context_left", 4);
             w.set_i32(p + "encoder.att_context_right", 1);
             const int32_t v[] = {4, 1};
             w.set_array(p + "encoder.att_context_size_choices", v);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR, "require regular attention"},
        // The convolution contexts must keep the frame count: a pair adding up to kernel - 1.
        {"chunked attention without a right context",
         {},
         [](GgufWriter & w) { w.set_str(p + "encoder.att_context_style", "chunked_limited"); },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "att_context_style=chunked_limited needs att_context_right >= 0 (chunks of right + 1 frames); got -1"},
        {"convolution contexts short of the kernel",
         {},
         [](GgufWriter & w) {
             // The fixture's kernel is 5, so the two contexts must add up to 4. With 1 + 1 the
             // convolution would return two frames fewer than it was given.
             w.set_i32(p + "encoder.conv_context_left", 1);
             w.set_i32(p + "encoder.conv_context_right", 1);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "conv_context_left (1) + conv_context_right (1) must equal conv_kernel - 1 (4)"},
        {"convolution contexts past the kernel",
         {},
         [](GgufWriter & w) {
             // The opposite error: 4 + 3 is three more than the kernel needs, so the output would
             // grow by three frames.
             w.set_i32(p + "encoder.conv_context_left", 4);
             w.set_i32(p + "encoder.conv_context_right", 3);
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "conv_context_left (4) + conv_context_right (3) must equal"},
        {"one convolution context without the other",
         {},
         [](GgufWriter & w) { w.set_i32(p + "encoder.conv_context_left", 2); },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "conv_context_left (2) + conv_context_right (-1) must equal"},
        {"eos id past the vocabulary",
         {},
         [](GgufWriter & w) { w.set_i32("tokenizer.ggml.eos_token_id", 10); },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "eos_token_id 10 outside the vocabulary"},
        {"head classes past the vocabulary",
         {},
         [](GgufWriter & w) {
             // The old list is removed before a shorter one is written. The token types go as
             // well, since they describe the ten tokens of the old list and would no longer match
             // the three new ones.
             gguf_remove_key(w.context(), "tokenizer.ggml.tokens");
             w.set_strings("tokenizer.ggml.tokens", {"<unk>", "a", "b"});
             gguf_remove_key(w.context(), "tokenizer.ggml.token_type");
         },
         MURMEX_STATUS_GGUF_LOAD_ERROR,
         "head emits 10 token classes"},
    };
    for (const RefusalCase & c : cases) {
        SCOPED_TRACE(c.label);
        // Created before the load so that it sees the messages, and anew for each case so that a
        // line from an earlier refusal cannot satisfy this one.
        murmex_test::LogCapture log;
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load_fixture(c.options, status, c.edit);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(model, nullptr);
        // On a mismatch, prints the last captured line, which usually names the rule that refused
        // the file instead.
        EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back().second);
    }
}

TEST(ParakeetSettings, LoadsEveryHeadAndFeatureSet) {
    struct Case {
        const char * label;
        FixtureOptions options;
        int32_t head_kind;
    };
    FixtureOptions ctc;
    ctc.head = "ctc";
    FixtureOptions layer_norm;
    layer_norm.conv_norm = "layer_norm";
    layer_norm.use_bias = false;
    FixtureOptions prompt;
    prompt.prompt = true;
    // Rows that keep the default head expect 0, the same value as head_tdt in the first row,
    // because they change a feature and not the head.
    const Case cases[] = {
        {"tdt", {}, murmex::parakeet::head_tdt},
        {"rnnt", rnnt(), murmex::parakeet::head_rnnt},
        {"ctc", ctc, murmex::parakeet::head_ctc},
        {"layer norm, no bias", layer_norm, 0},
        {"prompt", prompt, 0},
        {"vad head", with_vad(), 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load_fixture(c.options, status);
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        // The public calls below show what a caller sees; this reference reaches the loaded
        // weights and settings behind them.
        const auto & m = internals(model);
        EXPECT_EQ(m.decoder.head_kind, c.head_kind);
        // Long-form audio is served exactly by models with a VAD head.
        EXPECT_EQ(murmex_model_supports(model.get(), 2) != 0, c.options.vad);
        EXPECT_TRUE(murmex_model_supports(model.get(), 3));
        EXPECT_STREQ(murmex_model_arch_string(model.get()), "parakeet");
        EXPECT_STREQ(murmex_model_variant_string(model.get()), "tdt-fixture");
        // The folded BatchNorm exists exactly when the model has one.
        EXPECT_EQ(m.weights.encoder.layers[0].bn_scale != nullptr, c.options.conv_norm == "batch_norm");
        if (c.head_kind == murmex::parakeet::head_ctc) {
            // Ten token classes, 0 to 9, plus the blank, which takes the index after them.
            EXPECT_EQ(m.hparams.ctc_vocab, 11);
            EXPECT_EQ(m.decoder.blank, 10);
            // Each kind of head loads only its own tensors: a CTC model has no prediction network,
            // and the other heads have no CTC projection.
            EXPECT_EQ(m.weights.pred_embed, nullptr);
        } else {
            EXPECT_EQ(m.decoder.blank, 10);
            EXPECT_EQ(m.weights.ctc_w, nullptr);
        }
    }
}

TEST(ParakeetSettings, VariantStreamingAndFoldedNorm) {
    murmex_status status = MURMEX_STATUS_OK;
    // Without the variant key the loader falls back to a built-in name, where the unedited fixture
    // reports its own.
    ModelPtr plain =
        load_fixture({}, status, [](GgufWriter & w) { gguf_remove_key(w.context(), "stt.variant"); });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    EXPECT_STREQ(murmex_model_variant_string(plain.get()), "tdt-0.6b-v2");
    EXPECT_EQ(internals(plain).capabilities.supports_streaming, 0);
    const auto & hp = internals(plain).hparams;
    // Regular attention still yields a menu: one pair, with -1 on both sides.
    ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(-1, -1));

    // BatchNorm folding: gamma 1, var 1.5 -> scale 1/sqrt(1.5 + 1e-5), shift = beta - mean * scale.
    std::vector<float> scale;
    ASSERT_TRUE(
        murmex::parakeet::read_tensor_to_f32(internals(plain).weights.encoder.layers[0].bn_scale, scale));
    // About 0.8165. Leaving out the 1e-5 would shift the result by about 2.7e-6, more than the
    // tolerance of 1e-6, so the check also covers the epsilon.
    EXPECT_NEAR(scale[3], 1.0f / std::sqrt(1.5f + 1e-5f), 1e-6f);

    // Chunked attention and an RNN-T head together make streaming available here, without the file
    // declaring it. The cases below copy these options and take away one condition at a time.
    FixtureOptions chunked;
    chunked.style = "chunked_limited";
    chunked.head = "rnnt";
    ModelPtr streaming = load_fixture(chunked, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    EXPECT_EQ(internals(streaming).capabilities.supports_streaming, 1);
    // Streams decode with the RNN-T stream decoder: TDT and CTC models with chunked attention, even one
    // whose file declares streaming, never advertise what every stream refuses.
    for (const char * head : {"tdt", "ctc"}) {
        SCOPED_TRACE(head);
        FixtureOptions other = chunked;
        other.head = head;
        ModelPtr model =
            load_fixture(other, status, [](GgufWriter & w) { w.set_bool("stt.capability.streaming", true); });
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        EXPECT_EQ(internals(model).capabilities.supports_streaming, 0);
        // The model loads and gives a session; the refusal comes only when a stream is begun.
        SessionPtr session = new_session(model);
        EXPECT_EQ(begin_stream(session, nullptr), MURMEX_STATUS_NOT_IMPLEMENTED);
    }

    // Head and style would allow streaming, but a left context of -1 rules it out. The menu is
    // rewritten with the same pair so that it agrees with the single settings.
    ModelPtr no_left = load_fixture(chunked, status, [](GgufWriter & w) {
        w.set_i32(p + "encoder.att_context_left", -1);
        const int32_t v[] = {-1, 1};
        w.set_array(p + "encoder.att_context_size_choices", v);
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    EXPECT_EQ(internals(no_left).capabilities.supports_streaming, 0);
    // The file's own flag is cleared when no stream can begin.
    ModelPtr flagged = load_fixture(chunked, status, [](GgufWriter & w) {
        w.set_i32(p + "encoder.att_context_left", -1);
        const int32_t v[] = {-1, 1};
        w.set_array(p + "encoder.att_context_size_choices", v);
        w.set_bool("stt.capability.streaming", true);
    });
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    EXPECT_EQ(internals(flagged).capabilities.supports_streaming, 0);
}

} // namespace
