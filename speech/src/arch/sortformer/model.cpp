/*
 * Loads a standalone diarization model and offers it through the family's operation table.
 * load_model holds the new model in a unique_ptr while load_into fills it, so an early return runs
 * the destructor on whatever was set up by then. The steps depend on each other: hyper-parameters
 * shape the tensor binding, the buffer gives the tensors storage, their data is read into it, and
 * batch-norm folding needs that data. Tear-down releases the back ends last.
 */
#include "arch/sortformer/model.h"

#include "core/backend_teardown.h"
#include "core/log.h"
#include "core/repacked_weights.h"
#include "core/tensor_data.h"

#include <gguf.h>

#include <memory>

namespace murmex::sortformer {

namespace {

// gguf_free releases only the header record; the tensor context made alongside it belongs to the
// model and outlives this handle.
struct GgufCloser {
    void operator()(gguf_context * g) const { gguf_free(g); }
};

const DiarizeOps diarize_ops = {max_speakers, init_session, check_ext, diarize};

murmex_status load_into(SortformerModel & m, GgufFile & file, const murmex_model_load_params & params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    if (const murmex_status s = read_hparams(file.gguf, m.weights.hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    m.weights.fc = fastconformer_hparams(m.weights.hp);
    m.frontend = std::make_unique<MelFrontend>(frontend_config(m.weights.hp));

    // With no_alloc set to true, the reopened file yields tensor shapes and types in weights_ctx
    // but no storage, which alloc_weights_buffer provides later.
    gguf_init_params reopen{true, &m.weights_ctx};
    std::unique_ptr<gguf_context, GgufCloser> with_tensors(gguf_init_from_file(file.path.c_str(), reopen));
    if (!with_tensors) {
        log(MURMEX_LOG_ERROR, "sortformer: failed to reopen \"%s\" for tensor data", file.path.c_str());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s = bind_conformer_tensors(m.weights_ctx, m.weights.fc, m.weights.encoder,
                                                       m.weights.batch_norms, nullptr, m.weights.hp.enc_d_ff,
                                                       m.weights.hp.enc_subsampling_channels);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            bind_transformer_tensors(m.weights_ctx, m.weights.hp, m.weights.head, nullptr);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            select_model_backend(static_cast<int>(params.backend), params.device, family_name, m.backends);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    // The encoder's product matrices may be kept in the CPU back end's repacked Q8_0 layout.
    m.weights_buffer =
        alloc_weights_buffer(m.weights_ctx, parakeet::product_weights(m.weights.encoder), m.primary_backend);
    if (m.weights_buffer == nullptr) {
        log(MURMEX_LOG_ERROR, "sortformer: ggml_backend_alloc_ctx_tensors failed");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    if (const murmex_status s =
            load_tensor_data(file.path.c_str(), with_tensors.get(), m.weights_ctx, family_name);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // load_tensor_data was the last user of the reopened header; weights_ctx stays valid without
    // it.
    with_tensors.reset();
    // Folding uses the last back end in the list: ggml's scheduler expects the CPU there, and
    // session.cpp hands it this same list.
    return fold_embedded_batch_norm(m.weights, m.backends.backends.back(), &m.weights.folded_ctx,
                                    &m.weights.folded_buffer);
}

} // namespace

SortformerModel::SortformerModel() {
    ops = &sortformer::ops;
}

// Buffers go before the back ends they were allocated from. The folded parts need an explicit call
// because SortformerWeights has no destructor of its own.
SortformerModel::~SortformerModel() {
    weights.free_folded();
    if (weights_buffer != nullptr) {
        guarded_backend_buffer_free(weights_buffer);
    }
    if (weights_ctx != nullptr) {
        ggml_free(weights_ctx);
    }
    primary_backend = nullptr;
    backends.clear();
}

// The out pointer is written only on success, when release() passes ownership to the caller.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<SortformerModel>();
    if (const murmex_status s = load_into(*model, file, params); s != MURMEX_STATUS_OK) {
        return s;
    }
    model->roles = MURMEX_ROLE_DIARIZE;
    model->features |= MURMEX_FEATURE_ASR_RESERVED;
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

// The conditional covers the whole conjunction, so a null model gives 0.
int accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind) {
    return model != nullptr && slot_kind == 2 && kind == MURMEX_EXT_KIND_SFDR ? 1 : 0;
}

// A diarizer only: every recognition slot stays empty.
const ArchOps ops = {
    family_name, load_model, nullptr,          nullptr, nullptr,      nullptr, nullptr, nullptr,
    nullptr,     nullptr,    accepts_ext_kind, nullptr, &diarize_ops, nullptr, nullptr,
};

} // namespace murmex::sortformer
