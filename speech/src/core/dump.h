#pragma once

// Debug tensor dumps: with MURMEX_DUMP_DIR set, intermediate tensors are written as raw little-endian
// f32 files with a JSON description beside them. With it unset every function returns at once.

#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace murmex {

// Reads MURMEX_DUMP_DIR on the first call; later calls return the stored answer.
bool dump_init();
bool dump_enabled();

// Stage texts prefix every file name. The stack belongs to the calling thread, so concurrent runs on
// different sessions never name each other's files.
void dump_push_stage(const char * stage);
void dump_pop_stage();

// Marks the tensor as a graph output so its data survives the computation.
ggml_tensor * dump_mark_output(ggml_tensor * tensor);

void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage);
void dump_host_f32(const char * name, const float * data, size_t n_elements, const int64_t * shape, int n_dims,
                   const char * stage);

}  // namespace murmex
