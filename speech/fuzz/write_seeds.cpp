// Writes the fuzz seeds the suite has no committed file for: its own small model files, one folder per
// family (Parakeet, Moonshine, the older Whisper file). Usage: murmex_fuzz_seeds <folder>. The other
// families' seeds are the committed small files of their tests, and the Silero seeds the converted real
// files in the model cache (scripts/fuzz).
#include "arch/moonshine/tests/small_model.h"
#include "arch/whisper/tests/legacy_writer.h"
#include "arch/whisper/tests/small_model.h"
#include "parakeet/fixture_model.h"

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
    std::filesystem::create_directories(root / "whisper_legacy");

    struct Parakeet {
        const char * name;
        parakeet_test::FixtureOptions options;
    };
    Parakeet parakeet[5];
    parakeet[0] = {"tdt.gguf", {}};
    parakeet[1] = {"ctc.gguf", {}};
    parakeet[1].options.head = "ctc";
    parakeet[2] = {"rnnt_prompt.gguf", {}};
    parakeet[2].options.head = "rnnt";
    parakeet[2].options.prompt = true;
    parakeet[3] = {"tdt_vad_f16.gguf", {}};
    parakeet[3].options.vad = true;
    parakeet[3].options.matrix_type = GGML_TYPE_F16;
    parakeet[4] = {"rnnt_streaming.gguf", {}};
    parakeet[4].options.head = "rnnt";
    parakeet[4].options.style = "chunked_limited";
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

    // The older Whisper file of an English geometry it accepts, tensor table and all.
    whisper_test::SmallModel whisper;
    whisper.vocab = 51864;
    whisper.source_positions = 1500;
    whisper.ffn = 4 * whisper.d;
    whisper.matrix_type = GGML_TYPE_F16;
    const std::string gguf = (root / "whisper_legacy" / "small.gguf").string();
    whisper_test::LegacyFile legacy;
    if (!whisper.write(gguf, why) || !whisper_test::legacy_from_gguf(gguf, 96, legacy, why) ||
        !whisper_test::write_bytes((root / "whisper_legacy" / "small.bin").string(), legacy.bytes())) {
        std::fprintf(stderr, "whisper seed: %s\n", why.c_str());
        return 1;
    }
    std::filesystem::remove(gguf);
    return 0;
}
