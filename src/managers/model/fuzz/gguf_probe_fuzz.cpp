// Feeds arbitrary bytes to the GGUF probe, both to the parser and through a file, so the bounded
// re-reads run too. A shortage must ask for more than it was given.
#include "managers/model/gguf_probe.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    using sonvera::models::GgufParse;
    const GgufParse parse = sonvera::models::parse_gguf_metadata(std::span(data, size));
    if (parse.outcome == GgufParse::Outcome::Shortage && parse.needed <= size)
        std::abort();

    const int fd = ::memfd_create("gguf", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        const auto probed = sonvera::models::probe_gguf_metadata("/proc/self/fd/" + std::to_string(fd));
        if (parse.outcome == GgufParse::Outcome::Done &&
            probed.architecture_status == sonvera::models::ArchitectureStatus::Unreadable)
            std::abort(); // what parses in memory must parse from a file of the same bytes
    }
    ::close(fd);
    return 0;
}
