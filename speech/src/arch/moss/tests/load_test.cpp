// Loading the converted model file and copies of it with one fault each: what loads, with which
// features, and what is refused with status 4 before anything runs.

#include "log_capture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace moss_test {
namespace {

using murmex_test::LogCapture;

// Takes its own copy of the ids and replaces the array stored under the key. gguf copies the
// entries into its context, so the vector may go when the function returns.
void set_ids(gguf_context * g, const char * key, std::vector<int32_t> ids) {
    gguf_set_arr_data(g, key, GGUF_TYPE_INT32, ids.data(), ids.size());
}

// Returns a copy, not a view: the `ids` edits below change the list and write it back under the
// same key, which replaces the storage `p` points into. The key must exist and hold int32 values,
// because the index from gguf_find_key goes unchecked into the accessors.
std::vector<int32_t> ids_of(const gguf_context * g, const char * key) {
    const int64_t i = gguf_find_key(g, key);
    const auto * p = static_cast<const int32_t *>(gguf_get_arr_data(g, i));
    return {p, p + gguf_get_arr_n(g, i)};
}

// The baseline for the fault cases below: the unedited file loads, so a refusal there comes from
// the one edit made.
TEST(MossLoad, TheConvertedFileLoadsWithItsPromptListsAndCapabilities) {
    const Model model = load(golden("moss.gguf"));
    ASSERT_TRUE(model);
    const ms::MossModel & m = inner(model);
    const ms::MossHParams & hp = m.hparams;
    EXPECT_EQ(m.variant, "moss-test");
    // Compared for equality rather than bit by bit, so a feature bit gained by mistake fails as
    // well as one lost.
    EXPECT_EQ(m.features, MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_DIARIZATION | MURMEX_FEATURE_VOCABULARY);
    EXPECT_EQ(m.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(m.capabilities.max_timestamp_kind, MURMEX_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(m.capabilities.max_audio_ms, 0);
    EXPECT_EQ(m.capabilities.supports_translate, 0);
    EXPECT_EQ(hp.digit_tokens.size(), 10u);
    EXPECT_EQ(hp.audio_tokens_per_second, 12.5f);
    EXPECT_EQ(hp.time_marker_every_seconds, 2);
    // One chunk is 32000 samples, 2 s at 16000 Hz; at 12.5 tokens per second that makes 25 audio
    // tokens.
    EXPECT_EQ(hp.n_samples, 32000);
    // The list is indexed by digit, so the order matters as much as the ids: decoding all ten in
    // sequence shows that entry k is the piece for digit k.
    EXPECT_EQ(m.vocab.decode(hp.digit_tokens.data(), 10), "0123456789");
    EXPECT_EQ(m.n_pieces, hp.vocab_size);
    EXPECT_EQ(m.vocab.token_to_piece(m.eos_id), "<|im_end|>");
    // Stops the test here on a wrong layer count, since the next two lines index the first layer.
    ASSERT_EQ(m.weights.dec_layers.size(), 2u);
    EXPECT_NE(m.weights.dec_layers[0].gate_up, nullptr);
    EXPECT_NE(m.weights.dec_layers[0].q_norm, nullptr);
}

// One edit that must still load, with what it leaves switched on. The three flags are separate
// because they do not move together: a shortened suffix keeps the instruction but loses the
// vocabulary feature.
struct Loads {
    const char * name;
    std::function<void(gguf_context *)> keys;
    bool vocabulary;     // the VOCABULARY feature
    bool instruction;    // an instruction kept
    bool time_markers;
};

TEST(MossLoad, OptionalKeysAndTheVocabularyRoundTrip) {
    const Loads cases[] = {
        {"no tail tokens: no instruction",
         [](gguf_context * g) { gguf_remove_key(g, "stt.moss.prompt_instruction_tail_tokens"); }, false, false, true},
        {"suffix one token off the instruction",
         [](gguf_context * g) {
             // The suffix loses its last token while the instruction text, head and tail stay in
             // the file. The instruction is therefore still kept, but the suffix no longer agrees
             // with it token for token and the VOCABULARY feature is withheld.
             std::vector<int32_t> suffix = ids_of(g, "stt.moss.prompt_suffix_tokens");
             suffix.pop_back();
             set_ids(g, "stt.moss.prompt_suffix_tokens", suffix);
         },
         false, true, true},
        {"no enable_time_marker, no tie key",
         [](gguf_context * g) {
             // With both keys gone the MossHParams defaults hold, and both are true. An explicit
             // false for the tie key is refused in the test below, so absence must not be read as
             // false.
             gguf_remove_key(g, "stt.moss.enable_time_marker");
             gguf_remove_key(g, "stt.moss.decoder.tie_word_embeddings");
         },
         true, true, true},
        {"time markers off", [](gguf_context * g) { gguf_set_val_bool(g, "stt.moss.enable_time_marker", false); },
         true, true, false},
    };
    for (const Loads & c : cases) {
        SCOPED_TRACE(c.name);
        // The edited copy is made afresh for each case from a key edit alone; the two empty
        // members would name tensors to leave out and tensors to reshape. It is declared before
        // the model, so the file outlives it.
        const EditedFile file({c.keys, {}, {}});
        const Model model = load(file.path());
        ASSERT_TRUE(model);
        const ms::MossModel & m = inner(model);
        EXPECT_EQ(m.has_feature(MURMEX_FEATURE_VOCABULARY), c.vocabulary);
        EXPECT_EQ(!m.hparams.prompt_instruction.empty(), c.instruction);
        EXPECT_EQ(m.hparams.enable_time_marker, c.time_markers);
        // Expected in all cases: diarization depends on neither the instruction nor the time
        // markers.
        EXPECT_TRUE(m.has_feature(MURMEX_FEATURE_DIARIZATION));
    }
}

// One fault, and a part of the log line that must name it. The status is the same for the whole
// table, so the message is what tells one check from another.
struct Refusal {
    const char * name;
    FileEdit edit;
    const char * message;
};

TEST(MossLoad, FaultsInTheFileAreRefusedWithStatus4) {
    // NaN gets a case of its own because it compares false with any bound: a test written as `v <=
    // 0` would let it through. Infinity passes that test too and needs a finiteness check.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // These helpers each build an edit that touches one key and leaves the tensors alone. The
    // lambdas capture by value, since they run later, when the case is loaded; the key pointers
    // are string literals and stay valid until then.
    const auto u32 = [](const char * key, uint32_t v) {
        return FileEdit{[=](gguf_context * g) { gguf_set_val_u32(g, key, v); }, {}, {}};
    };
    const auto f32 = [](const char * key, float v) {
        return FileEdit{[=](gguf_context * g) { gguf_set_val_f32(g, key, v); }, {}, {}};
    };
    const auto str = [](const char * key, const char * v) {
        return FileEdit{[=](gguf_context * g) { gguf_set_val_str(g, key, v); }, {}, {}};
    };
    // Reads the list, lets `change` alter it and writes it back as int32, so the type stays right
    // and the content alone is at fault. The outer lambda holds its own copy of `change`, which
    // therefore outlives the call that built the edit.
    const auto ids = [](const char * key, std::function<void(std::vector<int32_t> &)> change) {
        return FileEdit{[=](gguf_context * g) {
                            std::vector<int32_t> v = ids_of(g, key);
                            change(v);
                            set_ids(g, key, v);
                        },
                        {},
                        {}};
    };
    // The numbers sit next to the limits. The vocabulary has 392 pieces, so 391 is the last valid
    // id and 392 the first one refused. (1u << 24) + 1 is 16777217, one above count_limit. An
    // adaptor input of 128 fails because 64 × 4 = 256 is needed, and 3 heads fail because 64
    // leaves a remainder of 1. Cases that change one side of a pair, such as the mel counts 20 and
    // 16, check the agreement of two values that are each valid alone.
    const Refusal cases[] = {
        {"11 digit tokens", ids("stt.moss.digit_tokens", [](auto & v) { v.push_back(v[0]); }),
         "stt.moss.digit_tokens must have 10 entries, got 11"},
        {"empty prefix", ids("stt.moss.prompt_prefix_tokens", [](auto & v) { v.clear(); }),
         "KV stt.moss.prompt_prefix_tokens is an empty array"},
        {"prefix as strings",
         {[](gguf_context * g) {
              // A string array under a key that must hold int32: the key is present and not empty,
              // so the type check has to catch it before the data is read as integers.
              const char * s[] = {"a"};
              gguf_set_arr_str(g, "stt.moss.prompt_prefix_tokens", s, 1);
          },
          {},
          {}},
         "has wrong type (want i32 array)"},
        {"no suffix", {[](gguf_context * g) { gguf_remove_key(g, "stt.moss.prompt_suffix_tokens"); }, {}, {}},
         "missing required KV stt.moss.prompt_suffix_tokens"},
        {"prefix id past the vocabulary", ids("stt.moss.prompt_prefix_tokens", [](auto & v) { v[0] = 392; }),
         "outside the vocabulary"},
        {"negative digit id", ids("stt.moss.digit_tokens", [](auto & v) { v[3] = -1; }), "outside the vocabulary"},
        {"tail id past the vocabulary",
         ids("stt.moss.prompt_instruction_tail_tokens", [](auto & v) { v.back() = 1000; }), "outside the vocabulary"},
        {"suffix id past the vocabulary", ids("stt.moss.prompt_suffix_tokens", [](auto & v) { v[1] = 392; }),
         "outside the vocabulary"},
        {"audio id past the vocabulary", u32("stt.moss.audio_token_id", 392), "audio_token_id 392"},
        {"eos past the vocabulary", u32("tokenizer.ggml.eos_token_id", 392), ""},
        {"front-end mels differ from the encoder's", u32("stt.frontend.num_mels", 20),
         "stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {"tokens per second 0", f32("stt.moss.audio_tokens_per_second", 0.0f), "audio_tokens_per_second"},
        {"tokens per second negative", f32("stt.moss.audio_tokens_per_second", -12.5f), "audio_tokens_per_second"},
        {"tokens per second NaN", f32("stt.moss.audio_tokens_per_second", nan), "audio_tokens_per_second"},
        {"tokens per second infinite", f32("stt.moss.audio_tokens_per_second", inf), "audio_tokens_per_second"},
        {"negative norm epsilon", f32("stt.moss.decoder.rms_norm_eps", -1e-6f), "rms_norm_eps\" = -1e-06 is outside"},
        {"no chunk: zero sample rate and no n_samples",
         {[](gguf_context * g) {
              // Both edits are needed. While n_samples is present it gives the chunk length;
              // without it the length is 30 s times the sample rate, which is zero samples only
              // when the rate is 0 too.
              gguf_remove_key(g, "stt.frontend.n_samples");
              gguf_set_val_u32(g, "stt.frontend.sample_rate", 0);
          },
          {},
          {}},
         "audio chunk has no samples"},
        {"n_samples above 2^24", u32("stt.frontend.n_samples", (1u << 24) + 1), "stt.frontend.n_samples"},
        {"positions above 2^24", u32("stt.moss.decoder.max_position_embeddings", (1u << 24) + 1),
         "stt.moss.decoder.max_position_embeddings"},
        {"tokenizer one piece longer", u32("stt.moss.decoder.vocab_size", 391),
         "tokenizer vocab (392) != decoder vocab_size (391)"},
        {"adaptor width", u32("stt.moss.adaptor.input_dim", 128), "adaptor_input_dim (128) != dec_hidden (64) * merge (4)"},
        {"untied head",
         {[](gguf_context * g) { gguf_set_val_bool(g, "stt.moss.decoder.tie_word_embeddings", false); }, {}, {}},
         "tie_word_embeddings=false"},
        {"relu encoder", str("stt.moss.encoder.activation", "relu"), "unsupported encoder activation"},
        {"gelu decoder", str("stt.moss.decoder.hidden_act", "gelu"), "unsupported decoder hidden_act"},
        {"stft front end", str("stt.frontend.type", "stft"), "unsupported frontend type"},
        {"heads do not split the width", u32("stt.moss.encoder.n_heads", 3), "not divisible by n_heads"},
        {"kv heads do not split the heads", u32("stt.moss.decoder.n_kv_heads", 3), "not divisible by n_kv_heads"},
        {"no token embedding", {{}, {"dec.token_embd.weight"}, {}}, "missing tensor \"dec.token_embd.weight\""},
        {"token embedding one row short", {{}, {}, {{"dec.token_embd.weight", {64, 391}}}},
         "dec.token_embd.weight shape [64,391], expected [64,392]"},
        {"no q_norm", {{}, {"dec.blocks.1.attn.q_norm.weight"}, {}}, "dec.blocks.1.attn.q_norm.weight"},
        {"filterbank of the wrong size", {{}, {}, {{"frontend.mel_filterbank", {100}}}}, ""},
    };
    for (const Refusal & c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, started before the load, so that a message logged for an
        // earlier fault cannot satisfy this one.
        LogCapture logs;
        // EXPECT rather than ASSERT: a case that fails is reported under its trace name and the
        // rest of the table still runs.
        EXPECT_EQ(load_status(c.edit), MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(logs.contains(c.message));
    }
}

} // namespace
} // namespace moss_test
