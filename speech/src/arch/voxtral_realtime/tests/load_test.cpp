// Loading the converted model and copies of it with one key or tensor changed: what loads, what is
// refused with which message, and the capabilities the family advertises.

#include "log_capture.h"
#include "support.h"

#include <gtest/gtest.h>

namespace vr_test {
namespace {

using murmex_test::LogCapture;

// Loads the converted model and edited copies of it, and checks the fields, the status and the log
// messages that come out. Edits are written as closures over the GGUF context plus lists of
// tensors, and edited_model turns each into a file path for load. Two tables drive most of the
// work: one of changes that must still load with a fallback value, one of changes that must be
// refused. The last test covers a file that loads but turns streaming off.
const char * const prefix = "stt.voxtral_realtime.";

// The key is captured by value because the closure runs later, when the temporary string built in
// a table row is no longer the caller's concern.
std::function<void(gguf_context *)> set_u32(const std::string & key, uint32_t value) {
    return [key, value](gguf_context * g) { gguf_set_val_u32(g, key.c_str(), value); };
}

// Takes a key out entirely, which tests the loader's fallback or its refusal for a missing key, as
// opposed to a bad value.
std::function<void(gguf_context *)> remove(const std::string & key) {
    return [key](gguf_context * g) { gguf_remove_key(g, key.c_str()); };
}

TEST(VoxtralRealtimeLoad, TheReferenceModel) {
    Model m = load(model_path());
    ASSERT_NE(m, nullptr);
    const vr::Model & vm = inner(m);
    EXPECT_EQ(vm.variant, "voxtral-realtime-test");
    EXPECT_EQ(vm.special.bos_id, 1);
    EXPECT_EQ(vm.special.eos_id, 2);
    EXPECT_EQ(vm.special.streaming_pad_id, 32);
    EXPECT_EQ(vm.special.n_left_pad_tokens, 32);
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    ASSERT_EQ(murmex_model_get_capabilities(m.get(), &caps), MURMEX_STATUS_OK);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.supports_streaming, 1);
    EXPECT_EQ(caps.supports_spec_decode, 1);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    // Every decoder layer must have found its gate_up tensor, not just the first.
    for (const vr::DecoderLayer & l : vm.tensors.dec) {
        EXPECT_NE(l.gate_up, nullptr);
    }
}

TEST(VoxtralRealtimeLoad, FilesThatLoad) {
    // Each row has a name, the edit and a check on the loaded model. The four parts of an edit are
    // a change to the keys, tensors to leave out, and the name and new values of a tensor to
    // replace.
    const struct {
        const char * name;
        Edit edit;
        std::function<void(const vr::Model &)> check;
    } cases[] = {
        {"no pad key", {remove(std::string(prefix) + "streaming_pad_token_id"), {}, {}, {}},
         [](const vr::Model & m) { EXPECT_EQ(m.special.streaming_pad_id, 32); }},
        {"no tie key", {remove(std::string(prefix) + "decoder.tie_word_embeddings"), {}, {}, {}},
         [](const vr::Model & m) { EXPECT_TRUE(m.hparams.tie_word_embeddings); }},
        {"no variant", {remove("stt.variant"), {}, {}, {}},
         [](const vr::Model & m) { EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602"); }},
        {"no front-end tables", {{}, {"frontend.mel_filterbank", "frontend.window"}, {}, {}},
         [](const vr::Model & m) { EXPECT_NE(m.frontend, nullptr); }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        murmex_status status = MURMEX_STATUS_OK;
        // The name also goes to edited_model, so each row here has a file name of its own.
        Model m = load(edited_model(c.name, c.edit), &status);
        // Comes before the check, which reads the model and would have nothing to read after a
        // failed load.
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        c.check(inner(m));
    }
}

TEST(VoxtralRealtimeLoad, FilesThatAreRefused) {
    const std::string p = prefix;
    // The message is a piece of text that must appear in the log. A null message, as for the
    // filterbank of 100 values, means that the status alone is checked. Counts are set just past
    // their limit where there is one: 401 against a vocabulary of 400 pieces, token id 400 where
    // the last valid id is 399, and 2^24 + 1 where 2^24 is the highest count allowed.
    const struct {
        const char * name;
        Edit edit;
        const char * message;
    } cases[] = {
        {"pad key of another type",
         {[&](gguf_context * g) { gguf_set_val_str(g, (p + "streaming_pad_token_id").c_str(), "32"); }, {}, {}, {}},
         "streaming_pad_token_id wrong type"},
        {"untied head",
         {[&](gguf_context * g) { gguf_set_val_bool(g, (p + "decoder.tie_word_embeddings").c_str(), false); }, {}, {}, {}},
         "decoder expects tied lm_head"},
        {"grouped encoder heads", {set_u32(p + "encoder.n_kv_heads", 2), {}, {}, {}}, "encoder expects full MHA"},
        {"odd encoder head width", {set_u32(p + "encoder.head_dim", 7), {}, {}, {}}, "head widths must be even"},
        {"one piece short of the vocabulary", {set_u32(p + "decoder.vocab_size", 401), {}, {}, {}},
         "tokenizer vocab (400) != decoder vocab_size (401)"},
        {"filterbank of the wrong size", {{}, {}, "frontend.mel_filterbank", std::vector<float>(100, 0.0f)}, nullptr},
        {"no time frequencies", {{}, {"dec.time_embed.inv_freq"}, {}, {}}, "dec.time_embed.inv_freq"},
        // The values the geometry divides by or sizes with.
        {"zero downsample", {set_u32(p + "projector.downsample_factor", 0), {}, {}, {}}, "input_dim"},
        {"zero mel frames per token", {set_u32(p + "projector.audio_length_per_tok", 0), {}, {}, {}}, "at least 1"},
        {"zero ada hidden", {set_u32(p + "time.ada_hidden", 0), {}, {}, {}}, "at least 1"},
        {"zero decoder window", {set_u32(p + "decoder.sliding_window", 0), {}, {}, {}}, "at least 1"},
        {"zero hop", {set_u32("stt.frontend.hop_length", 0), {}, {}, {}}, "at least 1"},
        {"a count above 2^24", {set_u32(p + "decoder.max_position_embeddings", (1u << 24) + 1), {}, {}, {}},
         "max_position_embeddings"},
        // Ids ggml looks up as embedding rows must lie inside the table.
        {"bos outside the vocabulary", {set_u32("tokenizer.ggml.bos_token_id", 400), {}, {}, {}}, "bos token id 400"},
        {"pad outside the vocabulary", {set_u32(p + "streaming_pad_token_id", 400), {}, {}, {}},
         "streaming_pad token id 400"},
        {"negative encoder norm epsilon",
         {[&](gguf_context * g) { gguf_set_val_f32(g, (p + "encoder.rms_norm_eps").c_str(), -1e-5f); }, {}, {}, {}},
         "encoder.rms_norm_eps\" = -1e-05 is outside [0, 1]"},
        {"negative decoder norm epsilon",
         {[&](gguf_context * g) { gguf_set_val_f32(g, (p + "decoder.rms_norm_eps").c_str(), -1e-5f); }, {}, {}, {}},
         "decoder.rms_norm_eps\" = -1e-05 is outside [0, 1]"},
        {"no eos", {remove("tokenizer.ggml.eos_token_id"), {}, {}, {}}, "tokenizer missing bos/eos id"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so a message logged for one file cannot satisfy the check of
        // the next.
        LogCapture log;
        // Starts as OK, so a load that returned null without setting the status would fail the
        // test.
        murmex_status status = MURMEX_STATUS_OK;
        Model m = load(edited_model("refused", c.edit), &status);
        EXPECT_EQ(m, nullptr);
        // The same status is expected for a bad key, a missing tensor and a tokenizer mismatch,
        // which leaves the log message to tell them apart.
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        if (c.message != nullptr) {
            // On failure the last logged line is printed, which shows the reason the loader
            // actually gave.
            EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back().second);
        }
    }
}

// The switch does not stop the file from loading or a session from opening; the refusal comes at
// the start of a stream.
TEST(VoxtralRealtimeLoad, AFileThatTurnsStreamingOff) {
    Model m = load(edited_model("no_stream", {[](gguf_context * g) { gguf_set_val_bool(g, "stt.capability.streaming", false); },
                                              {}, {}, {}}));
    ASSERT_NE(m, nullptr);
    Session s = open_session(m.get());
    // Null parameters are passed on purpose: the expected answer is that streaming is not
    // implemented for this model, not a complaint about arguments.
    EXPECT_EQ(murmex_stream_begin(s.get(), nullptr, nullptr), MURMEX_STATUS_NOT_IMPLEMENTED);
}

} // namespace
} // namespace vr_test
