// Loading: the keys and their checks, the longest audio a model advertises, the control tokens, the
// tensors, and the faults the loader refuses with a message and status 4.

#include "log_capture.h"
#include "small_model.h"
#include "support.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace voxtral_test {
namespace {

using murmex_test::LogCapture;
using test_support::GgufWriter;

// Writes small GGUF files, good and deliberately broken, and loads them through the same entry the
// other tests use. A case changes the SmallModel fixture or hangs an edit on it, load_small writes
// the file and loads it, and the status and model come back together in this struct. Good files
// are then checked for derived sizes, control ids and the audio limit; broken ones must give the
// load error, no model and a log line that names the fault.
struct Loaded {
    murmex_status status = MURMEX_STATUS_OK;
    Model model;
};

// The write is checked with EXPECT because ASSERT needs a function that returns void; after a
// failed write the load still runs and its status goes back to the caller.
Loaded load_small(const SmallModel & fixture, const std::string & name) {
    const std::string path = temp_path(name);
    std::string why;
    EXPECT_TRUE(fixture.write(path, why)) << why;
    Loaded out;
    out.model = load(path, &out.status);
    std::remove(path.c_str());
    return out;
}

// Runs on the writer's metadata before the file is written. A key that is not there is ignored, so
// a misspelt one would show up as a load that succeeds.
void remove_key(GgufWriter & w, const char * key) {
    gguf_remove_key(w.context(), key);
}

TEST(VoxtralLoad, TheExampleGeometryLoadsWithItsDefaultsAndCapabilities) {
    const Loaded l = load_small(SmallModel{}, "example");
    ASSERT_EQ(l.status, MURMEX_STATUS_OK);
    const vx::VoxtralModel & m = inner(l.model);
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(vx::window_samples(m.hparams), 480000);
    EXPECT_EQ(vx::tokens_per_window(m.hparams), 375);
    // The context of 4096 less a reserve of 464 tokens leaves 3632 audio tokens, and at 80 ms each
    // that is 290560 ms.
    EXPECT_EQ(m.capabilities.max_audio_ms, 290560);
    EXPECT_EQ(m.capabilities.native_sample_rate, 16000);
    EXPECT_EQ(m.capabilities.supports_translate, 1);
    EXPECT_TRUE(murmex_model_supports(l.model.get(), 9));
    EXPECT_TRUE(murmex_model_supports(l.model.get(), 3));
    EXPECT_EQ(m.control.inst, 3);
    EXPECT_EQ(m.control.inst_end, 4);
    EXPECT_EQ(m.control.begin_audio, 5);
    EXPECT_EQ(m.control.transcribe, 6);
    EXPECT_EQ(m.control.bos, 1);
    EXPECT_EQ(m.control.eos, 2);
    for (const vx::DecoderLayerWeights & layer : m.tensors.dec_layers) {
        ASSERT_NE(layer.gate_up, nullptr);
        // The gate and up matrices share one tensor, hence twice the intermediate size. That is
        // also why the loader refuses a file in which their types differ.
        EXPECT_EQ(layer.gate_up->ne[1], 2 * m.hparams.intermediate_size);
    }
}

struct AudioLimit {
    const char * name;
    int nb_max_frames;
    int max_pos;
    // Zero stands both for a missing frame count and for a context that the reserve uses up.
    int64_t expected_ms;
};

// The last two rows pin the reserve from both sides: 464 positions leave no room for audio, and
// 465 leave one token, which is 30000 ms / 375 = 80 ms.
TEST(VoxtralLoad, TheLongestAudioFollowsTheContextAfterItsReserve) {
    const AudioLimit cases[] = {
        {"example", 3000, 4096, 290560},
        {"no frame count", 0, 4096, 0},
        {"reserve only", 3000, 464, 0},
        {"one token more", 3000, 465, 30000 / 375},
    };
    for (const AudioLimit & c : cases) {
        SCOPED_TRACE(c.name);
        SmallModel fixture;
        fixture.nb_max_frames = c.nb_max_frames;
        fixture.max_pos = c.max_pos;
        const Loaded l = load_small(fixture, "limit");
        ASSERT_EQ(l.status, MURMEX_STATUS_OK);
        EXPECT_EQ(inner(l.model).capabilities.max_audio_ms, c.expected_ms);
    }
    // Products that pass 64 bits give no limit rather than a wrapped one.
    vx::HParams hp;
    hp.max_source_positions = 1500;
    hp.downsample_factor = 4;
    // Frames times hop is 2^48 samples, which at one sample a second is about 2^58 ms for a
    // window. Multiplied by roughly 2^24 tokens of context, this passes 2^63.
    hp.nb_max_frames = 1 << 24;
    hp.hop_length = 1 << 24;
    hp.sample_rate = 1;
    hp.max_position_embeddings = 1 << 24;
    EXPECT_EQ(vx::compute_max_audio_ms(hp), 0);
}

struct Refusal {
    const char * name;
    // Applied to the fixture before it is written. It sets fields directly, or sets f.edit to
    // alter the metadata through the writer.
    std::function<void(SmallModel &)> change;
    // Text that the log must contain; several cases give only the part that names the key or
    // tensor.
    const char * message;
};

TEST(VoxtralLoad, BrokenFilesAreRefusedWithTheirMessage) {
    const Refusal cases[] = {
        {"chunk length as INT32",
         [](SmallModel & f) { f.edit = [](GgufWriter & w) { w.set_i32("stt.frontend.chunk_length", 30); }; },
         "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
        {"one piece fewer than the decoder's vocabulary",
         [](SmallModel & f) {
             // The size is captured by value when the edit is made, because the edit runs later,
             // without access to f.
             f.edit = [n = f.vocab()](GgufWriter & w) { w.set_u32("stt.voxtral.decoder.vocab_size", n + 1); };
         },
         "tokenizer vocab (265) != decoder vocab_size (266)"},
        {"no eos", [](SmallModel & f) { f.eos = -1; }, "voxtral: GGUF tokenizer has no eos_token_id"},
        {"eos outside the table", [](SmallModel & f) { f.eos = 900; },
         "eos_token_id 900 outside the vocabulary"},
        {"audio id outside the table",
         [](SmallModel & f) {
             // Ids run from 0 to 264, so 265 is the first one outside the table.
             f.edit = [](GgufWriter & w) { w.set_u32("stt.voxtral.audio_token_id", 265); };
         },
         "audio_token_id 265 outside the vocabulary (265)"},
        {"bos outside the table",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) { w.set_u32("tokenizer.ggml.bos_token_id", 4000); };
         },
         "bos_token_id 4000 outside"},
        {"control piece missing",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) {
                 std::vector<std::string> pieces;
                 const int64_t key = gguf_find_key(w.context(), "tokenizer.ggml.tokens");
                 // The string array is replaced as a whole, so the pieces are copied out first and
                 // one of them is changed.
                 for (size_t i = 0; i < gguf_get_arr_n(w.context(), key); ++i) {
                     pieces.emplace_back(gguf_get_arr_str(w.context(), key, i));
                 }
                 // Renaming the piece keeps the count at 265, so the vocabulary size check still
                 // passes and the lookup by name is what fails.
                 pieces[6] = "[TRANSCRIBE_]";
                 w.set_strings("tokenizer.ggml.tokens", pieces);
             };
         },
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {"head width",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) { w.set_u32("stt.voxtral.encoder.head_dim", 3); };
         },
         "voxtral: encoder head_dim (3) != d_model/n_heads (4)"},
        {"projector width",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) { w.set_u32("stt.voxtral.projector.input_dim", 16); };
         },
         "voxtral: projector input_dim (16) != enc_d_model*downsample (32)"},
        {"positions not whole tokens", [](SmallModel & f) { f.positions = 1502; },
         "voxtral: max_source_positions (1502) not divisible by downsample (4)"},
        {"grouped heads",
         [](SmallModel & f) {
             // Four heads cannot be shared evenly among three key/value heads: 4 % 3 leaves 1.
             f.kv_heads = 3;
             f.heads = 4;
         },
         "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) { w.set_str("stt.voxtral.decoder.hidden_act", "gelu"); };
         },
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"front end type",
         [](SmallModel & f) { f.edit = [](GgufWriter & w) { w.set_str("stt.frontend.type", "fbank"); }; },
         "voxtral: unsupported frontend type \"fbank\""},
        {"missing required key",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) { remove_key(w, "stt.voxtral.decoder.rope_theta"); };
         },
         "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
        {"negative norm epsilon",
         [](SmallModel & f) {
             // Just below the lower end of the accepted range, so the sign alone causes the
             // refusal.
             f.edit = [](GgufWriter & w) { w.set_f32("stt.voxtral.decoder.rms_norm_eps", -1e-5f); };
         },
         "\"stt.voxtral.decoder.rms_norm_eps\" = -1e-05 is outside [0, 1]"},
        {"count above 2^24",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) { w.set_u32("stt.voxtral.decoder.intermediate_size", 1u << 25); };
         },
         "\"stt.voxtral.decoder.intermediate_size\""},
        {"window count above 2^24",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) { w.set_u32("stt.frontend.n_samples", 1u << 25); };
         },
         "\"stt.frontend.n_samples\""},
        {"a window without samples",
         [](SmallModel & f) {
             f.edit = [](GgufWriter & w) {
                 w.set_u32("stt.frontend.chunk_length", 0);
                 w.set_u32("stt.frontend.sample_rate", 0);
             };
         },
         "voxtral: audio window has no samples"},
        {"front end that cannot compute",
         [](SmallModel & f) { f.edit = [](GgufWriter & w) { w.set_u32("stt.frontend.win_length", 401); }; },
         "voxtral: the front-end settings cannot compute features"},
        {"gate and up types differ",
         [](SmallModel & f) {
             // Q4_K packs 256 values to a block, so a row must be a multiple of 256 wide before
             // the tensor can be written in that type at all.
             f.h = 256;
             f.gate_type = GGML_TYPE_Q4_K;
             f.up_type = GGML_TYPE_Q8_0;
         },
         "voxtral: ffn gate/up dtype mismatch at layer 0"},
        {"tied head still needs its tensor",
         [](SmallModel & f) {
             // Setting the tie flag does not excuse the missing tensor: the load still fails and
             // names it.
             f.omit = {"dec.output.weight"};
             f.edit = [](GgufWriter & w) { w.set_bool("stt.voxtral.decoder.tie_word_embeddings", true); };
         },
         "dec.output.weight"},
        {"missing tensor", [](SmallModel & f) { f.omit = {"enc.ln_post.bias"}; }, "enc.ln_post.bias"},
    };
    for (const Refusal & c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so one fault never carries over into the next.
        SmallModel fixture;
        c.change(fixture);
        LogCapture logs;
        const Loaded l = load_small(fixture, "refusal");
        EXPECT_EQ(l.status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_FALSE(l.model);
        // On a mismatch the last captured line is printed; the empty check is needed because
        // back() on an empty vector is undefined.
        EXPECT_TRUE(logs.contains(c.message)) << (logs.lines.empty() ? "" : logs.lines.back().second);
    }
}

} // namespace
} // namespace voxtral_test
