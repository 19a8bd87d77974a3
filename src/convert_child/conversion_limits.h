#pragma once
// The bounds a checkpoint conversion runs under in its child process. They follow from what the
// checkpoint can need: the converter holds one tensor at a time, in its stored form, as float32 and as
// written, and no tensor is larger than the largest file it comes from.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace sonvera::convert_child {

struct ConversionLimits {
    std::uint64_t address_space = 0; // bytes of virtual memory
    std::chrono::seconds cpu{0};     // processor time, all threads together
    std::uint64_t file_size = 0;     // the largest file it may write (the model file, inflated archives)
    std::chrono::seconds wall{0};    // how long the parent waits before it ends the child
};

struct SourceSizes {
    std::uint64_t largest = 0; // bytes of the largest file
    std::uint64_t total = 0;   // bytes of all files
};

// The regular files in `folder` and below (links followed).
SourceSizes source_sizes(const std::filesystem::path & folder);

// The physical memory of the machine in bytes (0 when the system does not say).
std::uint64_t machine_memory();

// Limits for a checkpoint of `sizes` on a machine with `memory` bytes: room for the executable and its
// libraries plus four times the largest tensor, never more than the machine has beyond that room; an
// output of at most four times the checkpoint; processor time and the wall clock grow with its size.
ConversionLimits limits_for(const SourceSizes & sizes, std::uint64_t memory);

} // namespace sonvera::convert_child
