#include "fake_family.h"

#include "core/backend_teardown.h"
#include "core/batch_drivers.h"
#include "core/bind_tensor.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/tensor_data.h"
#include "support/gguf_writer.h"

#include <ggml-cpu.h>

#include <array>
#include <string>
#include <vector>

namespace fake_family {
namespace {

// Indexed by an entry's position in the ops table counted from 1: the name is 1, load is 2 and
// check_run_params is 12. The extra element makes slot_count itself a valid index.
std::array<int, slot_count + 1> slot_calls{};

// The auxiliary sub-tables are never read by the core; stand-ins give their slots non-null values.
const int diarize_stand_in = 0;
const int langid_stand_in = 0;
const int vad_stand_in = 0;

// Reads the metadata first, then picks a back end, then loads the weights onto it. The caller's
// pointer is set only on full success; until then the model belongs to this function.
murmex_status load(murmex::GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    ++slot_calls[2];
    const int64_t start = ggml_time_us();
    auto * model = new FakeModel();
    model->ops = &ops;
    model->variant = file.variant.empty() ? "default" : file.variant;
    // Deleting the model also releases the weights and buffer gathered so far. The second GGUF
    // context is not part of the model, so paths that hold it free it themselves.
    const auto fail = [&](murmex_status status) {
        delete model;
        return status;
    };
    uint32_t roles = 0;
    if (murmex::kv_require_u32(file.gguf, "stt.fake_family.roles", arch_name, roles) != MURMEX_STATUS_OK) {
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    model->roles = roles;
    if (murmex::read_capability_flags(file.gguf, model->capabilities) != MURMEX_STATUS_OK ||
        murmex::read_language_lists(file.gguf, *model) != MURMEX_STATUS_OK) {
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    // The selection's own status goes back to the caller, whereas problems with the metadata are
    // reported as a load error.
    if (const murmex_status status = murmex::select_model_backend(static_cast<int>(params.backend),
                                                                  params.device, arch_name, model->selection);
        status != MURMEX_STATUS_OK) {
        return fail(status);
    }
    model->primary_backend = model->selection.primary;
    model->backend_name = ggml_backend_name(model->primary_backend);

    // With the first field true, opening the file creates only tensor descriptions in
    // model->weights. The data follows once they have a buffer.
    gguf_init_params tensor_params{true, &model->weights};
    gguf_context * with_tensors = gguf_init_from_file(file.path.c_str(), tensor_params);
    if (with_tensors == nullptr) {
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    const ggml_type f32 = GGML_TYPE_F32;
    const int64_t shape[] = {4};
    // The gain must be a one-dimensional f32 tensor of 4 elements. A file written with with_gain
    // false stops here.
    model->gain = murmex::bind_tensor(model->weights, "fake.gain", &f32, 1, shape, 1, arch_name);
    if (model->gain == nullptr) {
        gguf_free(with_tensors);
        return fail(MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    // Gives the described tensors memory on the chosen back end; this has to happen before
    // load_tensor_data() can fill them.
    model->weight_buffer = ggml_backend_alloc_ctx_tensors(model->weights, model->primary_backend);
    const murmex_status loaded =
        murmex::load_tensor_data(file.path.c_str(), file.gguf, model->weights, arch_name);
    // The tensors live in model->weights, a context of its own, so the GGUF context can go as soon
    // as the data is loaded.
    gguf_free(with_tensors);
    if (loaded != MURMEX_STATUS_OK) {
        return fail(loaded);
    }
    // Reads the first weight back through the back end. describe() puts it in the speaker segment,
    // so a test that sees 2.5 there knows the file's data arrived.
    ggml_backend_tensor_get(model->gain, &model->gain0, 0, sizeof(float));
    model->capabilities.native_sample_rate = 16000;
    model->capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_WORD;
    model->features = MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_VOCABULARY;
    model->load_time_us = ggml_time_us() - start;
    *out = model;
    return MURMEX_STATUS_OK;
}

// With a thread count of 99 the caller receives an error together with a live session in *out, and
// it must still release that session.
murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    ++slot_calls[3];
    // A model that belongs to another operation table is turned away before anything is allocated.
    if (model->ops != &ops) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto * session = new FakeSession();
    session->model = model;
    session->n_threads = params->n_threads;
    session->kv_type = static_cast<int32_t>(params->kv_type);
    // n_ctx is read only if the caller's struct says it is at least 20 bytes long; a shorter one
    // leaves the session's default.
    if (params->struct_size >= 20) {
        session->n_ctx = params->n_ctx;
    }
    *out = session;
    // A thread count of 99 stands for a family that fails after creating its session.
    return params->n_threads == 99 ? MURMEX_STATUS_BACKEND_ERROR : MURMEX_STATUS_OK;
}

// Writes a complete result whose times follow from the length: at 16 samples per millisecond,
// 32000 samples give 2000 ms, split at 1000 between two tokens and two words. A session without a
// model is allowed and gets 0 in place of the gain.
void describe(murmex_session * session, int n_samples) {
    const auto * model = static_cast<const FakeModel *>(session->model);
    const int64_t ms = n_samples / 16;
    session->text = "heard " + std::to_string(n_samples) + " samples";
    session->raw_text = session->text;
    session->language = "en";
    session->tokens = {{7, "heard", 0.9f, 0, ms / 2, 0, 0}, {8, " samples", 0.8f, ms / 2, ms, 0, 1}};
    session->words = {{"heard", 0, ms / 2, 0, 0, 1}, {"samples", ms / 2, ms, 0, 1, 1}};
    session->segments = {{session->text, 0, ms, 0, 2, 0, 2, 0}};
    session->speaker_segments = {{0, ms, 1, model != nullptr ? model->gain0 : 0.0f}};
    session->returned_timestamp_kind = MURMEX_TIMESTAMPS_WORD;
    session->has_result = 1;
    session->decode_us = 1500;
}

murmex_status run(murmex_session * session, const float *, int n_samples, const murmex_run_params & params) {
    ++slot_calls[4];
    auto * fake = static_cast<FakeSession *>(session);
    // A missing prompt is recorded as empty text, so a test can compare the field without a null
    // check.
    fake->last_prompt = params.prompt != nullptr ? params.prompt : "";
    fake->last_vocabulary = params.n_vocabulary;
    // The run "allocates" compute so the core's release after the run can be observed.
    if (session->compute_ctx == nullptr) {
        ggml_init_params compute{1024, nullptr, true};
        session->compute_ctx = ggml_init(compute);
    }
    describe(session, n_samples);
    // A length of exactly 333 samples selects the truncated outcome. The result is already filled
    // in by then, so the partial text comes with the status.
    if (n_samples == 333) {
        session->truncated = 1;
        return MURMEX_STATUS_OUTPUT_TRUNCATED;
    }
    return MURMEX_STATUS_OK;
}

// Each utterance goes through run(), so a batch of three valid ones adds 1 to slot 5 and 3 to slot
// 4.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * counts, int n,
                        const murmex_run_params & params) {
    ++slot_calls[5];
    return murmex::run_batch_serially(*session, samples, counts, n, [&](const float * s, int count) {
        return run(session, s, count, params);
    });
}

murmex_status stream_check(murmex_session *, const murmex_run_params & params, const murmex_stream_params &) {
    ++slot_calls[6];
    return params.task == MURMEX_TASK_TRANSLATE ? MURMEX_STATUS_UNSUPPORTED_TASK : MURMEX_STATUS_OK;
}

murmex_status stream_begin(murmex_session * session, const murmex_run_params &,
                           const murmex_stream_params & sp) {
    ++slot_calls[7];
    session->stream_state = MURMEX_STREAM_ACTIVE;
    session->commit_policy = static_cast<int32_t>(sp.commit_policy);
    return MURMEX_STATUS_OK;
}

// The transcript is rebuilt from the running total and not from the new piece: two feeds of 1600
// samples end with "heard 3200 samples" and 200 ms received.
murmex_status stream_feed(murmex_session * session, const float *, int n_samples,
                          murmex_stream_update * update) {
    ++slot_calls[8];
    session->samples_received += n_samples;
    describe(session, static_cast<int>(session->samples_received));
    ++session->revision;
    if (update != nullptr) {
        update->input_received_ms = session->samples_received / 16;
        // Nothing is committed before finalizing, so all the audio received counts as buffered.
        update->buffered_ms = update->input_received_ms;
    }
    return MURMEX_STATUS_OK;
}

// Moves the whole duration from buffered to committed and leaves the transcript of the last feed
// as it is.
murmex_status stream_finalize(murmex_session * session, murmex_stream_update * update) {
    ++slot_calls[9];
    session->stream_state = MURMEX_STREAM_FINALIZED;
    if (update != nullptr) {
        update->audio_committed_ms = session->samples_received / 16;
        update->buffered_ms = 0;
    }
    return MURMEX_STATUS_OK;
}

// Clears the sample total so the next stream counts from zero. The transcript and revision are not
// touched here.
void stream_reset(murmex_session * session) {
    ++slot_calls[10];
    session->samples_received = 0;
    session->stream_state = MURMEX_STREAM_IDLE;
}

// Accepts a single combination, this one kind in the run slot; the same kind in another slot gives
// 0.
int accepts_ext_kind(const murmex_model *, int slot_kind, uint32_t kind) {
    ++slot_calls[11];
    return slot_kind == MURMEX_EXT_RUN && kind == MURMEX_EXT_KIND_WHRN;
}

murmex_status check_run_params(murmex_session *, const murmex_run_params & params) {
    ++slot_calls[12];
    // The family refuses one language of its own choosing, after the shared checks passed.
    return (params.language != nullptr && std::string(params.language) == "xx")
               ? MURMEX_STATUS_UNSUPPORTED_LANGUAGE
               : MURMEX_STATUS_OK;
}

} // namespace

// The entries are matched by position, and the numbers used with slot_calls follow the same order,
// so moving an entry means renumbering its counter.
const murmex::ArchOps ops = {
    arch_name,
    load,
    init_context,
    run,
    run_batch,
    stream_check,
    stream_begin,
    stream_feed,
    stream_finalize,
    stream_reset,
    accepts_ext_kind,
    check_run_params,
    reinterpret_cast<const murmex::DiarizeOps *>(&diarize_stand_in),
    reinterpret_cast<const murmex::LangidOps *>(&langid_stand_in),
    reinterpret_cast<const murmex::VadOps *>(&vad_stand_in),
};

// The optional counter lets a test see when the core deletes a model. The buffer and weights are
// released in the body, which runs before the destructors of members and base classes.
FakeModel::~FakeModel() {
    if (destructions != nullptr) {
        ++*destructions;
    }
    murmex::guarded_backend_buffer_free(weight_buffer);
    if (weights != nullptr) {
        ggml_free(weights);
    }
}

// The slot must lie between 0 and slot_count.
int calls(int slot) {
    return slot_calls[static_cast<size_t>(slot)];
}

void reset_calls() {
    slot_calls.fill(0);
}

// Makes a model without a file, weights or back end, for tests that need only its description. The
// caller owns it.
FakeModel * make_model(uint64_t features, int max_timestamp_kind) {
    auto * model = new FakeModel();
    model->ops = &ops;
    model->roles = MURMEX_ROLE_ASR;
    model->variant = "tiny";
    model->features = features;
    model->capabilities.native_sample_rate = 16000;
    model->capabilities.max_timestamp_kind = max_timestamp_kind;
    return model;
}

bool write_model_file(const std::string & path, uint32_t roles, bool with_gain, bool streaming) {
    test_support::GgufWriter writer;
    writer.set_str("general.architecture", arch_name);
    writer.set_str("stt.variant", "tiny");
    writer.set_str("general.name", "fake model");
    writer.set_u32("stt.fake_family.roles", roles);
    writer.set_bool("stt.capability.translate", true);
    // The streaming key is left out entirely when not wanted, instead of being written as false.
    if (streaming) {
        writer.set_bool("stt.capability.streaming", true);
    }
    writer.set_strings("general.languages", {"en", "de", "fr"});
    writer.set_strings("stt.translation.target_languages", {"de", "fr"});
    writer.set_strings("stt.translation.pairs", {"en>de", "en>fr"});
    if (with_gain) {
        const float gain[] = {2.5f, 0.0f, 0.0f, 1.0f};
        // The first value, 2.5, is the one load() reads back as gain0.
        writer.add_tensor("fake.gain", GGML_TYPE_F32, {4}, gain);
    } else {
        // The file still holds a tensor under another name, so it opens normally and load() fails
        // only when it looks for the gain.
        const float other[] = {1.0f};
        writer.add_tensor("fake.other", GGML_TYPE_F32, {1}, other);
    }
    return writer.write(path).has_value();
}

} // namespace fake_family
