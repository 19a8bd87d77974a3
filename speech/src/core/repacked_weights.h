#pragma once

// Matrix-product weights in the CPU back end's repacked layout: Q8_0 matrices whose rows come in eights are
// stored interleaved so the integer product kernels read eight rows at once; F16 matrices of 512 Ki values
// and more whose rows come in sixteens are stored as the panels the F32 product reads, still F16.

#include <ggml-backend.h>
#include <ggml.h>

#include <initializer_list>
#include <vector>

namespace murmex {

// Whether the CPU back end would keep `t` repacked: two dimensions, Q8_0 with rows in eights or a large F16
// matrix with rows in sixteens, and a processor with the kernels. Only the first operand of a matrix
// product with F32 input may be repacked: the back end can run nothing else on such a tensor.
bool repackable_weight(const ggml_tensor * t);

// Whether a matrix that token steps multiply one row at a time may take the repacked layout: not an F16 one,
// whose panels take up to twice as long on one row as the plain F16 dot product.
bool step_weight_may_repack(const ggml_tensor * t);
// Appends the matrices of `step` that step_weight_may_repack allows.
void append_step_weights(std::initializer_list<ggml_tensor *> step, std::vector<ggml_tensor *> & out);
// Whether a token step's head may multiply with a repacked copy of `table`, a token table that is also
// looked up row by row and so stays plain: on a CPU primary holding it in host memory, of a type
// step_weight_may_repack allows.
bool head_copy_may_repack(const ggml_tensor * table, bool cpu_primary);

// Places the repackable tensors of `candidates` (not yet allocated) in one buffer of the CPU back end's
// repacked type; null when `backend` is not the CPU, no candidate qualifies or the buffer cannot be had,
// and the tensors then stay unplaced for the ordinary weights buffer.
ggml_backend_buffer_t place_repacked_weights(const std::vector<ggml_tensor *> & candidates,
                                             ggml_backend_t backend);

// One buffer handle for both weights buffers (either may be null), freed as one.
ggml_backend_buffer_t join_weight_buffers(ggml_backend_buffer_t repacked, ggml_backend_buffer_t plain);

// Every tensor of `weights` placed on `backend`: the repackable ones among `products` in the repacked part,
// the rest in an ordinary buffer, as one handle marked as weights; null when the ordinary buffer cannot be
// had (nothing is left allocated then).
ggml_backend_buffer_t alloc_weights_buffer(ggml_context * weights,
                                           const std::vector<ggml_tensor *> & products,
                                           ggml_backend_t backend);

} // namespace murmex
