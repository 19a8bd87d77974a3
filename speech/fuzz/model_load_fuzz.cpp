// Feeds arbitrary bytes to murmex_model_load_file as a model file.
#include "core/registry.h"
#include "fuzz_family.h"
#include "murmex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Copies each input into an anonymous in-memory file, loads it by path and frees the result, with
// logging silenced once per process.
void quiet(int, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool setup = [] {
        murmex_log_set(quiet, nullptr);
        return true;
    }();
    (void)setup;
    // Static, so one registration object spans all inputs.
    static murmex::ScopedExtraArch fuzz_arch(&fuzz_family::ops);

    const int fd = memfd_create("model", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t written = 0;
    // A short write resumes at the first unwritten byte: 6 of 10 taken leaves 4 from data + 6.
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Opening this path starts at offset 0, so no rewind is needed, but fd must stay open until
    // the load returns.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    murmex_model * model = nullptr;
    murmex_model_load_file(path.c_str(), nullptr, &model);
    murmex_model_free(model);
    close(fd);
    return 0;
}
