// Debug dumps of a stream: the stage buffers are written when the stream is reset.

#include "core/dump.h"
#include "vad_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vad_test {
namespace {

TEST(SileroDump, AResetWritesTheStagesOfTheStream) {
    TempDir dir;
    // The switch is read once per process; ctest runs every test in a process of its own.
    setenv("MURMEX_DUMP_DIR", dir.path.c_str(), 1);
    if (!murmex::dump_init()) {
        unsetenv("MURMEX_DUMP_DIR");
        GTEST_SKIP() << "dumping was switched off earlier in this process";
    }
    ModelPtr model = load(cached_model("silero-vad-v6.2-F32.gguf"));
    ASSERT_NE(model, nullptr);
    SessionPtr session = open_session(model.get(), 1);
    const std::vector<float> & speech = clip("speech").samples;
    // Ten frames of 512 samples go in, so ten probabilities must come out; the leading 10 in the
    // shapes below is the same number.
    const std::vector<float> probs =
        probabilities(session.get(), std::vector<float>(speech.begin(), speech.begin() + 512 * 10), 512 * 3);
    ASSERT_EQ(probs.size(), 10u);
    // The dump files are opened only after this call, since the reset is what writes them.
    murmex_vad_stream_reset(session.get());
    unsetenv("MURMEX_DUMP_DIR");

    std::ifstream raw(dir.path / "vad.probs.f32", std::ios::binary);
    std::vector<float> dumped(10);
    // Ten floats of 4 bytes are 40 bytes. A shorter file sets the stream's fail bit, which the
    // next check catches.
    raw.read(reinterpret_cast<char *>(dumped.data()), 40);
    EXPECT_TRUE(raw);
    // Exact equality holds because the file carries the raw floats, with no rounding through text.
    EXPECT_EQ(dumped, probs);
    // The size is the product of the shape times 4 bytes per float: 10 * 4 * 129 * 4 = 20640. The
    // four time steps of a frame are down to one by enc.3.out.
    const struct {
        const char * name;
        const char * shape;
        std::streamsize bytes;
    } files[] = {{"fe.stft_mag", "[10, 4, 129]", 10 * 4 * 129 * 4},
                 {"enc.0.out", "[10, 4, 128]", 10 * 4 * 128 * 4},
                 {"enc.3.out", "[10, 1, 128]", 10 * 128 * 4},
                 {"dec.lstm_h", "[10, 128]", 10 * 128 * 4}};
    for (const auto & f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(static_cast<std::streamsize>(
                      std::filesystem::file_size(dir.path / (std::string(f.name) + ".f32"))),
                  f.bytes);
        std::ifstream json(dir.path / (std::string(f.name) + ".json"));
        std::stringstream text;
        text << json.rdbuf();
        // The JSON is searched as plain text, so the spaces within the shape are part of what is
        // tested.
        EXPECT_NE(text.str().find(f.shape), std::string::npos) << text.str();
    }
}

} // namespace
} // namespace vad_test
