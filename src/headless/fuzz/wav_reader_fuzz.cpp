// Feeds arbitrary bytes, as a file, to the WAV reader the command-line job uses. Whatever it reads must
// come from inside the file: no more samples than the data bytes the file holds, each within [-1, 1]
// as a 16-bit sample divided by 32767 can be.
#include "headless/wav_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    using namespace sonvera::headless;
    const int fd = ::memfd_create("wav", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (const auto spec = read_wav_header(path)) {
        if (spec->channels == 0 || spec->bits_per_sample == 0)
            std::abort();
        if (const auto samples = read_wav_samples(path, *spec)) {
            if (spec->data_offset + 2 * samples->size() > size)
                std::abort();
            for (const float sample : *samples)
                if (!(sample >= -32768.0f / 32767.0f && sample <= 1.0f))
                    std::abort();
        }
    }
    ::close(fd);
    return 0;
}
