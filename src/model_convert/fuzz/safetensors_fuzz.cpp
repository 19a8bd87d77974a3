// Feeds arbitrary bytes to the safetensors reader as a file. Whatever it accepts must read every tensor
// back with exactly the bytes its header promises.
#include "model_convert/safetensors.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    const int fd = ::memfd_create("safetensors", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    auto reader = sonvera::model_convert::open_safetensors("/proc/self/fd/" + std::to_string(fd));
    if (reader) {
        for (std::size_t i = 0; i < (*reader)->tensors().size(); ++i) {
            auto values = (*reader)->read_f32(i);
            if (!values || values->size() != (*reader)->tensors()[i].element_count()) {
                std::abort();
            }
        }
    }
    ::close(fd);
    return 0;
}
