/*
 * Joins pairs of weight matrices into single tensors, either as a view over a pair already
 * adjacent in memory or as a copy made through host memory. The upload function stages the
 * separate matrices, loads the file and then packs, in that order. PackedGateUp owns the resulting
 * context and any buffer made for copies, until free_packed_gate_up releases them. The callers'
 * handles are written only after every pair has succeeded.
 */
#include "blocks/gate_up_pack.h"

#include "core/log.h"
#include "core/staged_weights.h"
#include "core/weight_upload.h"

#include <ggml-alloc.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace murmex {

// On failure neither `out` nor the entries' packed handles have changed. On success the former
// contents of `out` are released, so it must hold either nulls or an earlier result.
murmex_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry> & entries, PackedGateUp & out, const char * label) {
    if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
        log(MURMEX_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", label,
            hidden, intermediate, entries.size());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The context holds only tensor descriptions (no_alloc is true); their data is placed further
    // down.
    ggml_init_params params{1024 + ggml_tensor_overhead() * entries.size(), nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: pack_gate_up ggml_init failed", label);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Frees the tensor descriptions only. A failure after the buffer exists must free that buffer
    // first.
    auto fail = [&](murmex_status status) {
        ggml_free(ctx);
        return status;
    };
    std::vector<ggml_tensor *> packed(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.packed == nullptr) {
            log(MURMEX_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", label, i);
            return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
        }
        // The pair is joined as raw bytes under one tensor type, so both halves must share it.
        if (e.gate->type != e.up->type) {
            log(MURMEX_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", label, i,
                static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
        }
        // For F32 with hidden 4 and intermediate 6 this is 4 × 12, or 192 bytes: 96 of gate, then
        // 96 of up. The count is widened before doubling so that it cannot overflow an int.
        packed[i] = ggml_new_tensor_2d(ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
        if (packed[i] == nullptr) {
            log(MURMEX_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", label, i);
            return fail(MURMEX_STATUS_OUT_OF_MEMORY);
        }
    }
    // Gate and up stored back to back in a weights buffer already are the packed matrix: a view, no copy.
    // Only a weights buffer lives as long as the model; one a family frees after packing must be copied.
    std::vector<uint8_t> in_place(entries.size(), 0);
    size_t to_copy = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        // The null test must come first, since the usage query reads the buffer. Up must start
        // exactly where gate ends, so alignment padding between them or the reverse order leads to
        // a copy.
        const bool adjacent =
            e.gate->buffer != nullptr && e.gate->buffer == e.up->buffer &&
            ggml_backend_buffer_get_usage(e.gate->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS &&
            ggml_is_contiguous(e.gate) && ggml_is_contiguous(e.up) &&
            static_cast<const char *>(e.gate->data) + ggml_nbytes(e.gate) == e.up->data &&
            ggml_nbytes(packed[i]) == ggml_nbytes(e.gate) + ggml_nbytes(e.up);
        // A view that cannot be placed is not an error; the entry is copied instead.
        if (adjacent &&
            ggml_backend_tensor_alloc(e.gate->buffer, packed[i], e.gate->data) == GGML_STATUS_SUCCESS) {
            in_place[i] = 1;
        } else {
            ++to_copy;
        }
    }
    ggml_backend_buffer_t buffer = nullptr;
    // ggml skips tensors that already have data and returns null when none is left to allocate.
    // Without this test, a model packed wholly in place would be reported as out of memory.
    if (to_copy > 0) {
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        if (buffer == nullptr) {
            log(MURMEX_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", label);
            return fail(MURMEX_STATUS_OUT_OF_MEMORY);
        }
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    std::vector<uint8_t> host;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (in_place[i]) {
            continue;
        }
        const GateUpEntry & e = entries[i];
        const size_t gate_bytes = ggml_nbytes(e.gate);
        const size_t up_bytes = ggml_nbytes(e.up);
        // Checked before writing, because hidden and intermediate come from the caller and may not
        // match the real matrices.
        if (ggml_nbytes(packed[i]) != gate_bytes + up_bytes) {
            log(MURMEX_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", label,
                ggml_nbytes(packed[i]), gate_bytes, up_bytes);
            ggml_backend_buffer_free(buffer);
            return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
        }
        host.resize(std::max(gate_bytes, up_bytes));
        // Goes through host memory with the generic get and set calls, so source and target may be
        // in different buffers. Up is written at offset gate_bytes, right behind gate.
        ggml_backend_tensor_get(e.gate, host.data(), 0, gate_bytes);
        ggml_backend_tensor_set(packed[i], host.data(), 0, gate_bytes);
        ggml_backend_tensor_get(e.up, host.data(), 0, up_bytes);
        ggml_backend_tensor_set(packed[i], host.data(), gate_bytes, up_bytes);
    }
    // Handles are published only now, so no caller sees a tensor from a failed run.
    for (size_t i = 0; i < entries.size(); ++i) {
        *entries[i].packed = packed[i];
    }
    free_packed_gate_up(out);
    out.context = ctx;
    // Null when every pair was packed in place. Those tensors then live in the weights buffer,
    // which must outlast them.
    out.buffer = buffer;
    return MURMEX_STATUS_OK;
}

// Can be called again or on an empty value, since both pointers are reset. The handles given out
// through the entries are not cleared and must not be used afterwards.
void free_packed_gate_up(PackedGateUp & packed) {
    if (packed.buffer != nullptr) {
        ggml_backend_buffer_free(packed.buffer);
    }
    if (packed.context != nullptr) {
        ggml_free(packed.context);
    }
    packed.buffer = nullptr;
    packed.context = nullptr;
}

murmex_status upload_weights_packing_gate_up(const char * path, const gguf_context * gguf,
                                             ggml_context * weights, ggml_backend_t backend, int hidden,
                                             int intermediate, const std::vector<GateUpEntry> & entries,
                                             ggml_backend_buffer_t & weights_buffer, PackedGateUp & out,
                                             const char * label) {
    std::vector<ggml_tensor *> separate;
    for (const GateUpEntry & e : entries) {
        for (ggml_tensor * t : {e.gate, e.up}) {
            // Null members are skipped here and rejected later by pack_gate_up.
            if (t != nullptr) {
                separate.push_back(t);
            }
        }
    }
    // Must come before upload_weights, so that the pairs already have their own memory when the
    // file is loaded, and must stay alive until pack_gate_up has read them.
    const StagedWeights staged(std::move(separate), backend);
    if (!staged.placed()) {
        log(MURMEX_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", label);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    murmex_status status = upload_weights(path, gguf, weights, backend, weights_buffer, label);
    if (status == MURMEX_STATUS_OK) {
        status = pack_gate_up(backend, hidden, intermediate, entries, out, label);
        // Whatever `out` held before the call is released too; weights_buffer stays with the
        // caller.
        if (status != MURMEX_STATUS_OK) {
            free_packed_gate_up(out);
        }
    }
    return status;
}

} // namespace murmex
