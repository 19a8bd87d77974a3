/*
 * Decides which weight matrices may live in the CPU back end's repacked layout and places a
 * model's weights accordingly. Candidates that qualify are placed first, in a buffer of the
 * repacked type, and the remaining tensors then go to an ordinary buffer. The two are joined into
 * one handle, so the caller owns and frees a single buffer. The order matters: the ordinary
 * allocation skips tensors that already have data. Failure to repack is not an error, because the
 * tensors are left unplaced for the ordinary buffer.
 */
#include "core/repacked_weights.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>
// The joined handle is ggml's multi-buffer, which only its internal header declares.
#include <ggml-backend-impl.h>

#include <cstring>

namespace murmex {

namespace {

// The repacked buffer type is recognised by this name among the CPU device's extra types, so it
// must equal the back end's own name for it.
constexpr const char * repack_buffer_name = "CPU_REPACK";

ggml_backend_buffer_type_t repack_buffer_type(ggml_backend_t backend) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
        return nullptr;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    // Looked up by name at run time, so a back end that does not offer the function gives null
    // here and the weights stay plain.
    auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (get_extra == nullptr) {
        return nullptr;
    }
    // The list ends with a null entry; a null list means there are no extra types.
    for (ggml_backend_buffer_type_t * t = get_extra(dev); t != nullptr && *t != nullptr; ++t) {
        if (std::strcmp(ggml_backend_buft_name(*t), repack_buffer_name) == 0) {
            return *t;
        }
    }
    return nullptr;
}

} // namespace

bool repackable_weight(const ggml_tensor * t) {
    // Views are refused because they share the storage of another tensor, which cannot hold two
    // layouts.
    if (t == nullptr || ggml_n_dims(t) != 2 || t->view_src != nullptr || !ggml_cpu_has_avx2() ||
        !ggml_cpu_has_f16c()) {
        return false;
    }
    if (t->type == GGML_TYPE_Q8_0) {
        // Rows are interleaved in groups of eight with no partial group: 1024 rows qualify, while
        // 1020 leave 4 over and stay plain.
        return t->ne[1] % 8 == 0;
    }
    // The back end's panels for F16: rows in sixteens, and only matrices large enough that copying them
    // into panels on every product would cost.
    constexpr int64_t min_values = 512 * 1024;
    // Example for F16: 1024 values by 512 rows is 524288, exactly min_values, and qualifies. With
    // 496 rows the sixteens still come out even, but 507904 values are too few.
    constexpr int64_t min_inner = 32;
    return t->type == GGML_TYPE_F16 && ggml_cpu_has_fma() && t->ne[1] % 16 == 0 && t->ne[0] >= min_inner &&
           t->ne[0] * t->ne[1] >= min_values;
}

// Looks at the type alone. The shape and the processor are judged later by repackable_weight, so
// true here does not promise a repacked tensor.
bool step_weight_may_repack(const ggml_tensor * t) {
    return t != nullptr && t->type != GGML_TYPE_F16;
}

void append_step_weights(std::initializer_list<ggml_tensor *> step, std::vector<ggml_tensor *> & out) {
    for (ggml_tensor * t : step) {
        if (step_weight_may_repack(t)) {
            out.push_back(t);
        }
    }
}

// The table must already have its buffer, unlike the candidates of place_repacked_weights, which
// must have none.
bool head_copy_may_repack(const ggml_tensor * table, bool cpu_primary) {
    return cpu_primary && table != nullptr && table->buffer != nullptr &&
           ggml_backend_buffer_is_host(table->buffer) && step_weight_may_repack(table);
}

// Works in two passes, first choosing and summing sizes, then allocating, because the buffer is
// created with its final size. It places all the chosen tensors or none of them.
ggml_backend_buffer_t place_repacked_weights(const std::vector<ggml_tensor *> & candidates,
                                             ggml_backend_t backend) {
    ggml_backend_buffer_type_t buft = repack_buffer_type(backend);
    if (buft == nullptr) {
        return nullptr;
    }
    const size_t align = ggml_backend_buft_get_alignment(buft);
    std::vector<ggml_tensor *> chosen;
    size_t size = 0;
    for (ggml_tensor * t : candidates) {
        // Tensors that already have storage are passed over. The test runs before any tensor is
        // placed, so `candidates` should name each one once.
        if (repackable_weight(t) && t->data == nullptr && t->buffer == nullptr) {
            chosen.push_back(t);
            // Each size is rounded up as the linear allocator will do, so the total suffices. With
            // an alignment of 64, a tensor of 100 bytes would count as 128.
            size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), align);
        }
    }
    if (chosen.empty()) {
        return nullptr;
    }
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
    if (buffer == nullptr) {
        return nullptr;
    }
    ggml_tallocr alloc = ggml_tallocr_new(buffer);
    for (ggml_tensor * t : chosen) {
        // A tensor the back end finds no layout for (extra stays null) could not be stored there.
        if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS || t->extra == nullptr) {
            // Tensors placed so far would point into a freed buffer: give every one back.
            for (ggml_tensor * placed : chosen) {
                placed->data = nullptr;
                placed->buffer = nullptr;
                placed->extra = nullptr;
            }
            ggml_backend_buffer_free(buffer);
            return nullptr;
        }
    }
    return buffer;
}

// With one part missing the other is returned as it is, and with both missing the result is null.
ggml_backend_buffer_t join_weight_buffers(ggml_backend_buffer_t repacked, ggml_backend_buffer_t plain) {
    if (repacked == nullptr || plain == nullptr) {
        return repacked != nullptr ? repacked : plain;
    }
    ggml_backend_buffer_t both[] = {plain, repacked};
    return ggml_backend_multi_buffer_alloc_buffer(both, 2);
}

ggml_backend_buffer_t alloc_weights_buffer(ggml_context * weights,
                                           const std::vector<ggml_tensor *> & products,
                                           ggml_backend_t backend) {
    // Must come before the ordinary allocation, which would otherwise give these tensors plain
    // storage.
    ggml_backend_buffer_t repacked = products.empty() ? nullptr : place_repacked_weights(products, backend);
    bool all_placed = true;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t != nullptr;
         t = ggml_get_next_tensor(weights, t)) {
        // A view counts as placed, since its storage is that of its source.
        all_placed = all_placed && (t->data != nullptr || t->view_src != nullptr);
    }
    // With every tensor in the repacked part there is nothing left for an ordinary buffer.
    if (all_placed && repacked != nullptr) {
        ggml_backend_buffer_set_usage(repacked, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        return repacked;
    }
    // Gives null when nothing is left to allocate as well as on failure, so the case where all
    // tensors are placed has to return before this call.
    ggml_backend_buffer_t plain = ggml_backend_alloc_ctx_tensors(weights, backend);
    if (plain == nullptr) {
        if (repacked != nullptr) {
            // The caller receives only null and has no handle to this part, so it is released
            // here.
            ggml_backend_buffer_free(repacked);
        }
        return nullptr;
    }
    ggml_backend_buffer_t buffer = join_weight_buffers(repacked, plain);
    // On a joined handle this marks both parts.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return buffer;
}

} // namespace murmex
