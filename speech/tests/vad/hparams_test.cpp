// GGUF geometry checks of the Silero loader, on copies of the real file with one thing changed.

#include "log_capture.h"
#include "vad_fixtures.h"

#include <ggml.h>
#include <gguf.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vad_test {
namespace {

// Copies the real v6.2 file, lets `edit` change keys (and tensors through the data context), writes it.
std::filesystem::path edited_copy(const TempDir & dir,
                                  const std::function<void(gguf_context *, ggml_context *)> & edit,
                                  const char * drop_tensor = nullptr) {
    // With no_alloc set to false, the reader creates this context and loads the tensor data into
    // it, not just the descriptions.
    ggml_context * data = nullptr;
    gguf_init_params params{false, &data};
    gguf_context * source = gguf_init_from_file(cached_model("silero-vad-v6.2-F32.gguf").c_str(), params);
    EXPECT_NE(source, nullptr);
    gguf_context * copy = gguf_init_empty();
    // Takes over all the keys first, so that an edit replaces or removes a single one and the rest
    // stay as in the real file.
    gguf_set_kv(copy, source);
    // The copy refers to the tensor data held by the data context and does not own it, so that
    // context has to live until the file is written.
    for (ggml_tensor * t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
        if (drop_tensor == nullptr || std::string(ggml_get_name(t)) != drop_tensor) {
            gguf_add_tensor(copy, t);
        }
    }
    // Runs after the tensors are added, because changing a tensor's type looks it up by name in
    // the copy.
    edit(copy, data);
    const auto path = dir.path / "edited.gguf";
    // The last argument, false, asks for the tensor data to be written as well as the metadata.
    EXPECT_TRUE(gguf_write_to_file(copy, path.c_str(), false));
    gguf_free(copy);
    gguf_free(source);
    ggml_free(data);
    return path;
}

// One change to the file and what the loader must then log. The change is an edit, a dropped
// tensor, or nothing at all for the control case.
struct Case {
    const char * what;
    std::function<void(gguf_context *, ggml_context *)> edit;
    const char * expected_log; // null: the file loads
    // A message that must not appear. It shows that a value at the edge of its range passed that
    // check and the file was refused by a different one.
    const char * absent_log = nullptr;
    // Name of a tensor to leave out of the copy; null keeps them all.
    const char * drop_tensor = nullptr;
};

// Replaces an int32 array. The element count follows the list, so an array of the wrong length is
// made just by passing fewer values.
void set_i32s(gguf_context * g, const char * key, std::vector<int32_t> values) {
    gguf_set_arr_data(g, key, GGUF_TYPE_INT32, values.data(), values.size());
}

TEST(SileroHparams, TheGeometryChecksRefuseBadFiles) {
    // These are pieces of log messages, matched as substrings, so one piece can serve several
    // cases that break the same rule.
    const char * even =
        "silero_vad: invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft";
    const char * frame = "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
    const char * pad = "reflect_pad must be in [0, context + frame)";
    // Limits are tried from both sides where it matters. The window is 64 context plus 512 frame
    // samples, so a reflect pad of 576 breaks the pad rule, while 575 satisfies it and fails only
    // at the time step check.
    const Case cases[] = {
        {"unchanged", [](gguf_context *, ggml_context *) {}, nullptr},
        {"sample rate 8000",
         [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.frontend.sample_rate", 8000); },
         "stt.frontend.sample_rate must be 16000"},
        {"n_fft 255",
         [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.frontend.n_fft", 255); }, even},
        {"hop 0", [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.frontend.hop_length", 0); },
         even},
        {"hop as int32",
         [](gguf_context * g, ggml_context *) { gguf_set_val_i32(g, "stt.frontend.hop_length", 128); },
         "silero_vad: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"frame 16001",
         [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.vad.frame_samples", 16001); },
         frame},
        {"frame 16000, context 0",
         [](gguf_context * g, ggml_context *) {
             // 16000 is the largest frame the range check accepts, so the refusal has to come from
             // the time step check instead.
             gguf_set_val_u32(g, "stt.vad.frame_samples", 16000);
             gguf_set_val_u32(g, "stt.silero_vad.context_samples", 0);
         },
         "the encoder must end on a single time step", frame},
        {"context above frame",
         [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.silero_vad.context_samples", 513); },
         frame},
        {"reflect pad = window",
         [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.silero_vad.reflect_pad", 576); },
         pad},
        {"reflect pad = window - 1",
         [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.silero_vad.reflect_pad", 575); },
         "the encoder must end on a single time step", pad},
        {"hidden 12",
         [](gguf_context * g, ggml_context *) { gguf_set_val_u32(g, "stt.silero_vad.lstm_hidden", 12); },
         "lstm_hidden must be a positive multiple of 8"},
        {"four channels",
         [](gguf_context * g, ggml_context *) {
             // Only four of the five channel counts are given.
             set_i32s(g, "stt.silero_vad.encoder_channels", {129, 128, 64, 64});
         },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"channels as uint32",
         [](gguf_context * g, ggml_context *) {
             // The count and the values are right and only the element type is wrong, which shows
             // that the loader does not convert between integer types.
             const uint32_t v[] = {129, 128, 64, 64, 128};
             gguf_set_arr_data(g, "stt.silero_vad.encoder_channels", GGUF_TYPE_UINT32, v, 5);
         },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"first channels",
         [](gguf_context * g, ggml_context *) {
             // An n_fft of 256 gives 256 / 2 + 1 = 129 frequency bins, so 128 cannot be the
             // encoder's input width.
             set_i32s(g, "stt.silero_vad.encoder_channels", {128, 128, 64, 64, 128});
         },
         "encoder_channels[0] must equal n_fft / 2 + 1"},
        {"zero stride",
         [](gguf_context * g, ggml_context *) {
             set_i32s(g, "stt.silero_vad.encoder_strides", {1, 0, 2, 1});
         },
         "encoder channels and strides must be positive"},
        {"strides 1, 1, 1, 1",
         [](gguf_context * g, ggml_context *) {
             // The four time steps of a frame are never reduced when each stride is 1, so the
             // encoder cannot end on a single one.
             set_i32s(g, "stt.silero_vad.encoder_strides", {1, 1, 1, 1});
         },
         "the encoder must end on a single time step"},
        {"recurrent weights as F16",
         [](gguf_context * g, ggml_context *) { gguf_set_tensor_type(g, "lstm.weight_hh", GGML_TYPE_F16); },
         "lstm.weight_hh"},
        {"missing head bias", [](gguf_context *, ggml_context *) {}, "head.bias", nullptr, "head.bias"},
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        const auto path = edited_copy(dir, k.edit, k.drop_tensor);
        // Created after the copy is written and before the load, so it is in place for the
        // messages of the load itself.
        murmex_test::LogCapture log;
        // Starts as OK, so a refusal that left the status unset would fail the check below.
        murmex_status status = MURMEX_STATUS_OK;
        ModelPtr model = load(path, &status);
        // The unchanged copy must load. This shows that copying alone does no harm and that the
        // other refusals come from the one change made.
        if (k.expected_log == nullptr) {
            EXPECT_EQ(status, MURMEX_STATUS_OK);
            EXPECT_NE(model, nullptr);
            continue;
        }
        EXPECT_EQ(status, MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(model, nullptr);
        // On a mismatch the last captured line is printed, or nothing if the loader logged
        // nothing.
        EXPECT_TRUE(log.contains(k.expected_log)) << (log.lines.empty() ? "" : log.lines.back().second);
        if (k.absent_log != nullptr) {
            EXPECT_FALSE(log.contains(k.absent_log));
        }
    }
}

// Removing the variant key must not stop the load; the loader then reports a fixed variant name.
TEST(SileroHparams, AFileWithoutVariantIsVersionSixPointTwo) {
    TempDir dir;
    const auto path =
        edited_copy(dir, [](gguf_context * g, ggml_context *) { gguf_remove_key(g, "stt.variant"); });
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(murmex_model_variant_string(model.get()), "silero-vad-v6.2");
    EXPECT_STREQ(murmex_model_backend(model.get()), "CPU");
}

} // namespace
} // namespace vad_test
