// Feeds arbitrary bytes to the loader as an older-format Silero file. The corpus starts from files with
// a valid header and the small records, so the fuzzer reaches the record reader at once.
#include "murmex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void quiet(int, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool setup = [] {
        murmex_log_set(quiet, nullptr);
        return true;
    }();
    (void)setup;
    const int fd = memfd_create("silero", MFD_CLOEXEC);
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
    murmex_model_load_file(path.c_str(), nullptr, &model);
    murmex_model_free(model);
    close(fd);
    return 0;
}
