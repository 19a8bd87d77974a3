// Feeds arbitrary bytes, as a file, to the media decoder that file transcription uses. A decoded file
// gives finite samples and no more of them than the duration limit allows; the limit is kept small here
// so that a file that decodes to silence for hours does not fill the fuzzer's memory.
#include "audio_toolkit/audio/decode.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    using namespace sonvera::audio_toolkit;
    const int fd = ::memfd_create("media", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    const DecodeLimits limits{.max_seconds = 30.0};
    const auto samples = decode_media_to_mono("/proc/self/fd/" + std::to_string(fd), limits);
    if (samples) {
        // One second of slack: the limit is checked after each decoded frame.
        if (samples->size() > static_cast<std::size_t>((limits.max_seconds + 1.0) * 16000.0))
            std::abort();
        for (const float sample : *samples)
            if (!std::isfinite(sample))
                std::abort();
    } else if (samples.error().message.empty()) {
        std::abort(); // a refusal says what is wrong
    }
    ::close(fd);
    return 0;
}
