#pragma once

// Reading and writing caller-owned records that carry their own struct_size: the caller may know an
// older, shorter layout, or a newer, longer one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace murmex {

// Overlays the caller's record on `defaults` (min(struct_size, full size) bytes). False when the record
// is missing or shorter than `min_size`; `defaults` is then left as it was.
template <class Record>
bool read_record(const Record * caller, size_t min_size, Record & defaults) {
    if (caller == nullptr || caller->struct_size < min_size) {
        return false;
    }
    const size_t count = static_cast<size_t>(std::min<uint64_t>(caller->struct_size, sizeof(Record)));
    std::memcpy(&defaults, caller, count);
    return true;
}

// Writes a complete `image` into the caller's record, keeping the caller's struct_size and leaving any
// bytes past the library's size untouched. False when the record is missing or too small.
template <class Record>
bool write_record(Record image, Record * caller, size_t min_size) {
    if (caller == nullptr || caller->struct_size < min_size) {
        return false;
    }
    image.struct_size = caller->struct_size;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(caller->struct_size, sizeof(Record)));
    std::memcpy(caller, &image, count);
    return true;
}

}  // namespace murmex
