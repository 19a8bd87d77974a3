// Greedy transducer and CTC decoding of the GigaAM heads on the host, through row-major BLAS.
#include "arch/gigaam/decode.h"

#include "core/dump.h"
#include "core/log.h"

#include "accelerate/accelerate.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace murmex::gigaam {
namespace {

// Most frames joined in one product by decode_rnnt; it also sizes the hidden and logits buffers. A
// larger block saves calls over long runs of blanks but discards more rows when a token comes
// early.
constexpr int32_t joint_block = 32;

// Both factors are widened before the product, so 50000 * 50000 does not overflow a 32-bit int.
// Neither may be negative.
size_t mul(int64_t a, int64_t b) {
    return static_cast<size_t>(a) * static_cast<size_t>(b);
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// Lowest index of the largest value of row + bias (bias may be null).
int32_t arg_max(const float * row, const float * bias, int32_t n) {
    int32_t best = 0;
    float top = n > 0 ? row[0] + (bias != nullptr ? bias[0] : 0.0f) : 0.0f;
    for (int32_t k = 1; k < n; ++k) {
        const float v = row[k] + (bias != nullptr ? bias[k] : 0.0f);
        // The strict comparison keeps the first of equal values: {1, 3, 3} gives index 1.
        if (v > top) {
            top = v;
            best = k;
        }
    }
    return best;
}

// out = bias + w · x, w rows x cols row-major.
void affine(const std::vector<float> & w, const std::vector<float> & bias, const float * x, int32_t rows,
            int32_t cols, float * out) {
    // The bias goes in first because the product is added to what out holds (beta is 1). It must
    // have at least rows entries.
    std::copy(bias.begin(), bias.begin() + rows, out);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, w.data(), cols, x, 1, 1.0f, out, 1);
}

void relu_sum(const float * a, const float * b, int32_t n, float * out) {
    for (int32_t k = 0; k < n; ++k) {
        const float v = a[k] + b[k];
        out[k] = v > 0.0f ? v : 0.0f; // NaN becomes 0
    }
}

} // namespace

// Returns the tensor as host floats whatever its storage type. An empty vector stands for a null
// tensor or a type that ggml cannot turn into floats.
std::vector<float> tensor_to_host(const ggml_tensor * t) {
    std::vector<float> out;
    if (t == nullptr) {
        return out;
    }
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        out.resize(n);
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
        return out;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log(MURMEX_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
            ggml_type_name(t->type));
        return out;
    }
    // Other types are fetched in their stored form, whose size is ggml_nbytes and not n floats,
    // and then expanded.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    out.resize(n);
    traits->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
    return out;
}

void load_host_decoder_weights(const HParams & hp, const Weights & w, HostDecoderWeights & host) {
    // Clears what an earlier load left, since only the vectors of the model's own head are filled
    // below.
    host = HostDecoderWeights{};
    if (hp.head_kind == head_ctc) {
        host.ctc_w = tensor_to_host(w.ctc_w);
        host.ctc_b = tensor_to_host(w.ctc_b);
        return;
    }
    host.embedding = tensor_to_host(w.embed);
    for (const LstmLayerWeights & l : w.lstm) {
        host.lstm_wx.push_back(tensor_to_host(l.wx));
        host.lstm_wh.push_back(tensor_to_host(l.wh));
        host.lstm_bias.push_back(tensor_to_host(l.bias));
    }
    host.joint_enc_w = tensor_to_host(w.joint_enc_w);
    host.joint_enc_b = tensor_to_host(w.joint_enc_b);
    host.joint_pred_w = tensor_to_host(w.joint_pred_w);
    host.joint_pred_b = tensor_to_host(w.joint_pred_b);
    host.joint_out_w = tensor_to_host(w.joint_out_w);
    host.joint_out_b = tensor_to_host(w.joint_out_b);
}

// One LSTM step. gates becomes bias + wx · x + wh · h and holds four runs of hidden values: input
// gate, forget gate, candidate, output gate. With hidden = 2 the input gate is gates[0..1] and the
// output gate gates[6..7]. The caller supplies room for 4 * hidden floats, and x must be as long
// as the state.
void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int32_t hidden, float * h_out, float * c_out, float * gates) {
    const int32_t g4 = 4 * hidden;
    std::copy(bias, bias + g4, gates);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, g4, hidden, 1.0f, wx, hidden, x, 1, 1.0f, gates, 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, g4, hidden, 1.0f, wh, hidden, h, 1, 1.0f, gates, 1);
    for (int32_t k = 0; k < hidden; ++k) {
        const float i = sigmoid(gates[k]);
        const float f = sigmoid(gates[hidden + k]);
        const float g = std::tanh(gates[2 * hidden + k]);
        const float o = sigmoid(gates[3 * hidden + k]);
        // The new cell is f * c + i * g. It must be set before h_out, which is computed from it.
        c_out[k] = std::fma(f, c[k], i * g);
        h_out[k] = o * std::tanh(c_out[k]);
    }
}

// Greedy transducer search: a frame may yield several tokens, and a blank moves on to the next
// frame. tokens[i] was emitted at frames[i]. Null or empty input succeeds with no tokens, while
// decode_ctc rejects it. The prediction uses LSTM layer 0, which must be loaded.
murmex_status decode_rnnt(const HostDecoderWeights & w, const HParams & hp, const float * enc, int32_t n_frames,
                          int32_t max_symbols, std::vector<int32_t> & tokens, std::vector<int32_t> & frames) {
    tokens.clear();
    frames.clear();
    const int32_t t_total = enc != nullptr ? n_frames : 0;
    if (t_total < 1) {
        return MURMEX_STATUS_OK;
    }
    const int32_t d = hp.d_model;
    const int32_t hdim = hp.pred_hidden;
    const int32_t jdim = hp.joint_hidden;
    const int32_t v = hp.joint_num_classes;
    // Blank is the last class, so token ids run from 0 to v - 2.
    const int32_t blank = v - 1;
    const float * wx = w.lstm_wx[0].data();
    const float * wh = w.lstm_wh[0].data();
    const float * lb = w.lstm_bias[0].data();

    // The encoder side of the joint, once for every frame.
    std::vector<float> proj(mul(t_total, jdim));
    // Frames (t_total x d) times the transposed weights (jdim x d) give one row of jdim values per
    // frame; the bias is added below.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t_total, jdim, d, 1.0f, enc, d, w.joint_enc_w.data(), d,
                0.0f, proj.data(), jdim);
    for (int32_t t = 0; t < t_total; ++t) {
        float * row = proj.data() + mul(t, jdim);
        for (int32_t j = 0; j < jdim; ++j) {
            row[j] += w.joint_enc_b[static_cast<size_t>(j)];
        }
    }

    const size_t hs = static_cast<size_t>(hdim);
    // h and c are the state before the latest token is fed in, h_new and c_new the state after it.
    std::vector<float> h(hs, 0.0f), c(hs, 0.0f), h_new(hs), c_new(hs), gates(4 * hs);
    const std::vector<float> zeros(hs, 0.0f);
    std::vector<float> pred(static_cast<size_t>(jdim));
    std::vector<float> hidden(mul(joint_block, jdim));
    std::vector<float> logits(mul(joint_block, v));
    auto embedding_of = [&](int32_t id) { return w.embedding.data() + mul(id, hdim); };
    auto predict = [&](const float * x) {
        lstm_step(x, h.data(), c.data(), wx, wh, lb, hdim, h_new.data(), c_new.data(), gates.data());
        affine(w.joint_pred_w, w.joint_pred_b, h_new.data(), jdim, hdim, pred.data());
    };
    // Records the token and makes the state that predicted it current, so the next predict feeds
    // the new token into that state. The old values swapped into h_new are overwritten then.
    auto emit = [&](int32_t id, int32_t t) {
        tokens.push_back(id);
        frames.push_back(t);
        h.swap(h_new);
        c.swap(c_new);
    };

    bool start = true;
    // Set while pred and h_new do not yet reflect the last token. A blank changes neither, so they
    // are reused until a token is emitted.
    bool pending = true;
    int32_t t = 0;
    while (t < t_total) {
        if (pending) {
            predict(start ? zeros.data() : embedding_of(tokens.back()));
        }
        // While the prediction holds, up to 32 frames share one product.
        const int32_t n = std::min(t_total - t, joint_block);
        for (int32_t j = 0; j < n; ++j) {
            relu_sum(proj.data() + mul(t + j, jdim), pred.data(), jdim, hidden.data() + mul(j, jdim));
        }
        // The output bias is left out here; arg_max adds it during the scan.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, v, jdim, 1.0f, hidden.data(), jdim,
                    w.joint_out_w.data(), jdim, 0.0f, logits.data(), v);
        int32_t first = -1;
        int32_t choice = blank;
        // Stops at the first non-blank row: the rows after it rest on a prediction that the new
        // token makes stale. With t = 40 and first = 5 the token belongs to frame 45, and later
        // frames are joined again.
        for (int32_t j = 0; j < n && first < 0; ++j) {
            choice = arg_max(logits.data() + mul(j, v), w.joint_out_b.data(), v);
            if (choice != blank) {
                first = j;
            }
        }
        if (first < 0) {
            t += n;
            pending = false;
            continue;
        }
        t += first;
        emit(choice, t);
        int32_t emitted = 1;
        pending = true;
        // The token above is the first symbol, so max_symbols = 3 allows two more on this frame;
        // below 1 there is no limit and only a blank ends the loop. Stopping at the limit leaves
        // pending set, so the next frame starts by feeding in the last token.
        while (max_symbols < 1 || emitted < max_symbols) {
            predict(embedding_of(tokens.back()));
            relu_sum(proj.data() + mul(t, jdim), pred.data(), jdim, hidden.data());
            affine(w.joint_out_w, w.joint_out_b, hidden.data(), v, jdim, logits.data());
            // No bias is passed because affine has already added it.
            const int32_t k = arg_max(logits.data(), nullptr, v);
            if (k == blank) {
                pending = false;
                break;
            }
            emit(k, t);
            ++emitted;
        }
        start = false;
        t += 1;
    }
    return MURMEX_STATUS_OK;
}

// Greedy CTC: takes the best class of each frame, merges repeats and drops blanks. The outputs are
// cleared before the checks, so they are empty after an error.
murmex_status decode_ctc(const HostDecoderWeights & w, const HParams & hp, const float * enc, int32_t n_frames,
                         std::vector<int32_t> & tokens, std::vector<int32_t> & frames) {
    tokens.clear();
    frames.clear();
    const int32_t d = hp.d_model;
    const int32_t v = hp.ctc_num_classes;
    if (enc == nullptr || n_frames < 1 || d < 1 || v < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // affine reads the weights by d and v alone, so their sizes are checked first. This also
    // catches vectors that tensor_to_host returned empty.
    if (w.ctc_w.size() != mul(d, v) || w.ctc_b.size() != static_cast<size_t>(v)) {
        log(MURMEX_LOG_ERROR,
            "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%lld, ctc_b=%zu expected=%d)",
            w.ctc_w.size(), static_cast<long long>(d) * v, w.ctc_b.size(), v);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> logits(mul(n_frames, v));
    for (int32_t t = 0; t < n_frames; ++t) {
        affine(w.ctc_w, w.ctc_b, enc + mul(t, d), v, d, logits.data() + mul(t, v));
    }
    const int64_t shape[2] = {n_frames, v};
    if (dump_enabled()) {
        dump_host_f32("ctc.logits.raw", logits.data(), logits.size(), shape, 2, "decoder.ctc.logits_raw");
    }
    for (int32_t t = 0; t < n_frames; ++t) {
        float * row = logits.data() + mul(t, v);
        // Log-softmax. Subtracting the largest value first keeps exp from overflowing: {1000,
        // 1000} gives s = 2 and norm = 1000.693, and both entries become -0.693.
        const float m = *std::max_element(row, row + v);
        double s = 0.0;
        for (int32_t k = 0; k < v; ++k) {
            s += std::exp(static_cast<double>(row[k] - m));
        }
        const float norm = m + static_cast<float>(std::log(s));
        for (int32_t k = 0; k < v; ++k) {
            row[k] -= norm;
        }
    }
    if (dump_enabled()) {
        dump_host_f32("ctc.log_probs", logits.data(), logits.size(), shape, 2, "decoder.ctc.log_probs");
    }
    const int32_t blank = v - 1;
    int32_t previous = -1;
    for (int32_t t = 0; t < n_frames; ++t) {
        const int32_t k = arg_max(logits.data() + mul(t, v), nullptr, v);
        // The classes A, A, blank, A yield A at frames 0 and 3. previous is updated on blanks too,
        // which lets the same token appear again after one.
        if (k != previous && k != blank) {
            tokens.push_back(k);
            frames.push_back(t);
        }
        previous = k;
    }
    return MURMEX_STATUS_OK;
}

// Decodes one utterance into the session. d only shapes the dump; the decoders use
// hparams.d_model, so the two must agree. If decoding fails, the session is left unchanged.
murmex_status decode_encoded(GigaamSession & session, const GigaamModel & model, const float * enc,
                             int32_t n_frames, int32_t d, int32_t batch_index) {
    const int64_t start = ggml_time_us();
    if (dump_enabled()) {
        // A negative batch_index gives the plain name; 2 gives "dec.enc_out.b2".
        const std::string name = batch_index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(batch_index);
        const int64_t shape[2] = {n_frames, d};
        dump_host_f32(name.c_str(), enc, mul(n_frames, d), shape, 2, "decoder.enc_out");
    }
    std::vector<int32_t> tokens;
    std::vector<int32_t> frames;
    const murmex_status status =
        model.hparams.head_kind == head_ctc
            ? decode_ctc(model.host, model.hparams, enc, n_frames, tokens, frames)
            : decode_rnnt(model.host, model.hparams, enc, n_frames, max_symbols_per_frame, tokens, frames);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    session.decode_us = ggml_time_us() - start;
    session.raw_text = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    // Removes at most one leading space; raw_text keeps it.
    session.text = !session.raw_text.empty() && session.raw_text[0] == ' ' ? session.raw_text.substr(1)
                                                                           : session.raw_text;
    session.has_result = 1;
    session.returned_timestamp_kind = MURMEX_TIMESTAMPS_TOKEN;
    session.tokens.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
        TokenResult token;
        token.id = tokens[i];
        token.text = model.vocab.token_to_piece(tokens[i]);
        token.p = 0.0f;
        // A token spans one encoder frame, so tokens emitted on the same frame get equal times.
        token.t0_ms = int64_t{frames[i]} * ms_per_encoder_frame;
        token.t1_ms = token.t0_ms + ms_per_encoder_frame;
        token.seg_index = 0;
        token.word_index = -1;
        session.tokens.push_back(std::move(token));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::gigaam
