/*
 * Supplies the table of small models that tests run through, and the quiet CPU loader used on them
 * inside a child process. The table only builds names and paths and opens nothing, so a missing
 * model shows up later, when load_quietly_on_cpu fails on it.
 */
#include "small_families.h"

#include <cstdio>

namespace murmex_test {

// Paths start from MURMEX_SOURCE_DIR, so they do not depend on the working directory. The
// moonshine entry is the exception: its file must have been written by the caller before it is
// loaded.
std::vector<SmallFamily> small_families(const std::string & moonshine_path) {
    const std::string tree = MURMEX_SOURCE_DIR;
    const std::string arch = tree + "/speech/src/arch/";
    return {
        {"canary", arch + "canary/tests/golden/canary_single.gguf"},
        {"canary_qwen", arch + "canary_qwen/tests/golden/canary_qwen.gguf"},
        {"cohere", arch + "cohere/tests/golden/cohere.gguf"},
        {"funasr_nano", arch + "funasr_nano/tests/golden/funasr_nano.gguf"},
        {"gigaam ctc", arch + "gigaam/tests/golden/ctc.gguf"},
        {"gigaam rnnt", arch + "gigaam/tests/golden/rnnt.gguf"},
        {"granite", arch + "granite/tests/golden/granite.gguf"},
        {"granite5_ctc", arch + "granite5_ctc/tests/golden/small.gguf"},
        {"granite_nar", arch + "granite_nar/tests/golden/small.gguf"},
        {"medasr", arch + "medasr/tests/golden/small.gguf"},
        {"moonshine", moonshine_path},
        {"moonshine_streaming", arch + "moonshine_streaming/tests/golden/small-F32.gguf"},
        {"moss", arch + "moss/tests/golden/moss.gguf"},
        {"parakeet tdt", tree + "/speech/tests/golden/parakeet_tdt.gguf"},
        {"parakeet rnnt stream", tree + "/speech/tests/golden/parakeet_stream_rnnt.gguf"},
        {"qwen3_asr", arch + "qwen3_asr/tests/golden/qwen3_asr.gguf"},
        {"sensevoice", arch + "sensevoice/tests/data/small.gguf"},
        {"voxtral", arch + "voxtral/tests/golden/voxtral.gguf"},
        {"voxtral_realtime", arch + "voxtral_realtime/tests/golden/voxtral_realtime.gguf"},
        {"whisper", arch + "whisper/tests/golden/small-F32.gguf"},
    };
}

// The caller owns the returned model and must release it with murmex_model_free.
murmex_model * load_quietly_on_cpu(const std::string & path) {
    // A lambda without captures converts to the plain function pointer that a C callback needs.
    murmex_log_set([](int, const char *, void *) {}, nullptr);
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(path.c_str(), &load, &model) != MURMEX_STATUS_OK) {
        // Written straight to standard error, since the log was silenced above and the parent
        // process reads this stream to explain a failure.
        std::fprintf(stderr, "load failed\n");
        return nullptr;
    }
    return model;
}

} // namespace murmex_test
