// Converts one checkpoint folder as the application does and reports the time, the peak resident memory
// and the largest tensor of the result, then loads the file through the speech library.
//
//   model_convert_bench CONVERTER SOURCE_DIR QUANTISATION OUTPUT
//
// bench/model_convert_full_size.py runs it on full-size random checkpoints beside the Python converters.

#include "model_convert/convert.h"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <gguf.h>
#include <murmex.h>

namespace {

// VmHWM of this process image: getrusage's figure would carry over the parent's peak across fork and exec.
long peak_rss_kib() {
    std::FILE * status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

std::size_t largest_tensor_bytes(const char * path) {
    gguf_init_params params{true, nullptr};
    gguf_context * ctx = gguf_init_from_file(path, params);
    if (ctx == nullptr) {
        return 0;
    }
    std::size_t largest = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        largest = std::max(largest, gguf_get_tensor_size(ctx, i));
    }
    gguf_free(ctx);
    return largest;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 5) {
        std::fputs("usage: model_convert_bench CONVERTER SOURCE_DIR QUANTISATION OUTPUT\n", stderr);
        return 2;
    }
    const sonvera::model_convert::ConvertRequest request{argv[1], argv[2], argv[3], argv[4], {}};
    const auto start = std::chrono::steady_clock::now();
    std::size_t tensors = 0;
    auto result = sonvera::model_convert::convert_checkpoint(
        request, [&](const sonvera::model_convert::ConvertProgress & p) { tensors = p.tensors_total; },
        [] { return false; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        fmt::print(stderr, "conversion failed: {}\n", result.error());
        return 1;
    }
    const long rss = peak_rss_kib();
    murmex_model * model = nullptr;
    const murmex_status status = murmex_model_load_file(argv[4], nullptr, &model);
    murmex_model_free(model);
    fmt::print("tensors {} seconds {:.2f} peak_rss_mib {:.1f} largest_tensor_mib {:.1f} loads {}\n", tensors,
               seconds, static_cast<double>(rss) / 1024.0,
               static_cast<double>(largest_tensor_bytes(argv[4])) / (1024.0 * 1024.0),
               status == MURMEX_STATUS_OK ? "yes" : "no");
    return status == MURMEX_STATUS_OK ? 0 : 1;
}
