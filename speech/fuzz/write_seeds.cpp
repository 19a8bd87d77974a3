// Writes the family loaders' fuzz seeds: the test suite's own small model files, one folder per family.
// Usage: murmex_fuzz_seeds <folder>. The Silero seeds are the converted real files, which scripts/fuzz
// copies from the model cache.
#include "parakeet/fixture_model.h"
#include "small_model.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::filesystem::create_directories(root / "parakeet");
    std::filesystem::create_directories(root / "moonshine");

    struct Parakeet {
        const char * name;
        parakeet_test::FixtureOptions options;
    };
    Parakeet parakeet[4];
    parakeet[0] = {"tdt.gguf", {}};
    parakeet[1] = {"ctc.gguf", {}};
    parakeet[1].options.head = "ctc";
    parakeet[2] = {"rnnt_prompt.gguf", {}};
    parakeet[2].options.head = "rnnt";
    parakeet[2].options.prompt = true;
    parakeet[3] = {"tdt_vad_f16.gguf", {}};
    parakeet[3].options.vad = true;
    parakeet[3].options.matrix_type = GGML_TYPE_F16;
    for (const Parakeet & p : parakeet) {
        parakeet_test::write_fixture((root / "parakeet" / p.name).string(), p.options);
    }

    moonshine_test::SmallModel moonshine;
    std::string why;
    if (!moonshine.write((root / "moonshine" / "small.gguf").string(), why)) {
        std::fprintf(stderr, "moonshine seed: %s\n", why.c_str());
        return 1;
    }
    moonshine.matrix_type = GGML_TYPE_F16;
    moonshine.dec_layers = 2;
    if (!moonshine.write((root / "moonshine" / "small_f16.gguf").string(), why)) {
        std::fprintf(stderr, "moonshine seed: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
