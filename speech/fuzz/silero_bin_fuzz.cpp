// Feeds arbitrary bytes to the loader as a Silero model file, older format or GGUF, and runs whatever
// loads on a few frames, so odd but accepted geometries reach the network too. The corpus starts from
// older-format files with a valid header and from a complete GGUF detector of a tiny geometry.
#include "murmex.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void quiet(int, const char *, void *) {}

void run_a_few_frames(murmex_model * model) {
    murmex_vad_info info;
    murmex_vad_info_init(&info);
    murmex_vad_session * session = nullptr;
    if (murmex_vad_get_info(model, &info) != MURMEX_STATUS_OK ||
        murmex_vad_session_init(model, nullptr, &session) != MURMEX_STATUS_OK) {
        return;
    }
    std::vector<float> samples(static_cast<size_t>(info.frame_samples) * 5 + 7);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    }
    murmex_vad_stream_feed(session, samples.data(), static_cast<int>(samples.size()));
    murmex_vad_stream_reset(session);
    murmex_vad_stream_feed(session, samples.data(), info.frame_samples);
    murmex_vad_session_free(session);
}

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
    if (murmex_model_load_file(path.c_str(), nullptr, &model) == MURMEX_STATUS_OK) {
        run_a_few_frames(model);
    }
    murmex_model_free(model);
    close(fd);
    return 0;
}
