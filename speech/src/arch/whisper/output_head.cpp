#include "arch/whisper/whisper.h"

#include "core/log.h"
#include "core/repacked_weights.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace murmex::whisper {
namespace {

// The repacked layout takes rows in eights; the multilingual vocabulary (51865) is padded with zero rows.
constexpr int64_t head_row_group = 8;

} // namespace

murmex_status prepare_output_head(WhisperModel & model) {
    Weights & w = model.weights;
    w.dec_output_head = w.dec_token_embd;
    const ggml_tensor * table = w.dec_token_embd;
    if (!head_copy_may_repack(table, model.selection.primary_kind == DeviceKind::cpu)) {
        return MURMEX_STATUS_OK;
    }
    const int64_t rows = (table->ne[1] + head_row_group - 1) / head_row_group * head_row_group;
    ggml_init_params params{ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor * head = ggml_new_tensor_2d(ctx, table->type, table->ne[0], rows);
    ggml_set_name(head, "dec.output_head");
    if (!repackable_weight(head)) {
        ggml_free(ctx);
        return MURMEX_STATUS_OK;
    }
    ggml_backend_buffer_t buffer = alloc_weights_buffer(ctx, {head}, model.primary_backend);
    if (buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "whisper: no buffer for the output head");
        ggml_free(ctx);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // A CPU primary holds the table in host memory: copied straight from there, through a padded copy when
    // rows are added; zero blocks (scale and values 0) give the padding rows a logit of 0, which the graphs
    // leave out.
    if (rows == table->ne[1]) {
        ggml_backend_tensor_set(head, table->data, 0, ggml_nbytes(head));
    } else {
        std::vector<uint8_t> bytes(ggml_nbytes(head), 0);
        std::copy_n(static_cast<const uint8_t *>(table->data), ggml_nbytes(table), bytes.begin());
        ggml_backend_tensor_set(head, bytes.data(), 0, bytes.size());
    }
    model.head_ctx = ctx;
    model.head_buffer = buffer;
    w.dec_output_head = head;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::whisper
