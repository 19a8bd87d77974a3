// MURMEX_DUMP_DIR receives the offline run's encoder and decoder dumps; dumping changes no token.
// The directory is read once per process, so the run happens in a fresh process of its own.
#include "../child_process.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace parakeet_test;

// A path that cannot be opened gives an empty string rather than an error, so two missing files
// compare equal. The test therefore checks that one side is non-empty before comparing contents.
std::string read_bytes(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads the model, runs it once on one thread and returns the token ids in order. A failed load,
// session or run gives an empty list, which the caller has to tell apart from a real result.
std::vector<int32_t> run_ids(const std::string & model_path, const std::vector<float> & audio) {
    std::vector<int32_t> ids;
    murmex_model * raw_model = nullptr;
    if (murmex_model_load_file(model_path.c_str(), nullptr, &raw_model) != MURMEX_STATUS_OK) {
        return ids;
    }
    ModelPtr model(raw_model);
    murmex_session_params sp;
    murmex_session_params_init(&sp);
    sp.n_threads = 1;
    murmex_session * raw = nullptr;
    if (murmex_session_init(model.get(), &sp, &raw) != MURMEX_STATUS_OK) {
        return ids;
    }
    // Declared after the model so that it is destroyed first: locals go in reverse order, and the
    // session was created from that model.
    SessionPtr session(raw);
    murmex_run_params rp;
    murmex_run_params_init(&rp);
    if (murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp) != MURMEX_STATUS_OK) {
        return ids;
    }
    for (int i = 0; i < murmex_n_tokens(session.get()); ++i) {
        murmex_token t;
        murmex_token_init(&t);
        murmex_get_token(session.get(), i, &t);
        ids.push_back(t.id);
    }
    return ids;
}

TEST(ParakeetDumps, TheOfflineRunWritesEncoderAndDecoderDumps) {
    const std::string model_path = std::string(MURMEX_GOLDEN_DIR) + "/parakeet_tdt.gguf";
    const std::vector<float> audio = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
    // The child process runs this same test body. It takes this branch, writes its ids to the file
    // named by the parent and returns before reaching the parent's checks.
    if (murmex_test::in_fresh_process()) {
        std::ofstream ids(std::getenv("PARAKEET_DUMP_IDS"));
        for (const int32_t id : run_ids(model_path, audio)) {
            ids << id << "\n";
        }
        return;
    }
    murmex_test::TempDir dir;
    const std::string root = dir.file("dumps");
    std::filesystem::create_directories(root);
    const std::string ids_path = dir.file("ids.txt");
    const auto child =
        murmex_test::run_test_in_fresh_process({{"MURMEX_DUMP_DIR", root}, {"PARAKEET_DUMP_IDS", ids_path}});
    ASSERT_EQ(child.exit_code, 0) << child.standard_error;
    std::vector<int32_t> dumped;
    std::ifstream ids(ids_path);
    for (int32_t id = 0; ids >> id;) {
        dumped.push_back(id);
    }
    // The reference run happens in the parent process, with no dump directory passed to it.
    const std::vector<int32_t> plain = run_ids(model_path, audio);
    // Without this check, a failure in both processes would give two empty lists that compare
    // equal.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(dumped, plain);

    // Two layers: block 1 is both the middle and the last block.
    for (const char * name :
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.attn",
          "enc.block.0.conv", "enc.block.0.ff2", "enc.block.0.out", "enc.block.1.out", "enc.final",
          "dec.enc_out", "dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.1.c.0", "dec.joint.0"}) {
        SCOPED_TRACE(name);
        // The suffix is appended by hand because the names contain dots: replace_extension would
        // turn "enc.mel.in" into "enc.mel.f32".
        const std::filesystem::path f32 = std::filesystem::path(root) / (std::string(name) + ".f32");
        EXPECT_TRUE(std::filesystem::exists(f32));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root) / (std::string(name) + ".json")));
    }
    // The decoder reads exactly what the encoder wrote last.
    const std::string final_out = read_bytes(std::filesystem::path(root) / "enc.final.f32");
    EXPECT_FALSE(final_out.empty());
    EXPECT_EQ(final_out, read_bytes(std::filesystem::path(root) / "dec.enc_out.f32"));
    EXPECT_EQ(read_bytes(std::filesystem::path(root) / "enc.block.1.out.f32"), final_out);
}

} // namespace
