// MURMEX_DUMP_DIR receives the first window's encoder and decoder tensors under their names, with the
// 20th step's logits, and dumping changes no token. The directory is read once per process, so each
// dumping run happens in a forked child of this one-test executable.

#include "arch/whisper/run_setup.h"
#include "child_process.h"
#include "small_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace whisper_test {
namespace {

namespace fs = std::filesystem;
namespace wh = murmex::whisper;

// The raw text of a two-window run that decodes to the decoder context in each window.
std::string transcribe(int32_t * step_builds = nullptr) {
    ModelPtr model = load_small();
    if (model == nullptr) {
        return {};
    }
    never_end(model);
    quiet_timestamps(model);
    SessionPtr session = open_session(model);
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    murmex_run_params params = run_params();
    params.ext = &ext;
    const std::vector<float> audio = noise(48000);
    murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &params);
    if (step_builds != nullptr) {
        *step_builds = static_cast<wh::WhisperSession *>(session.get())->perf.step_build.count;
    }
    return session->raw_text;
}

TEST(WhisperDumps, FirstWindowWritesItsTensorsAndKeepsTheTokens) {
    const fs::path dir = fs::temp_directory_path() / ("whisper-dump-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path text = dir / "text.txt";
    const auto child = murmex_test::run_in_child([&] {
        setenv("MURMEX_DUMP_DIR", dir.c_str(), 1);
        // Dumping keeps the per-step graphs even on the GPU road.
        setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
        int32_t builds = 0;
        std::ofstream(text) << transcribe(&builds);
        return builds == 2 * 28 ? 0 : 3;
    });
    ASSERT_EQ(child.exit_code, 0) << child.standard_error;
    std::ifstream in(text);
    const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dumped, transcribe());
    EXPECT_FALSE(dumped.empty());

    for (const char * name :
         {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out", "enc.block.0.out",
          "enc.final", "dec.token_emb", "dec.pos_emb", "dec.embed_sum", "dec.block.0.out",
          "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen20"}) {
        EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".f32"))) << name;
        EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".json"))) << name;
    }
    // The dumped input is the first window's log-mel as the run computed it, not a buffer the graph reused.
    ModelPtr model = load_small();
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    const std::vector<float> audio = noise(48000);
    std::vector<float> mel;
    int32_t frames = 0;
    ASSERT_EQ(wh::compute_log_mel(m, audio.data(), static_cast<int>(audio.size()), 1, mel, frames),
              MURMEX_STATUS_OK);
    mel.resize(static_cast<size_t>(wh::window_frames(m.hparams)) * static_cast<size_t>(m.hparams.num_mel_bins));
    std::ifstream mel_in(dir / "enc.mel.in.f32", std::ios::binary);
    std::vector<float> dumped_mel(mel.size() + 1);
    mel_in.read(reinterpret_cast<char *>(dumped_mel.data()),
                static_cast<std::streamsize>(dumped_mel.size() * sizeof(float)));
    EXPECT_EQ(static_cast<size_t>(mel_in.gcount()), mel.size() * sizeof(float));
    dumped_mel.resize(mel.size());
    EXPECT_EQ(dumped_mel, mel);

    // The prompt pass reads raw logits: no normalised ones to dump.
    EXPECT_FALSE(fs::exists(dir / "dec.logits.f32"));
    EXPECT_EQ(fs::file_size(dir / "dec.logits_raw.gen20.f32"), 128 * sizeof(float));
    fs::remove_all(dir);
}

} // namespace
} // namespace whisper_test
