// One family loader under libFuzzer, through the public interface only: the input is a model file,
// loaded with murmex_model_load_file and, when it loads, asked for what a caller asks next. The
// mutator works on the GGUF structure (key values, shapes, types, counts), so mutants of the seed
// files reach the family's own checks rather than the header reader's. Built once per family; each
// starts from its own family's seed files (scripts/fuzz).
#include "gguf_mutator.h"
#include "murmex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t * data, size_t size, size_t max_size);

namespace {

void quiet(int, const char *, void *) {}

void use(murmex_model * model) {
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    murmex_model_get_capabilities(model, &caps);
    murmex_vad_info info;
    murmex_vad_info_init(&info);
    murmex_vad_get_info(model, &info);
    murmex_session * session = nullptr;
    if (murmex_session_init(model, nullptr, &session) == MURMEX_STATUS_OK) {
        murmex_session_free(session);
    }
    murmex_vad_session * vad = nullptr;
    if (murmex_vad_session_init(model, nullptr, &vad) == MURMEX_STATUS_OK) {
        murmex_vad_session_free(vad);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool setup = [] {
        murmex_log_set(quiet, nullptr);
        return true;
    }();
    (void)setup;

    const int fd = memfd_create("model", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    murmex_model * model = nullptr;
    murmex_model_load_params params;
    murmex_model_load_params_init(&params);
    params.backend = MURMEX_BACKEND_CPU;
    if (murmex_model_load_file(path.c_str(), &params, &model) == MURMEX_STATUS_OK) {
        use(model);
    }
    murmex_model_free(model);
    close(fd);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t * data, size_t size, size_t max_size, unsigned int seed) {
    std::mt19937_64 random(seed);
    auto file = gguf_fuzz::parse(data, size);
    if (!file || random() % 16 == 0) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    const int rounds = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < rounds; ++i) {
        gguf_fuzz::mutate(*file, random, {"general.architecture"});
    }
    const std::vector<uint8_t> out = gguf_fuzz::serialize(*file);
    if (out.size() > max_size) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
