// Feeds arbitrary bytes to the frame readers through a descriptor, as the worker and the application
// read their pipes. Every request the reader accepts must encode again and read back to the same JSON.
#include "worker_protocol/frame.h"
#include "worker_protocol/messages_json.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int descriptor_with(const std::uint8_t * data, std::size_t size) {
    const int fd = memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    using namespace sonvera::worker_protocol;
    {
        const int fd = descriptor_with(data, size);
        FrameReader reader(fd);
        for (;;) {
            auto frame = read_request_frame(reader);
            if (!frame || !frame->has_value())
                break;
            auto json = encode_request_json((*frame)->message);
            if (!json)
                std::abort();
            auto again = decode_request_json(*json);
            if (!again || encode_request_json(*again) != json)
                std::abort();
        }
        ::close(fd);
    }
    {
        const int fd = descriptor_with(data, size);
        FrameReader reader(fd);
        for (;;) {
            auto frame = read_response_frame(reader);
            if (!frame || !frame->has_value())
                break;
            if (!encode_response_json((*frame)->message))
                std::abort();
        }
        ::close(fd);
    }
    return 0;
}
