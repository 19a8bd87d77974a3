// The diarizer embedded into a Parakeet file (tools/convert/sortformer.py --into): our copy of the host with
// the diarizer added must be the Python converter's (the fixture script's manifests, made on the Python
// conversion of the same Parakeet fixture, which our conversion equals).

#include "gguf_manifest.h"
#include "model_convert/families/parakeet.h"
#include "model_convert/families/sortformer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace mc = sonvera::model_convert;

namespace {

const std::filesystem::path sortformer_fixtures = MODEL_CONVERT_FIXTURES;

TEST(SortformerInto, CopyOfTheHostWithTheDiarizerMatchesThePythonConverter) {
    for (auto [type, key] : {std::pair{mc::FileType::F32, "F32"}, std::pair{mc::FileType::Q8_0, "Q8_0"}}) {
        SCOPED_TRACE(key);
        TempDir dir;
        auto host = mc::build_parakeet(sortformer_fixtures / "parakeet_ctc" / "source", type);
        ASSERT_TRUE(host) << host.error();
        ASSERT_TRUE(host->write(dir.path / "host.gguf"));
        auto builder = mc::build_sortformer_into(sortformer_fixtures / "sortformer" / "source",
                                                 dir.path / "host.gguf", type);
        ASSERT_TRUE(builder) << builder.error();
        ASSERT_TRUE(builder->write(dir.path / "into.gguf"));

        auto expected = read_manifest(sortformer_fixtures / "sortformer" /
                                      (std::string("expected-into-") + key + ".json"));
        ASSERT_TRUE(expected) << expected.error();
        auto ours = describe_gguf(dir.path / "into.gguf");
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(ours->keys, expected->keys);
        EXPECT_EQ(ours->tensors, expected->tensors);
        EXPECT_EQ(ours->sha256, expected->sha256);

        // A host that already carries a diarizer is refused.
        auto twice = mc::build_sortformer_into(sortformer_fixtures / "sortformer" / "source",
                                               dir.path / "into.gguf", type);
        ASSERT_FALSE(twice);
        EXPECT_NE(twice.error().find("already holds a diarizer"), std::string::npos) << twice.error();
    }
}

TEST(SortformerInto, AHostThatIsNoModelFileIsRefused) {
    auto builder =
        mc::build_sortformer_into(sortformer_fixtures / "sortformer" / "source",
                                  sortformer_fixtures / "sortformer" / "config.json", mc::FileType::F32);
    ASSERT_FALSE(builder);
    EXPECT_NE(builder.error().find("not a version 3 model file"), std::string::npos) << builder.error();
}

} // namespace
