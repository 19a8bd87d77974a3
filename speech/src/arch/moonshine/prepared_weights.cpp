#include "arch/moonshine/moonshine.h"

#include "blocks/windowed_conv.h"
#include "core/log.h"
#include "core/repacked_weights.h"

#include <cstdint>
#include <vector>

namespace murmex::moonshine {
namespace {

// The first convolution's taps are padded to whole SIMD blocks: the tiled F32 product takes no other
// inner size.
constexpr int64_t tap_block = 16;

struct Kernel {
    ggml_tensor ** slot;
    int64_t padded_taps;
    ggml_type type;
};

// F16 kernels stay F16 where the CPU keeps them as product panels, which read the windows in place and
// widen the weights to F32 sums; every other kernel is widened, so the products sum at F32 precision.
ggml_type prepared_type(const ggml_tensor * source, int64_t rows, const DeviceSelection & selection) {
    ggml_tensor probe{};
    probe.type = GGML_TYPE_F16;
    probe.ne[0] = rows;
    probe.ne[1] = source->ne[2];
    probe.ne[2] = probe.ne[3] = 1;
    const bool panels = source->type == GGML_TYPE_F16 && selection.primary_kind == DeviceKind::cpu &&
                        repackable_weight(&probe);
    return panels ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

std::vector<uint8_t> read_rearranged(const ggml_tensor * source, const Kernel & k) {
    const int64_t taps = source->ne[0], c_in = source->ne[1], c_out = source->ne[2];
    std::vector<uint8_t> raw(ggml_nbytes(source));
    ggml_backend_tensor_get(source, raw.data(), 0, raw.size());
    if (source->type == GGML_TYPE_F16 && k.type == GGML_TYPE_F32) {
        std::vector<uint8_t> wide(static_cast<size_t>(ggml_nelements(source)) * sizeof(float));
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(raw.data()),
                              reinterpret_cast<float *>(wide.data()), ggml_nelements(source));
        raw.swap(wide);
    }
    const size_t elem = ggml_type_size(k.type);
    std::vector<uint8_t> out(static_cast<size_t>(k.padded_taps * c_in * c_out) * elem);
    kernel_taps_outer(raw.data(), out.data(), elem, taps, c_in, c_out, k.padded_taps);
    return out;
}

} // namespace

std::vector<ggml_tensor *> stem_kernels(const Weights & w) {
    return {w.conv0_w, w.conv1_w, w.conv2_w};
}

murmex_status prepare_weights(MoonshineModel & model) {
    Weights & w = model.weights;
    const int64_t first_taps = (w.conv0_w->ne[0] + tap_block - 1) / tap_block * tap_block;
    std::vector<Kernel> kernels = {
        {&w.conv0_w, first_taps, GGML_TYPE_F32},
        {&w.conv1_w, w.conv1_w->ne[0], GGML_TYPE_F32},
        {&w.conv2_w, w.conv2_w->ne[0], GGML_TYPE_F32},
    };
    for (size_t i = 1; i < kernels.size(); ++i) {
        const ggml_tensor * source = *kernels[i].slot;
        kernels[i].type = prepared_type(source, source->ne[0] * source->ne[1], model.selection);
    }
    ggml_init_params params{(kernels.size() + 1) * ggml_tensor_overhead() + 256, nullptr, true};
    model.prepared_ctx = ggml_init(params);
    if (model.prepared_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor *> prepared;
    std::vector<ggml_tensor *> products;
    for (const Kernel & k : kernels) {
        const ggml_tensor * source = *k.slot;
        ggml_tensor * t =
            ggml_new_tensor_2d(model.prepared_ctx, k.type, k.padded_taps * source->ne[1], source->ne[2]);
        ggml_set_name(t, ggml_get_name(source));
        prepared.push_back(t);
        if (k.type == GGML_TYPE_F16) {
            products.push_back(t);
        }
    }
    // The token table is also looked up row by row, which the repacked layout does not allow; the head reads
    // a copy, kept where the CPU has a faster layout for a token step's product.
    ggml_tensor * head = nullptr;
    if (head_copy_may_repack(w.token_embd, model.selection.primary_kind == DeviceKind::cpu) &&
        repackable_weight(w.token_embd)) {
        head = ggml_dup_tensor(model.prepared_ctx, w.token_embd);
        ggml_set_name(head, "dec.output_head");
        products.push_back(head);
    }
    model.prepared_buffer = alloc_weights_buffer(model.prepared_ctx, products, model.primary_backend);
    if (model.prepared_buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine: no buffer for the rearranged weights");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < kernels.size(); ++i) {
        const std::vector<uint8_t> bytes = read_rearranged(*kernels[i].slot, kernels[i]);
        ggml_backend_tensor_set(prepared[i], bytes.data(), 0, bytes.size());
        *kernels[i].slot = prepared[i];
    }
    w.output_head = w.token_embd;
    if (head != nullptr) {
        // A CPU primary holds the table in host memory: copied straight from there, with no staging copy
        // of its megabytes.
        ggml_backend_tensor_set(head, w.token_embd->data, 0, ggml_nbytes(w.token_embd));
        w.output_head = head;
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine
