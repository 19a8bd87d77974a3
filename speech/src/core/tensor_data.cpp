/*
 * Copies tensor bytes from a GGUF file into back-end tensors or host vectors, refusing data that
 * lies outside the file or holds non-finite values. The gguf_context supplies names, sizes and
 * offsets, while the bytes come from a separately opened file. load_tensor_data fills tensors that
 * already have memory. promote_conv_pw_weights reads loaded values back and redirects the model's
 * pointers to converted copies, so it must run after the load. The remaining readers bring small
 * F32 tables to the host.
 */
#include "core/tensor_data.h"

#include "core/env.h"
#include "core/finite_values.h"
#include "core/log.h"
#include "core/repacked_weights.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace murmex {
namespace {

// Closes the file on every return path; unique_ptr does not call it for a null pointer, so a
// failed fopen needs no special case.
struct TensorFileCloser {
    void operator()(std::FILE * f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, TensorFileCloser>;

// The absolute offset of a tensor's bytes, when [offset, offset + size) lies inside a file of `file_size`.
bool data_extent(const gguf_context * gguf, int64_t index, uint64_t size, uint64_t file_size,
                 uint64_t & offset) {
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    const uint64_t tensor_offset = gguf_get_tensor_offset(gguf, index);
    // Subtracting from file_size instead of adding offsets keeps huge values in a damaged file
    // from wrapping around. With a file of 1000 bytes, data at 200 and the tensor at 700, the
    // offset is 900 and at most 100 bytes fit. The offset is written even when the size then
    // fails, so it counts only when the result is true.
    if (data_offset > file_size || tensor_offset > file_size - data_offset) {
        return false;
    }
    offset = data_offset + tensor_offset;
    return size <= file_size - offset;
}

// Reads one tensor's bytes from the file's current position in pieces and checks each piece for
// non-finite values while it is still in the cache; false after a message. A tensor in device memory is
// staged whole and set in one call: the CPU's repacked layout rearranges whole tensors only.
bool read_checked_tensor(std::FILE * file, ggml_tensor * t, size_t nbytes, std::vector<uint8_t> & staging,
                         const char * tag) {
    constexpr size_t piece_target = size_t{256} << 10; // stays in the cache for the check
    // Pieces are whole blocks, so the finite check does not see a value cut in two. A block of 18
    // bytes turns the target of 262144 into 262134, and a block larger than the target becomes the
    // piece itself. The fallback of 1 avoids a remainder by zero.
    const size_t block_bytes = ggml_type_size(t->type) > 0 ? ggml_type_size(t->type) : 1;
    const size_t piece = piece_target < block_bytes ? block_bytes : piece_target - piece_target % block_bytes;
    // Host memory is read into directly: a staging copy would double the peak for the largest tensor.
    const bool host = t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer);
    // The buffer is shared by all tensors of one load and only grows, so the largest staged tensor
    // sets its size.
    if (!host && staging.size() < nbytes) {
        staging.resize(nbytes);
    }
    uint8_t * base = host ? static_cast<uint8_t *>(t->data) : staging.data();
    // The last piece is whatever remains, and an empty tensor reads nothing. A failure in host
    // memory leaves the tensor partly overwritten, so the caller must give up the load.
    for (size_t done = 0; done < nbytes;) {
        const size_t n = nbytes - done < piece ? nbytes - done : piece;
        uint8_t * target = base + done;
        if (std::fread(target, 1, n, file) != n) {
            log(MURMEX_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, ggml_get_name(t),
                nbytes);
            return false;
        }
        if (!values_are_finite(t->type, target, n)) {
            log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" holds NaN or infinite values; the model file is damaged",
                tag, ggml_get_name(t));
            return false;
        }
        done += n;
    }
    if (!host) {
        // The length is nbytes and not staging.size(), because an earlier, larger tensor may have
        // left the buffer longer.
        ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    }
    return true;
}

// A failed size query gives 0, which makes data_extent refuse any data section that starts above
// 0.
uint64_t size_of(const char * path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

} // namespace

murmex_status load_tensor_data(const char * path, const gguf_context * gguf, ggml_context * weights,
                               const char * tag) {
    File file(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        log(MURMEX_LOG_ERROR, "%s: failed to reopen %s for tensor data", tag,
            path != nullptr ? path : "(null)");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t file_size = size_of(path);
    std::vector<uint8_t> staging;
    // The context decides what is loaded: tensors found only in the file are ignored, and one
    // found only in the context is an error. The first failure ends the load with earlier tensors
    // already filled.
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t != nullptr;
         t = ggml_get_next_tensor(weights, t)) {
        const int64_t index = gguf_find_tensor(gguf, ggml_get_name(t));
        if (index < 0) {
            log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", tag, ggml_get_name(t));
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        // The size follows from the bound tensor's type and shape. The file's entry may be larger,
        // in which case only the first nbytes are read, but not smaller.
        const size_t nbytes = ggml_nbytes(t);
        uint64_t offset = 0;
        // A tensor the file cannot hold is refused before its staging memory is allocated.
        if (nbytes > gguf_get_tensor_size(gguf, index) ||
            !data_extent(gguf, index, nbytes, file_size, offset)) {
            log(MURMEX_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, ggml_get_name(t),
                nbytes);
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        // fseeko takes an off_t, since model files can pass the 2 GiB that a 32-bit long in fseek
        // could reach.
        if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
            log(MURMEX_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, ggml_get_name(t));
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        if (!read_checked_tensor(file.get(), t, nbytes, staging, tag)) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return MURMEX_STATUS_OK;
}

int read_f32_tensor(const gguf_context * gguf, const char * path, const char * name, size_t expected_count,
                    const char * tag, std::vector<float> & out) {
    // Clearing first, and again after a failed read or check, means any nonzero result leaves the
    // vector empty.
    out.clear();
    const int64_t index = gguf_find_tensor(gguf, name);
    if (index < 0) {
        // Absence is reported without a message, so the caller decides whether the table was
        // required.
        return 1;
    }
    const ggml_type type = gguf_get_tensor_type(gguf, index);
    if (type != GGML_TYPE_F32) {
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", tag, name,
            static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return 2;
    }
    const size_t nbytes = gguf_get_tensor_size(gguf, index);
    if (nbytes == 0 || nbytes % sizeof(float) != 0) {
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", tag, name, nbytes,
            sizeof(float));
        return 3;
    }
    const size_t count = nbytes / sizeof(float);
    // An expected count of 0 accepts any number of elements; an empty tensor has already been
    // refused above.
    if (expected_count != 0 && expected_count != count) {
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", tag, name, count,
            expected_count);
        return 3;
    }
    File file(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        log(MURMEX_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", tag,
            path != nullptr ? path : "(null)", name);
        return 4;
    }
    uint64_t offset = 0;
    if (!data_extent(gguf, index, nbytes, size_of(path), offset)) {
        log(MURMEX_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, size_t{0},
            nbytes);
        return 4;
    }
    if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        log(MURMEX_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
        return 4;
    }
    // The vector is sized only after data_extent has shown that the file holds that many bytes, so
    // a false size in the header cannot cause a huge allocation.
    out.resize(count);
    const size_t got = std::fread(out.data(), 1, nbytes, file.get());
    if (got != nbytes) {
        out.clear();
        log(MURMEX_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, got,
            nbytes);
        return 4;
    }
    if (!values_are_finite(GGML_TYPE_F32, out.data(), nbytes)) {
        out.clear();
        log(MURMEX_LOG_ERROR, "%s: tensor \"%s\" holds NaN or infinite values; the model file is damaged",
            tag, name);
        return 4;
    }
    return 0;
}

namespace {

// Whether a pointwise weight [1, d, n] may go to the CPU back end's F16 panels as the [d, n] matrix the
// direct product reshapes it to; the convolution form reads it as plain rows.
bool takes_f16_panels(const ggml_tensor * source, bool direct_products) {
    if (!direct_products || source->type != GGML_TYPE_F16 || source->ne[0] != 1 || source->ne[3] != 1) {
        return false;
    }
    // The probe has no data, just the type and the shape the product would see: a source of [1,
    // 512, 1024] is tested as [512, 1024].
    ggml_tensor probe{};
    probe.type = GGML_TYPE_F16;
    probe.ne[0] = source->ne[1];
    probe.ne[1] = source->ne[2];
    probe.ne[2] = probe.ne[3] = 1;
    return repackable_weight(&probe);
}

} // namespace

murmex_status promote_conv_pw_weights(const DeviceSelection & selection,
                                      const std::vector<ggml_tensor **> & slots, const char * tag,
                                      ggml_context ** out_ctx, ggml_backend_buffer_t * out_buffer) {
    // Nothing to do still counts as success, and the two outputs are then not written, so the
    // caller must initialize them before the call.
    if (selection.primary == nullptr || selection.primary_kind != DeviceKind::cpu || slots.empty()) {
        return MURMEX_STATUS_OK;
    }
    // Widening uses the F16 conversion whatever the source's own type, so the weights behind the
    // slots must be F16. Without the conversion they stay as they are.
    const auto * traits = ggml_get_type_traits(GGML_TYPE_F16);
    if (traits == nullptr || traits->to_float == nullptr) {
        log(MURMEX_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", tag);
        return MURMEX_STATUS_OK;
    }
    // The last field is no_alloc: the context holds tensor headers only, one per slot plus some
    // slack, and the data goes into back-end buffers below.
    ggml_init_params params{slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const bool direct_products = use_direct_pw_conv(ggml_backend_name(selection.primary));
    std::vector<ggml_tensor *> promoted;
    std::vector<ggml_tensor *> panels;
    for (ggml_tensor ** slot : slots) {
        const ggml_tensor * source = *slot;
        ggml_tensor * t = takes_f16_panels(source, direct_products)
                              ? ggml_new_tensor_2d(ctx, GGML_TYPE_F16, source->ne[1], source->ne[2])
                              : ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(source), source->ne);
        if (t == nullptr) {
            // The slots are not changed until all memory has been obtained, so a failure up to
            // that point leaves the model with its original weights.
            ggml_free(ctx);
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(t, ggml_get_name(source));
        promoted.push_back(t);
        if (t->type == GGML_TYPE_F16) {
            panels.push_back(t);
        }
    }
    // Panels must be placed before the ordinary allocation, which passes over tensors that already
    // have data. A panel tensor still without a buffer afterwards gets ordinary memory and remains
    // F16.
    ggml_backend_buffer_t repacked =
        panels.empty() ? nullptr : place_repacked_weights(panels, selection.primary);
    bool all_placed = true;
    for (const ggml_tensor * t : promoted) {
        all_placed = all_placed && t->buffer != nullptr;
    }
    // With every weight in the repacked part there is nothing left for an ordinary buffer.
    ggml_backend_buffer_t plain =
        all_placed ? nullptr : ggml_backend_alloc_ctx_tensors(ctx, selection.primary);
    if (!all_placed && plain == nullptr) {
        log(MURMEX_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", tag);
        if (repacked != nullptr) {
            ggml_backend_buffer_free(repacked);
        }
        ggml_free(ctx);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Either part may be null here; the caller receives a single buffer to free.
    ggml_backend_buffer_t buffer = join_weight_buffers(repacked, plain);
    // The scheduler uses this mark to run operations on the back end that holds their weights.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> half;
    std::vector<float> full;
    size_t widened = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        // The source tensor is not freed; only the slot's pointer moves, so its memory stays with
        // its own context and buffer.
        ggml_tensor * source = *slots[i];
        const int64_t n = ggml_nelements(source);
        half.resize(ggml_nbytes(source));
        ggml_backend_tensor_get(source, half.data(), 0, half.size());
        if (promoted[i]->type == GGML_TYPE_F16) {
            // Dropping the leading dimension of 1 does not reorder elements: [0, i, j] and [i, j]
            // lie at the same index, so the bytes are copied as they are.
            ggml_backend_tensor_set(promoted[i], half.data(), 0, half.size());
        } else {
            // Both scratch vectors are reused across slots, and each resize makes their sizes
            // match the current tensor exactly.
            full.resize(static_cast<size_t>(n));
            traits->to_float(half.data(), full.data(), n);
            ggml_backend_tensor_set(promoted[i], full.data(), 0, full.size() * sizeof(float));
            ++widened;
        }
        *slots[i] = promoted[i];
    }
    if (widened > 0) {
        log(MURMEX_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", tag,
            widened);
    }
    // Whatever was not widened stayed F16: with 10 slots and 4 widened, 6 are reported here.
    if (widened < slots.size()) {
        log(MURMEX_LOG_INFO, "%s: kept %zu conv pointwise weights F16, as product panels", tag,
            slots.size() - widened);
    }
    *out_ctx = ctx;
    *out_buffer = buffer;
    return MURMEX_STATUS_OK;
}

bool read_backend_f32(const ggml_tensor * t, std::vector<float> & out) {
    if (t == nullptr || t->type != GGML_TYPE_F32) {
        return false;
    }
    // The values are taken as one contiguous run from the tensor's start, and any earlier contents
    // of the vector are replaced.
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
}

murmex_status read_optional_f32_table(ggml_context * weights, const char * name, int64_t count,
                                      const char * tag, std::vector<float> & out) {
    const ggml_tensor * t = ggml_get_tensor(weights, name);
    if (t == nullptr) {
        return MURMEX_STATUS_OK;
    }
    // The count is compared first and the type is tested before the vector is resized, so a
    // rejected table leaves the caller's values untouched.
    if (ggml_nelements(t) != count || !read_backend_f32(t, out)) {
        log(MURMEX_LOG_ERROR, "%s: %s must be %lld F32 values", tag, name, static_cast<long long>(count));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex
