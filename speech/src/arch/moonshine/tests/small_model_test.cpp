// Loading and decoding rules of the Moonshine family on small models with seeded random weights.

#include "arch/moonshine/moonshine.h"
#include "loaded_model.h"
#include "small_model.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace moonshine_test {
namespace {

// Collects log lines for as long as it lives, so a test can check which message a load or decode
// gave. The sink holds this object's address, hence no copying. The destructor unhooks it before
// the vector goes away; without that, a later log call would write into a dead object.
class LogLines {
public:
    LogLines() { murmex_log_set(&LogLines::keep, this); }
    ~LogLines() { murmex_log_set(nullptr, nullptr); }
    LogLines(const LogLines &) = delete;
    LogLines & operator=(const LogLines &) = delete;

    // Substring search, so a test may give only the telling part of a message. The default level
    // of -1 accepts a line of any level; a level of 0 or more must match exactly.
    bool contains(const std::string & part, int level = -1) const {
        for (const auto & [l, text] : lines) {
            if ((level < 0 || l == level) && text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<int, std::string>> lines;

private:
    // Static so that it fits a plain function pointer; the object comes back through the user
    // pointer. The text is copied into a std::string, so it need not outlive the call.
    static void keep(int level, const char * text, void * self) {
        static_cast<LogLines *>(self)->lines.emplace_back(level, text);
    }
};

// The process id keeps test processes that run side by side from writing the same file. Within one
// process the same name gives the same path again.
std::string temp_path(const std::string & name) {
    return (std::filesystem::temp_directory_path() / ("moonshine-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// Removes its file on scope exit, also when a test returns early. Removing a path that was never
// created is no error.
struct TempFile {
    explicit TempFile(const std::string & name) : path(temp_path(name)) {}
    ~TempFile() { std::filesystem::remove(path); }
    std::string path;
};

// Writes the spec to a temporary file and opens it. The file is deleted on return, so a loaded
// model can't reopen it by path later. A failed write returns INVALID_ARGUMENT, which is neither
// the OK nor the GGUF_LOAD_ERROR that callers expect, so it can't pass for a refused model.
murmex_status load(const SmallModel & spec, LoadedModel & m) {
    TempFile file("model.gguf");
    std::string why;
    if (!spec.write(file.path, why)) {
        ADD_FAILURE() << why;
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    return m.open(file.path);
}

TEST(MoonshineLoad, SmallModelLoadsWithTheDefaultsOfOptionalKeys) {
    LoadedModel m;
    ASSERT_EQ(load(SmallModel{}, m), MURMEX_STATUS_OK);
    // The downcast reaches fields that the public interface doesn't show. It relies on the file
    // having been loaded as a Moonshine model, which the assertion above must settle first.
    const auto * model = static_cast<const murmex::moonshine::MoonshineModel *>(m.model);
    EXPECT_EQ(model->hparams.enc_n_kv_heads, 2);
    EXPECT_EQ(model->hparams.dec_n_kv_heads, 2);
    EXPECT_FLOAT_EQ(model->hparams.rope_theta, 10000.0f);
    EXPECT_EQ(model->variant, "moonshine");
    EXPECT_EQ(model->roles, static_cast<uint32_t>(MURMEX_ROLE_ASR));
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    ASSERT_EQ(murmex_model_get_capabilities(m.model, &caps), MURMEX_STATUS_OK);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 250 * 16);
    EXPECT_EQ(caps.max_timestamp_kind, 0);
    EXPECT_EQ(caps.supports_translate, 0);
}

TEST(MoonshineLoad, StemGeometryOfTheTrainedModels) {
    murmex::moonshine::HParams hp;
    hp.conv_kernel_sizes = {127, 7, 3};
    hp.conv_strides = {64, 3, 2};
    // Each layer gives (n - kernel) / stride + 1 frames, rounded down. 16000 samples become 15873
    // / 64 + 1 = 249, then 242 / 3 + 1 = 81, then 78 / 2 + 1 = 40.
    EXPECT_EQ(murmex::moonshine::encoder_frames(hp, 16000), 40);
    // The least input for one frame: 895 gives 13, then 3, then 1. One sample fewer gives 12, then
    // 2, which is shorter than the last kernel of 3, so the result is 0.
    EXPECT_EQ(murmex::moonshine::encoder_frames(hp, 895), 1);
    EXPECT_EQ(murmex::moonshine::encoder_frames(hp, 894), 0);
    // Shorter than the first kernel of 127. The result must be 0, not a value from a negative
    // difference.
    EXPECT_EQ(murmex::moonshine::encoder_frames(hp, 126), 0);
}

// One row of the table: a change to an otherwise valid small model and the outcome it must have.
// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The message need only be a part of the logged line.
struct Fault {
    const char * name;
    std::function<void(SmallModel &)> change;
    const char * message; // empty: the file loads
};

class MoonshineLoadFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(MoonshineLoadFaults, AreRefusedWithTheirMessage) {
    const Fault & f = GetParam();
    SmallModel spec;
    f.change(spec);
    // Must exist before the load, since the messages under test are logged while the file is being
    // opened.
    LogLines log;
    LoadedModel m;
    const murmex_status status = load(spec, m);
    if (std::string(f.message).empty()) {
        EXPECT_EQ(status, MURMEX_STATUS_OK);
        return;
    }
    EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
    // A refused file must leave no model behind, besides returning the error status.
    EXPECT_EQ(m.model, nullptr);
    EXPECT_TRUE(log.contains(f.message, MURMEX_LOG_ERROR)) << f.message;
}

// Sets or overrides one key at write time. It assigns the single edit hook, so a second call on
// the same spec replaces the first change. The lambda keeps the key as a pointer, so pass a
// literal or something that lives until the file is written.
void set_u32(SmallModel & s, const char * key, uint32_t value) {
    s.edit = [key, value](test_support::GgufWriter & w) { w.set_u32(key, value); };
}

// Each row changes a fresh default spec, so rows don't affect one another. Several sit right at a
// border: rotary factor 1 loads and 1.01 doesn't. The position limit 0x80000000 must be reported
// as 2147483648, so the range check has to see it before any narrowing to a signed 32-bit int,
// where it would turn negative.
const Fault faults[] = {
    {"n_layers_as_int32",
     [](SmallModel & s) {
         // The value 1 is in range; only the stored type is wrong. Scalars must be uint32, whereas
         // the stem arrays below may also be int32.
         s.edit = [](test_support::GgufWriter & w) { w.set_i32("stt.moonshine.encoder.n_layers", 1); };
     },
     "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
    {"missing_eos",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             gguf_remove_key(w.context(), "stt.moonshine.eos_token_id");
         };
     },
     "\"stt.moonshine.eos_token_id\" missing"},
    {"channels_disagree",
     [](SmallModel & s) {
         // The last stem layer feeds the encoder directly, so its channel count must equal the
         // model width of 16. The 32 in the middle is free.
         s.channels = {16, 32, 17};
     },
     "moonshine: conv stem channels [16, 32, 17] disagree with enc_d_model=16"},
    {"two_stem_layers",
     [](SmallModel & s) {
         s.kernels = {5, 3};
     },
     "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=2, strides=3)"},
    {"stride_zero",
     [](SmallModel & s) {
         // The index in the message counts from 0, so the second stride is strides[1].
         s.strides = {4, 0, 2};
     },
     "moonshine: KV \"stt.moonshine.conv_stem.strides[1]\" = 0 is outside [1, 65536]"},
    {"rotary_factor_one",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             w.set_f32("stt.moonshine.partial_rotary_factor", 1.0f);
         };
     },
     ""},
    {"rotary_factor_zero",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             w.set_f32("stt.moonshine.partial_rotary_factor", 0.0f);
         };
     },
     "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
    {"rotary_factor_above_one",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             w.set_f32("stt.moonshine.partial_rotary_factor", 1.01f);
         };
     },
     "moonshine: invalid partial_rotary_factor=1.01"},
    {"rotary_factor_rotating_nothing",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             // Inside (0, 1], so the range check lets it pass and a second rule has to refuse it.
             // Even over the full width of 16 it would cover 0.8 of a dimension, and a rotation
             // needs two.
             w.set_f32("stt.moonshine.partial_rotary_factor", 0.05f);
         };
     },
     "moonshine: partial_rotary_factor=0.05 rotates no pair"},
    {"rope_theta_as_u32", [](SmallModel & s) { set_u32(s, "stt.moonshine.rope_theta", 10000); },
     "moonshine: optional KV \"stt.moonshine.rope_theta\" has wrong type"},
    {"int32_stem_arrays",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             const int32_t strides[] = {4, 2, 2};
             w.set_array("stt.moonshine.conv_stem.strides", GGUF_TYPE_INT32, strides, 3);
         };
     },
     ""},
    {"float_stem_array",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             // Whole numbers, so only the element type can be the reason for refusal.
             const float strides[] = {4, 2, 2};
             w.set_array("stt.moonshine.conv_stem.strides", GGUF_TYPE_FLOAT32, strides, 3);
         };
     },
     "moonshine: required KV \"stt.moonshine.conv_stem.strides\" missing or wrong type"},
    {"stem_not_an_array", [](SmallModel & s) { set_u32(s, "stt.moonshine.conv_stem.channels", 16); },
     "moonshine: required KV \"stt.moonshine.conv_stem.channels\" missing or wrong type"},
    // The step window doubles up to the position limit; a limit near INT32_MAX would overflow it.
    {"huge_position_limit",
     [](SmallModel & s) { set_u32(s, "stt.moonshine.decoder.max_position_embeddings", 0x7fffffffu); },
     "moonshine: KV \"stt.moonshine.decoder.max_position_embeddings\" = 2147483647 is outside [1, 65536]"},
    {"position_limit_past_uint31",
     [](SmallModel & s) { set_u32(s, "stt.moonshine.decoder.max_position_embeddings", 0x80000000u); },
     "max_position_embeddings\" = 2147483648 is outside"},
    {"eos_past_the_vocabulary", [](SmallModel & s) { set_u32(s, "stt.moonshine.eos_token_id", 1u << 20); },
     "moonshine: KV \"stt.moonshine.eos_token_id\" = 1048576 is outside [0, "},
    {"no_encoder_layers", [](SmallModel & s) { set_u32(s, "stt.moonshine.encoder.n_layers", 0); },
     "moonshine: KV \"stt.moonshine.encoder.n_layers\" = 0 is outside [1, 1024]"},
    {"encoder_activation",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) { w.set_str("stt.moonshine.encoder.activation", "relu"); };
     },
     "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
    {"untied_head",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) {
             w.set_bool("stt.moonshine.decoder.tie_word_embeddings", false);
         };
     },
     "tie_word_embeddings=false is not supported"},
    {"attention_bias",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) { w.set_bool("stt.moonshine.attention_bias", true); };
     },
     "attention_bias=true is not supported"},
    {"mel_frontend",
     [](SmallModel & s) {
         s.edit = [](test_support::GgufWriter & w) { w.set_str("stt.frontend.type", "mel"); };
     },
     "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
    {"sample_rate", [](SmallModel & s) { set_u32(s, "stt.frontend.sample_rate", 8000); },
     "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
    {"two_groups", [](SmallModel & s) { set_u32(s, "stt.moonshine.conv_stem.groupnorm_num_groups", 2); },
     "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
    {"heads_do_not_divide", [](SmallModel & s) { set_u32(s, "stt.moonshine.decoder.n_heads", 3); },
     "moonshine: dec d_model (16) not divisible by n_heads (3)"},
    {"d_model_differs", [](SmallModel & s) { set_u32(s, "stt.moonshine.decoder.d_model", 32); },
     "moonshine: encoder d_model (16) != decoder d_model (32); cross-attn would mismatch"},
    {"missing_tensor", [](SmallModel & s) { s.omit = {"dec.blocks.0.cross_attn.v.weight"}; },
     "moonshine: missing tensor \"dec.blocks.0.cross_attn.v.weight\""},
    {"wrong_shape",
     [](SmallModel & s) {
         s.reshaped = "enc.blocks.0.ffn.fc1.weight";
         // Same rank and the right row length of 16, with only the second dimension off by one:
         // the check has to compare every dimension.
         s.reshaped_ne = {16, 31};
     },
     "moonshine: tensor \"enc.blocks.0.ffn.fc1.weight\" shape mismatch"},
    {"norm_as_matrix",
     [](SmallModel & s) {
         s.reshaped = "dec.final_norm.weight";
         // The first dimension is right for a vector of 16, so the fault shows only if the
         // trailing dimensions are checked to be 1.
         s.reshaped_ne = {16, 2};
     },
     "has unexpected non-1 ne[1]=2"},
    {"quantised_matrices",
     [](SmallModel & s) {
         // Q8_0 rows hold blocks of 32 values.
         s.d = 32;
         // The last entry has to follow the new width of 32, or the load would stop at the channel
         // check.
         s.channels = {32, 64, 32};
         // Rows of the decoder's second feed-forward matrix are this long, so it must be a
         // multiple of 32 as well.
         s.dec_ffn = 32;
         s.matrix_type = GGML_TYPE_Q8_0;
     },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Moonshine, MoonshineLoadFaults, ::testing::ValuesIn(faults),
                         [](const auto & info) { return std::string(info.param.name); });

// A fixed pattern rather than random numbers, so equal lengths give equal samples in every run.
// Values lie in [-0.25, 0.25): sample 0 is -0.25, and sample 1 is 0.5 * 0.919 - 0.25 = 0.2095.
std::vector<float> noise(int n) {
    std::vector<float> samples(static_cast<size_t>(n));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5f * static_cast<float>(((i * 7919u) % 1000u)) / 1000.0f - 0.25f;
    }
    return samples;
}

// With a zero final norm every logit is 0 and the decoder picks token 0 each time.
TEST(MoonshineDecode, FirstTokenEndOfStreamGivesAnEmptyResult) {
    SmallModel spec;
    spec.final_norm = 0.0f;
    spec.eos = 0;
    LoadedModel m;
    ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
    // Starts as a failure, so the OK below must have been set by the transcription.
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
    EXPECT_EQ(m.transcribe(noise(samples_for_frames(spec, 6)), status), "");
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    EXPECT_EQ(murmex_n_segments(m.session), 0);
}

TEST(MoonshineDecode, PositionCapTruncates) {
    SmallModel spec;
    spec.final_norm = 0.0f; // token 0 forever, never the end of stream (2)
    LoadedModel m;
    ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
    LogLines log;
    murmex_status status = MURMEX_STATUS_OK;
    m.transcribe(noise(samples_for_frames(spec, 6)), status);
    EXPECT_EQ(status, MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(
        log.contains("moonshine run: output truncated at 16 tokens — decode reached the position cap (16)",
                     MURMEX_LOG_WARN));
    const auto * session = static_cast<const murmex::moonshine::MoonshineSession *>(m.session);
    // The budget is never below 24 tokens, so the cap of 16 is what ends this decode, with the
    // cache filled exactly to its last position.
    EXPECT_EQ(session->kv.n_past, 16);
    EXPECT_EQ(murmex_n_segments(m.session), 1);
}

// Six frames of audio allow 6.5 tokens a second plus 24: the decode ends there, far before the cap.
TEST(MoonshineDecode, ShortAudioStopsAtItsGenerationBudget) {
    SmallModel spec;
    spec.final_norm = 0.0f;
    spec.max_positions = 100;
    // Both roads have to stop at the same token. The variable is set before the load and cleared
    // right after the transcription, so the next model isn't affected.
    for (const bool device_road : {false, true}) {
        if (device_road) {
            setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
        }
        LoadedModel m;
        ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
        LogLines log;
        murmex_status status = MURMEX_STATUS_OK;
        const int n = samples_for_frames(spec, 6);
        m.transcribe(noise(n), status);
        unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU");
        // 6.5 tokens a second at 16000 Hz is 13 * n / 32000, rounded down. One second would allow
        // 6 + 24 = 30 tokens.
        const int budget = 13 * n / 32000 + 24;
        EXPECT_EQ(status, MURMEX_STATUS_OUTPUT_TRUNCATED) << device_road;
        EXPECT_TRUE(log.contains("moonshine run: output truncated at " + std::to_string(budget) +
                                     " tokens — decode reached the generation budget (" +
                                     std::to_string(budget) + ")",
                                 MURMEX_LOG_WARN))
            << device_road;
        const auto * session = static_cast<const murmex::moonshine::MoonshineSession *>(m.session);
        EXPECT_EQ(session->kv.n_past, budget) << device_road;
    }
}

TEST(MoonshineDecode, RepeatingTailStopsWithRepetition) {
    SmallModel spec;
    spec.final_norm = 0.0f;
    spec.max_positions = 100; // the guard sees 64 equal tokens before the cap
    // Twelve seconds allow the whole cap; a coarse stem keeps the encoder small.
    spec.kernels = {64, 3, 3};
    // 190 frames need 759 frames before the last layer, 3035 before the second and 194240 samples,
    // about 12.1 seconds. The budget is then 78 + 24 = 102, above the cap of 100, so neither limit
    // comes before the repetition guard.
    spec.strides = {64, 4, 4};
    for (const bool device_road : {false, true}) {
        if (device_road) {
            setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
        }
        LoadedModel m;
        ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
        LogLines log;
        murmex_status status = MURMEX_STATUS_OK;
        m.transcribe(noise(samples_for_frames(spec, 190)), status);
        unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU");
        EXPECT_EQ(status, MURMEX_STATUS_OUTPUT_REPETITION) << device_road;
        EXPECT_TRUE(log.contains("output began repeating a 1-token block"));
        EXPECT_FALSE(log.contains("output truncated"));
    }
}

// Zero-padded heads change no result, on the per-step road, the fixed step graph and without flash kernels.
TEST(MoonshineDecode, PaddedHeadsGiveTheSameTokens) {
    SmallModel plain;
    SmallModel padded;
    padded.edit = [](test_support::GgufWriter & w) {
        w.set_u32("stt.moonshine.pad_head_dim_to_multiple_of", 16);
    };
    const std::vector<float> samples = noise(samples_for_frames(plain, 7));
    for (const char * road : {"", "MURMEX_TEST_GPU_ROADS_ON_CPU", "MURMEX_NO_FLASH"}) {
        if (*road != '\0') {
            setenv(road, "1", 1);
        }
        LoadedModel a;
        LoadedModel b;
        ASSERT_EQ(load(plain, a), MURMEX_STATUS_OK);
        ASSERT_EQ(load(padded, b), MURMEX_STATUS_OK);
        murmex_status status_a = MURMEX_STATUS_OK;
        murmex_status status_b = MURMEX_STATUS_OK;
        const std::string text = a.transcribe(samples, status_a);
        // Two empty texts would also be equal, so the comparison below means something only if
        // this one isn't empty.
        EXPECT_FALSE(text.empty()) << road;
        EXPECT_EQ(b.transcribe(samples, status_b), text) << road;
        EXPECT_EQ(status_b, status_a) << road;
        if (*road != '\0') {
            unsetenv(road);
        }
    }
}

TEST(MoonshineDecode, TooShortInputIsRefused) {
    SmallModel spec;
    LoadedModel m;
    ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
    LogLines log;
    murmex_status status = MURMEX_STATUS_OK;
    // A shortage of audio, from one sample up to one encoder frame, is not a fault of the model file.
    for (const int n : {1, 16, samples_for_frames(spec, 1) - 1}) {
        SCOPED_TRACE(n);
        m.transcribe(noise(n), status);
        EXPECT_EQ(status, MURMEX_STATUS_INPUT_TOO_SHORT);
        EXPECT_TRUE(log.contains("moonshine encoder: input too short"));
    }
    // Exactly enough for one frame. How a decode on random weights ends isn't fixed, so only the
    // two statuses that would blame the length or the file are ruled out.
    m.transcribe(noise(samples_for_frames(spec, 1)), status);
    EXPECT_NE(status, MURMEX_STATUS_INPUT_TOO_SHORT);
    EXPECT_NE(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
}

// A second run of equal length must reuse the cache buffer and still give the same text, so
// nothing left from the first run may leak into it. For the longer input the cross length is
// checked, not the address, as a new buffer may land at the old one.
TEST(MoonshineDecode, CacheIsKeptForEqualLengthsAndReplacedOtherwise) {
    SmallModel spec;
    LoadedModel m;
    ASSERT_EQ(load(spec, m), MURMEX_STATUS_OK);
    const auto * session = static_cast<const murmex::moonshine::MoonshineSession *>(m.session);
    murmex_status status = MURMEX_STATUS_OK;
    const std::string first = m.transcribe(noise(samples_for_frames(spec, 6)), status);
    const ggml_backend_buffer_t buffer = session->kv.buffer;
    EXPECT_EQ(m.transcribe(noise(samples_for_frames(spec, 6)), status), first);
    EXPECT_EQ(session->kv.buffer, buffer);
    m.transcribe(noise(samples_for_frames(spec, 9)), status);
    EXPECT_EQ(session->kv.n_cross, 9);
}

} // namespace
} // namespace moonshine_test
