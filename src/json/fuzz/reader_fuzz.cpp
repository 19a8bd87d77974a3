// Feeds arbitrary bytes to the reader. Whatever it accepts must write out and read back to an equal
// value, and the written text must read back to itself.
#include "json/reader.h"
#include "json/writer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto value = sonvera::json::parse(text);
    if (!value)
        return 0;
    for (auto layout : {sonvera::json::Layout::compact, sonvera::json::Layout::pretty}) {
        auto written = sonvera::json::write(*value, {sonvera::json::KeyOrder::as_built, layout});
        if (!written)
            std::abort(); // the reader accepted invalid UTF-8
        auto again = sonvera::json::parse(*written);
        if (!again || !(*again == *value))
            std::abort();
    }
    return 0;
}
