// One utterance through the encoder graph into host memory, shared by the single and the batch run, and
// the sizes, prompt and result both runs use.
#include "arch/cohere/model.h"

#include "blocks/fastconformer_encoder.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace murmex::cohere {
namespace {

// Room for the graph and its tensor descriptions; the tensor data is allocated later by the
// scheduler.
constexpr size_t encoder_context_bytes = 8388608;
constexpr size_t scheduler_nodes = 16384;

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
    char name[48];
    // The middle block is null in small encoders: build_encoder_graph picks n / 2 - 1 and sets it
    // only from index 1 on, so 48 blocks give 23 and 3 blocks give none.
    if (g.block_mid_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.block_mid_index);
        dump_tensor(name, g.block_mid_out, "encoder.block_mid.out");
    }
    // With a single block the last one is block 0, which was dumped above. The same tensor is
    // dumped again as enc.final.
    if (g.block_last_out != nullptr && g.block_last_index >= 1) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.block_last_index);
        dump_tensor(name, g.block_last_out, "encoder.block_last.out");
    }
    dump_if(g.final, "enc.final", "encoder.final");
    dump_if(g.proj_out, "enc_dec_proj.out", "encoder.enc_dec_proj");
}

} // namespace

bool uses_device_roads(const CohereModel & model) {
    return takes_gpu_roads(model.backends);
}

bool reset_compute_context(CohereSession & session, size_t bytes) {
    return renew_compute_context(session, bytes);
}

int32_t attention_precision(int32_t kv_type) {
    return kv_type == 2   ? conformer::flash_kv_f16
           : kv_type == 1 ? conformer::flash_kv_f32
                          : conformer::flash_kv_auto;
}

// On success out holds t rows of h floats, so frame i starts at i * h. t is zeroed first and stays
// 0 on failure, while out keeps its old content. encode_us is added to, not set, so a caller can
// sum several utterances; it covers the graph compute, not the upload or the read back.
murmex_status encode_one_to_host(CohereSession & session, const CohereModel & model,
                                 const std::vector<float> & mel, int n_frames, std::vector<float> & out,
                                 int & t, int64_t & encode_us, const char * label) {
    t = 0;
    if (n_frames < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (!reset_compute_context(session, encoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "%s: ggml_init for compute_ctx failed \xE2\x80\x94 out of memory.", label);
    }
    const HParams & hp = model.hparams;
    const EncoderGraph g = build_encoder_graph(session.compute_ctx, model.tensors, hp, n_frames,
                                               attention_precision(session.kv_type), session.flash_encoder,
                                               model.backend_name.c_str());
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s =
            ensure_scheduler(session, model.backends, scheduler_nodes,
                             (std::string(label) + ": ggml_backend_sched_new failed").c_str());
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The scheduler still holds the assignments of the previous graph, whose tensors lived in the
    // context just renewed; they must go before a new graph is allocated.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", label);
    }
    // Inputs have memory only after the allocation above. The byte count comes from the tensor, so
    // mel must hold at least that much.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_in != nullptr && hp.encoder.d_model >= 2) {
        // Row k stands for relative position T - 1 - k.
        const int64_t rows = g.pos_in->ne[1];
        // T frames need 2T - 1 rows, so (rows - 1) / 2 is T - 1. For T = 100 there are 199 rows:
        // row 0 stands for +99, row 99 for 0 and row 198 for -99.
        parakeet::fill_pos_table(session.pos_table, hp.encoder.d_model, rows, (rows - 1) / 2);
        ggml_backend_tensor_set(g.pos_in, session.pos_table.data(), 0, ggml_nbytes(g.pos_in));
        dump_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
    }
    set_backend_threads(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    if (const ggml_status cs = compute_graph(session.sched, g.graph, "cohere.encoder");
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "%s: encoder graph compute failed (%d)", label,
                        static_cast<int>(cs));
    }
    encode_us += ggml_time_us() - start;
    dump_encoder(g);
    const int64_t h = g.output->ne[0];
    const int64_t frames = g.output->ne[1];
    if (h < 1 || frames < 1) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "%s: encoder output has degenerate shape [%lld, %lld]",
                        label, static_cast<long long>(h), static_cast<long long>(frames));
    }
    out.resize(static_cast<size_t>(h * frames));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    t = static_cast<int>(frames);
    return MURMEX_STATUS_OK;
}

// A null or empty language means "en". The language tag fills two neighbouring places, and the
// first piece is U+2581, the SentencePiece word-start mark. The code is not checked here; an
// unknown one shows up as a missing piece in prompt_ids.
std::array<std::string, prompt_length> prompt_pieces(const char * language) {
    const std::string code = language != nullptr && language[0] != '\0' ? language : "en";
    const std::string tag = "<|" + code + "|>";
    return {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
            "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

// On failure ids holds only the pieces before the missing one, so it must not be used as a prompt.
bool prompt_ids(const Tokenizer & vocab, const char * language, std::vector<int32_t> & ids,
                std::string & missing) {
    ids.clear();
    for (const std::string & piece : prompt_pieces(language)) {
        const int32_t id = vocab.piece_to_id(piece);
        if (id < 0) {
            missing = piece;
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

// The session can only lower the model's limit: with a limit of 1024, a setting of 448 gives 448,
// while 0 or 4000 gives 1024. Without a positive model limit the setting is ignored.
int64_t context_capacity(int32_t session_n_ctx, int32_t max_seq_len) {
    if (session_n_ctx > 0 && session_n_ctx < max_seq_len) {
        return session_n_ctx;
    }
    return max_seq_len > 0 ? max_seq_len : 1024;
}

// Allows 12 tokens per second of audio, but at least 512: 1000 frames of 80 ms are 80 s and give
// 960, while 125 frames give 120, raised to 512. The clamp comes before the cast because
// converting an out-of-range double to an integer is undefined. Without a frame length it counts
// one token per frame.
int64_t generation_budget(double frame_ms, int64_t t_enc) {
    int64_t budget = t_enc;
    if (frame_ms > 0.0) {
        const double b = frame_ms * static_cast<double>(t_enc) / 1000.0 * 12.0;
        budget = static_cast<int64_t>(std::clamp(b, 0.0, 2147483647.0));
    }
    return std::max<int64_t>(budget, 512);
}

// Doubles from 1024 until need fits: need 1500 gives 2048, and need 5000 with cap 5000 goes 1024,
// 2048, 4096, 5000. The result is below need when need exceeds cap.
int64_t window_for(int64_t need, int64_t cap) {
    int64_t window = 1024;
    while (window < need && window < cap) {
        // Doubling past the cap would overflow near the top of 64 bits.
        window = window > cap / 2 ? cap : window * 2;
    }
    return std::min(window, cap);
}

// Drops exactly one leading space; further spaces stay.
std::string result_text(const std::string & raw) {
    return !raw.empty() && raw.front() == ' ' ? raw.substr(1) : raw;
}

// The decode time is stored even without tokens, but then text, segments and has_result keep what
// they held. A segment is appended, so the caller has to clear the session between runs.
void finish_result(CohereSession & session, const CohereModel & model, const std::vector<int32_t> & tokens,
                   int64_t decode_start) {
    session.decode_us = ggml_time_us() - decode_start;
    if (tokens.empty()) {
        return;
    }
    session.raw_text = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    session.text = result_text(session.raw_text);
    SegmentResult segment;
    segment.text = session.text;
    session.segments.push_back(std::move(segment));
    session.returned_timestamp_kind = 0;
    session.has_result = 1;
}

} // namespace murmex::cohere
