// One utterance through the encoder graph into host memory, shared by the single and the batch run.
#include "arch/canary/model.h"

#include "blocks/fastconformer_encoder.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"

#include <bit>
#include <string>

namespace murmex::canary {
namespace {

// 8 MiB, that is 8 * 1024 * 1024.
constexpr size_t encoder_context_bytes = 8388608;
// Equal to encoder_graph_nodes, the node budget of the encoder graph. The scheduler must have room
// for the whole graph, so raise the two together.
constexpr size_t scheduler_nodes = 16384;

// Maps 2 to f16 and 1 to f32; every other value falls back to the automatic choice.
int32_t precision_code(int32_t kv_type) {
    return kv_type == 2   ? conformer::flash_kv_f16
           : kv_type == 1 ? conformer::flash_kv_f32
                          : conformer::flash_kv_auto;
}

// Null marks a stage that the graph did not expose, such as a middle block in a very small
// encoder, and is skipped.
void dump_if(const ggml_tensor * t, const char * name, const char * stage) {
    if (t != nullptr) {
        dump_tensor(name, t, stage);
    }
}

void dump_encoder(const EncoderGraph & g) {
    if (!dump_enabled()) {
        return;
    }
    dump_if(g.pre_encode_out, "enc.pre_encode.out", "encoder.pre_encode");
    dump_if(g.block0_out, "enc.block.0.out", "encoder.block0.out");
    // Both buffers are reused in each pass. The longer text needs at most 28 characters even for
    // the widest int, so 48 bytes are enough.
    char name[48];
    char stage[48];
    for (const auto & [t, i] :
         {std::pair{g.block_mid_out, g.block_mid_index}, std::pair{g.block_last_out, g.block_last_index}}) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%d.out", i);
        dump_if(t, name, stage);
    }
    dump_if(g.native_out, "enc.native", "encoder.native_out");
    dump_if(g.final_out, "enc.final", "encoder.final");
}

} // namespace

// For a power of two the result is n / f rounded up: 101 frames at factor 8 give (100 >> 3) + 1 =
// 13. Subtracting 1 first keeps exact multiples right, so 16 gives 2 and not 3. Other factors use
// plain integer division, and non-positive input gives 0.
int64_t encoder_frames(int64_t n, int64_t f) {
    if (n <= 0 || f <= 0) {
        return 0;
    }
    if (f < 2) {
        return n;
    }
    if (std::has_single_bit(static_cast<uint64_t>(f))) {
        return ((n - 1) >> std::countr_zero(static_cast<uint64_t>(f))) + 1;
    }
    return n / f;
}

bool uses_device_roads(const CanaryModel & model) {
    return takes_gpu_roads(model.backends);
}

// encoder_out points to a tensor in the compute context, so it is cleared before that context is
// renewed. It stays null if the renewal fails.
bool reset_compute_context(CanarySession & session, size_t bytes) {
    session.encoder_out = nullptr;
    return renew_compute_context(session, bytes);
}

// Builds, allocates, fills and runs the graph, then copies the result out. t is 0 on every failure
// and out is resized only near the end. encode_us is added to, so the caller must initialise it.
// mel must hold at least as many bytes as the graph's mel input, because the upload size is taken
// from the tensor.
murmex_status encode_one_to_host(CanarySession & session, const CanaryModel & model,
                                 const std::vector<float> & mel, int n_frames, std::vector<float> & out,
                                 int & t, int64_t & encode_us, const char * label) {
    t = 0;
    if (n_frames < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (!reset_compute_context(session, encoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "%s: compute context allocation failed \xE2\x80\x94 out of memory.", label);
    }
    const HParams & hp = model.hparams;
    const EncoderGraph g =
        build_encoder_graph(session.compute_ctx, model.tensors, hp, n_frames, precision_code(session.kv_type),
                            session.encoder_flash, model.backend_name.c_str());
    // The builder signals failure through null fields rather than a status.
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s =
            ensure_scheduler(session, model.backends, scheduler_nodes,
                             (std::string(label) + ": ggml_backend_sched_new failed").c_str());
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The reset drops the allocation of the previous graph. Inputs can be written only after the
    // new allocation, since until then they have no backend memory.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", label);
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_emb_in != nullptr) {
        // Row i stands for relative position T' - 1 - i.
        const int64_t rows = g.pos_emb_in->ne[1];
        // There are 2T' - 1 rows, so (rows - 1) / 2 is T' - 1, the largest distance. For T' = 13
        // that is 25 rows and 12: row 0 stands for +12, row 12 for 0 and row 24 for -12.
        parakeet::fill_pos_table(session.pos_table, hp.enc_d_model, rows, (rows - 1) / 2);
        ggml_backend_tensor_set(g.pos_emb_in, session.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
        dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    set_backend_threads(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    if (const ggml_status cs = compute_graph(session.sched, g.graph, "canary.encoder");
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: encoder compute failed (%d)", label,
                        static_cast<int>(cs));
    }
    // Covers the compute call alone, without graph building or uploads, and sums over several
    // utterances.
    encode_us += ggml_time_us() - start;
    dump_encoder(g);
    // Valid only until reset_compute_context is called again.
    session.encoder_out = g.output;
    const int64_t d = g.output->ne[0];
    const int64_t frames = g.output->ne[1];
    if (d < 1 || frames < 1) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "%s: encoder output has degenerate shape [%lld, %lld]",
                        label, static_cast<long long>(d), static_cast<long long>(frames));
    }
    out.resize(static_cast<size_t>(d * frames));
    // The copy holds one frame after another, d floats each, so frame i starts at out[i * d].
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    t = static_cast<int>(frames);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::canary
