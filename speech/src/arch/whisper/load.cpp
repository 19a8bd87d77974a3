/*
 * Turns an open GGUF file into a WhisperModel and creates sessions on such a model. load_model
 * works in stages: hyperparameters, vocabulary, frontend tables, weights with the tensors derived
 * from them, then capabilities and languages. Later stages use what earlier ones stored in the
 * model, and the first failure ends the load. Until the end the model is held by a unique_ptr, so
 * a failed load runs the destructor on a half-built model. The address of the ops table marks a
 * model as belonging here, and init_context checks it.
 */
#include "arch/whisper/run_options.h"
#include "arch/whisper/whisper.h"

#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <memory>

namespace murmex::whisper {

// Filled by position, so the entries must follow the order of ArchOps; a null entry marks a hook
// that is not provided.
const ArchOps ops = {
    family_name, load_model,       init_context,     run,     run_batch, nullptr, nullptr, nullptr, nullptr,
    nullptr,     accepts_ext_kind, check_run_params, nullptr, nullptr,   nullptr,
};

// Frees the buffers in the body, while the device selection member and its back ends still exist,
// because members are destroyed only afterwards. A load that stopped early also ends here, with
// some contexts still null.
WhisperModel::~WhisperModel() {
    guarded_backend_buffer_free(head_buffer);
    head_buffer = nullptr;
    if (head_ctx != nullptr) {
        ggml_free(head_ctx);
        head_ctx = nullptr;
    }
    guarded_backend_buffer_free(joined_buffer);
    joined_buffer = nullptr;
    if (joined_ctx != nullptr) {
        ggml_free(joined_ctx);
        joined_ctx = nullptr;
    }
    guarded_backend_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    if (weight_ctx != nullptr) {
        ggml_free(weight_ctx);
        weight_ctx = nullptr;
    }
    // The device selection frees its back ends when it goes.
}

namespace {

// The language table: names, and for a model that detects languages the id of each "<|xx|>" piece.
murmex_status build_language_table(WhisperModel & model) {
    model.language_names.clear();
    model.language_token_ids.clear();
    // With detection on, every name kept gets an id, so both lists have the same length and order.
    // With detection off the id list stays empty.
    const bool detects = model.capabilities.supports_language_detect != 0;
    for (const std::string & name : model.languages()) {
        if (name.empty()) {
            continue;
        }
        model.language_names.push_back(name);
        if (!detects) {
            continue;
        }
        // For the name "en" this looks up "<|en|>".
        const std::string piece = "<|" + name + "|>";
        const int32_t id = model.vocab.piece_to_id(piece);
        if (id < 0) {
            log(MURMEX_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", name.c_str(),
                piece.c_str());
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        // The tokenizer and the hyperparameters are read separately, so a piece can exist and
        // still lie out of range. An id equal to vocab_size is already too large.
        if (id >= model.hparams.vocab_size) {
            log(MURMEX_LOG_ERROR, "whisper: language token '%s' (id %d) outside the vocabulary [0, %d)",
                piece.c_str(), id, model.hparams.vocab_size);
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        model.language_token_ids.push_back(id);
    }
    return MURMEX_STATUS_OK;
}

// Reads one frontend table; a missing one is left to the binder, which refuses the file.
murmex_status read_frontend_table(const GgufFile & file, const char * name, size_t count,
                                  std::vector<float> & out) {
    const int read = read_f32_tensor(file.gguf, file.path.c_str(), name, count, family_name, out);
    return read == 0 || read == 1 ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR;
}

} // namespace

// Writes out only on success; on failure the caller's pointer is left as it was.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<WhisperModel>();
    model->ops = &ops;
    model->roles = MURMEX_ROLE_ASR;
    model->variant = file.variant.empty() ? family_name : file.variant;
    model->backend_name.clear();

    murmex_status status = read_hparams(file.gguf, model->hparams);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    // Refers into the model, so it stays valid for the weight callbacks below.
    const HParams & hp = model->hparams;
    if ((status = model->vocab.load(file.gguf)) != MURMEX_STATUS_OK) {
        return status;
    }
    // Any other tokenizer name in the file is overridden with byte-level gpt2. If the name is
    // already gpt2, the kind that vocab.load chose stays.
    if (model->vocab.model != "gpt2") {
        model->vocab.model = "gpt2";
        model->vocab.kind = tokenizer_kind_byte_level;
    }
    if (model->vocab.eos_id < 0 || model->vocab.eos_id >= hp.vocab_size) {
        log(MURMEX_LOG_ERROR, "whisper: end-of-text id %d outside the vocabulary [0, %d)",
            model->vocab.eos_id, hp.vocab_size);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }

    std::vector<float> filterbank;
    std::vector<float> window;
    // An n_fft of 400 gives 201 bins, so with 80 mels the filterbank must hold 80 * 201 = 16080
    // floats.
    const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    // The || chain stops at the first failure with its code in status, and the two vectors are
    // moved from only after both reads have passed.
    if ((status = read_frontend_table(file, "frontend.mel_filterbank",
                                      static_cast<size_t>(hp.num_mels) * bins, filterbank)) !=
            MURMEX_STATUS_OK ||
        (status = read_frontend_table(file, "frontend.window", static_cast<size_t>(hp.n_fft), window)) !=
            MURMEX_STATUS_OK ||
        (status = build_frontend(hp, std::move(filterbank), std::move(window), *model)) != MURMEX_STATUS_OK) {
        return status;
    }

    // The callbacks capture by reference, so this object must not outlive the call to load_model.
    const WeightsLoad how = {
        family_name, "whisper: ggml_backend_alloc_ctx_tensors failed",
        [&](ggml_context * weights) { return build_weights(weights, hp, model->weights); },
        [&] { return product_weights(model->weights); }};
    if ((status = load_model_weights(*model, file, &params, how, model->weight_ctx, model->selection,
                                     model->weight_buffer)) != MURMEX_STATUS_OK ||
        (status = join_attention_inputs(*model)) != MURMEX_STATUS_OK ||
        (status = prepare_output_head(*model)) != MURMEX_STATUS_OK) {
        return status;
    }

    // Defaults go in first so that flags from the file can replace them. The language table comes
    // last because it needs both the detection flag and the language list.
    set_default_capabilities(*model);
    model->set_languages({});
    if ((status = read_capability_flags(file.gguf, model->capabilities)) != MURMEX_STATUS_OK ||
        (status = read_language_lists(file.gguf, *model)) != MURMEX_STATUS_OK ||
        (status = build_language_table(*model)) != MURMEX_STATUS_OK) {
        return status;
    }
    // Taken after the last stage so that it covers the whole load. Ownership then passes to the
    // caller.
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

// Comparing ops refuses a model of another architecture. The session stores a plain pointer, so
// the model must outlive it.
murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    if (model == nullptr || out == nullptr || model->ops != &ops) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<WhisperSession>();
    session->model = model;
    // Null params are allowed and leave the session's own initial values in place.
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
    }
    session->kv.batch = 1;
    // Both flags are set before apply_flash_env receives them; setting them afterwards would
    // discard its changes.
    session->encoder_flash = true;
    session->decoder_flash = true;
    apply_flash_env(session->encoder_flash, session->decoder_flash);
    *out = session.release();
    return MURMEX_STATUS_OK;
}

// The model is ignored, so the answer depends on slot and kind alone.
int accepts_ext_kind(const murmex_model * /*model*/, int slot_kind, uint32_t kind) {
    return slot_kind == 0 && kind == MURMEX_EXT_KIND_WHRN ? 1 : 0;
}

} // namespace murmex::whisper
