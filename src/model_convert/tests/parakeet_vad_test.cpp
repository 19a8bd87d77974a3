// The Parakeet converter with a VAD head beside the model (tools/convert/parakeet.py --vad-head): our file
// must be the Python converter's (the fixture script's manifest, an independent implementation).

#include "gguf_manifest.h"
#include "model_convert/families/parakeet.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace mc = sonvera::model_convert;

namespace {

const std::filesystem::path vad_fixtures = MODEL_CONVERT_FIXTURES;

TEST(ParakeetVadHead, OutputMatchesThePythonConverter) {
    const auto folder = vad_fixtures / "parakeet_tdt";
    auto builder = mc::build_parakeet(folder / "source", mc::FileType::F32, {folder / "vad_head.pt", {}});
    ASSERT_TRUE(builder) << builder.error();
    TempDir dir;
    ASSERT_TRUE(builder->write(dir.path / "model.gguf"));
    auto expected = read_manifest(folder / "expected-vad-F32.json");
    ASSERT_TRUE(expected) << expected.error();
    auto ours = describe_gguf(dir.path / "model.gguf");
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->keys, expected->keys);
    // Our reader of the file sees sizes as ggml does, without trailing ones (vad.out.weight is [1, 6, 1]);
    // the whole file's digest below covers the dimension counts.
    for (auto & t : expected->tensors)
        while (t.ne.size() > 1 && t.ne.back() == 1)
            t.ne.pop_back();
    EXPECT_EQ(ours->tensors, expected->tensors);
    EXPECT_EQ(ours->sha256, expected->sha256);
}

TEST(ParakeetVadHead, AMisspeltSettingIsRefused) {
    const auto folder = vad_fixtures / "parakeet_tdt";
    auto builder =
        mc::build_parakeet(folder / "source", mc::FileType::F32, {folder / "vad_head_typo.pt", {}});
    ASSERT_FALSE(builder);
    EXPECT_EQ(builder.error(), "unknown VAD settings: speech_treshold");
}

} // namespace
