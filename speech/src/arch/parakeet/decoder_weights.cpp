// Loading the head's weights into host floats and F32 tensors on private CPU back ends.
#include "arch/parakeet/decoder.h"

#include "core/backend_teardown.h"
#include "core/log.h"

#include <cstring>

namespace murmex::parakeet {
namespace {

// Turns the model's head tensors into the form the greedy decoders use. build_decoder_weights
// reads them as floats through read_tensor_to_f32 and then branches on the head kind: a CTC head
// stays in host vectors, while the other heads get predictor and joint weights copied into F32
// tensors, each set on its own CPU back end. Those two builders follow the same order: back end,
// context, tensors, buffer, upload, and only then the ready flag. A failure on the way goes
// through free_weights, which the destructors use too.
constexpr murmex_status data_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
constexpr murmex_status backend_error = MURMEX_STATUS_BACKEND_ERROR;

// A second dimension of 1 yields a 1-D tensor, so bias vectors can leave ne1 out; the element
// count is the same either way.
ggml_tensor * f32_tensor(ggml_context * ctx, int64_t ne0, int64_t ne1 = 1) {
    return ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0)
                    : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// The tensor must already have its buffer, and host must hold no more floats than the tensor. The
// host copy is given up afterwards, so the weights are not kept twice and a second upload would
// need them read again.
void decoder_upload(ggml_tensor * t, std::vector<float> & host) {
    ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
    host.clear();
    host.shrink_to_fit();
}

// The back end goes last because the buffer was allocated from it. Null tests let this run on a
// half-built set, and clearing the pointers makes the destructor's later call do nothing after a
// failed build.
void free_weights(ggml_backend_buffer_t & buffer, ggml_context *& ctx, ggml_backend_t & backend) {
    if (buffer != nullptr) {
        guarded_backend_buffer_free(buffer);
        buffer = nullptr;
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    if (backend != nullptr) {
        guarded_backend_free(backend);
        backend = nullptr;
    }
}

murmex_status build_predictor(PredictorWeights & p) {
    const auto failed = [&p] {
        free_weights(p.buffer, p.ctx, p.backend);
        return log_fail(backend_error, "parakeet decoder: predictor ggml weight build failed");
    };
    const int64_t h = p.hidden;
    // A model without predictor layers gets this far, since the loader's per-layer checks simply
    // have nothing to loop over, and is turned down here as a back-end error.
    if (p.layers.empty() || h == 0) {
        return failed();
    }
    p.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (p.backend == nullptr) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return failed();
    }
    // The final true is no_alloc: the context holds only tensor headers, and the data goes in the
    // back-end buffer. Three headers per layer plus one spare makes 7 for two layers, so a new
    // tensor per layer needs a larger count.
    ggml_init_params params{(3 * p.layers.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    p.ctx = ggml_init(params);
    if (p.ctx == nullptr) {
        return failed();
    }
    for (LstmLayerWeights & l : p.layers) {
        l.wx_t = f32_tensor(p.ctx, h, 4 * h);
        l.wh_t = f32_tensor(p.ctx, h, 4 * h);
        l.bias_t = f32_tensor(p.ctx, 4 * h);
    }
    // Allocates for the tensors present in the context at this moment, so all of them must be
    // created before this call and filled after it.
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) {
        return failed();
    }
    for (LstmLayerWeights & l : p.layers) {
        decoder_upload(l.wx_t, l.wx);
        decoder_upload(l.wh_t, l.wh);
        decoder_upload(l.bias_t, l.bias);
    }
    // Set last: a failed build leaves ready false, and the layers' tensor pointers mean nothing
    // without it.
    p.ready = true;
    return MURMEX_STATUS_OK;
}

} // namespace

PredictorWeights::~PredictorWeights() {
    free_weights(buffer, ctx, backend);
}

JointWeights::~JointWeights() {
    free_weights(buffer, ctx, backend);
}

// Copies a tensor out of its back end as floats, converting other types through ggml's own row
// converter. On false, out may already have been resized, so its contents count only when true is
// returned.
bool read_tensor_to_f32(const ggml_tensor * tensor, std::vector<float> & out) {
    if (tensor == nullptr) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t nbytes = ggml_nbytes(tensor);
    const int64_t n = ggml_nelements(tensor);
    if (nbytes == 0) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", tensor->name);
        return false;
    }
    if (n <= 0) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", tensor->name,
            static_cast<long long>(n));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (tensor->type == GGML_TYPE_F32) {
        // ggml_nbytes follows the strides, so a tensor with gaps between rows does not match the
        // packed size and is refused rather than copied as if it were dense.
        if (nbytes != static_cast<size_t>(n) * sizeof(float)) {
            log(MURMEX_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                tensor->name, nbytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(tensor, out.data(), 0, nbytes);
        return true;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(tensor->type);
    // Types without a float converter, such as plain integers, are refused here.
    if (traits == nullptr || traits->to_float == nullptr) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", tensor->name,
            ggml_type_name(tensor->type));
        return false;
    }
    // The converter needs host memory, so the raw bytes are fetched first: 1000 F16 values take
    // 2000 bytes here and 4000 in out.
    std::vector<uint8_t> raw(nbytes, 0);
    ggml_backend_tensor_get(tensor, raw.data(), 0, nbytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Expects the dimensions and the host vectors of joint to be filled in already; out_w is the one
// matrix read from the model here, into a temporary that its upload empties.
bool build_joint_weights(JointWeights & joint, const ggml_tensor * out_w) {
    const auto failed = [&joint] {
        free_weights(joint.buffer, joint.ctx, joint.backend);
        log(MURMEX_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return false;
    };
    joint.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (joint.backend == nullptr) {
        log(MURMEX_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
        return failed();
    }
    // Room for eight tensor headers, of which six are used below.
    ggml_init_params params{8 * ggml_tensor_overhead(), nullptr, true};
    joint.ctx = ggml_init(params);
    if (joint.ctx == nullptr) {
        return failed();
    }
    joint.enc_w = f32_tensor(joint.ctx, joint.d_enc, joint.hidden);
    joint.enc_b = f32_tensor(joint.ctx, joint.hidden);
    joint.pred_w = f32_tensor(joint.ctx, joint.pred_hidden, joint.hidden);
    joint.pred_b = f32_tensor(joint.ctx, joint.hidden);
    joint.out_w = f32_tensor(joint.ctx, joint.hidden, joint.n_out);
    joint.out_b = f32_tensor(joint.ctx, joint.n_out);
    joint.buffer = ggml_backend_alloc_ctx_tensors(joint.ctx, joint.backend);
    if (joint.buffer == nullptr) {
        return failed();
    }
    std::vector<float> out_host;
    // The element count is checked before any upload, so a mismatch cannot write past the end of
    // the output tensor.
    if (!read_tensor_to_f32(out_w, out_host) ||
        out_host.size() != static_cast<size_t>(joint.hidden) * static_cast<size_t>(joint.n_out)) {
        return failed();
    }
    decoder_upload(joint.out_w, out_host);
    decoder_upload(joint.enc_w, joint.enc_w_host);
    decoder_upload(joint.enc_b, joint.enc_b_host);
    decoder_upload(joint.pred_w, joint.pred_w_host);
    decoder_upload(joint.pred_b, joint.pred_b_host);
    decoder_upload(joint.out_b, joint.out_b_host);
    joint.ready = true;
    return true;
}

// Fills out for one head kind. On an error out may be partly filled, so it is usable only when
// MURMEX_STATUS_OK comes back. Sizes are checked on the host copies before the predictor build,
// because uploading empties them.
murmex_status build_decoder_weights(const ModelHParams & hp, const ParakeetWeights & w,
                                    DecoderWeights & out) {
    out.head_kind = hp.head_kind;
    if (hp.head_kind == head_ctc) {
        CtcHead & ctc = out.ctc;
        ctc.n_classes = hp.ctc_vocab;
        ctc.blank = ctc.n_classes - 1;
        ctc.d_enc = hp.d_model;
        if (!read_tensor_to_f32(w.ctc_w, ctc.weight) || !read_tensor_to_f32(w.ctc_b, ctc.bias)) {
            return data_error;
        }
        // With 1025 classes and d_enc 512 the weight must hold 524800 floats, one row of 512 per
        // class, and the blank is class 1024.
        const size_t expected = static_cast<size_t>(ctc.n_classes) * static_cast<size_t>(ctc.d_enc);
        if (ctc.weight.size() != expected) {
            return log_fail(data_error, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                            ctc.weight.size(), expected);
        }
        if (ctc.bias.size() != static_cast<size_t>(ctc.n_classes)) {
            return log_fail(data_error, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
                            ctc.bias.size(), ctc.n_classes);
        }
        // The transducer settings are cleared and the function returns early, leaving predictor
        // and joint unbuilt with their ready flags false.
        out.durations.clear();
        out.max_symbols = 0;
        out.blank = ctc.n_classes - 1;
        return MURMEX_STATUS_OK;
    }

    PredictorWeights & p = out.predictor;
    p.hidden = hp.predictor_hidden;
    p.vocab = hp.predictor_vocab;
    const size_t h = static_cast<size_t>(p.hidden);
    if (!read_tensor_to_f32(w.pred_embed, p.embed)) {
        return data_error;
    }
    if (p.embed.size() != static_cast<size_t>(p.vocab) * h) {
        return log_fail(data_error,
                        "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                        p.embed.size(), static_cast<size_t>(p.vocab) * h);
    }
    p.layers.resize(w.pred_layers.size());
    for (size_t l = 0; l < w.pred_layers.size(); ++l) {
        LstmLayerWeights & layer = p.layers[l];
        if (!read_tensor_to_f32(w.pred_layers[l].wx, layer.wx) ||
            !read_tensor_to_f32(w.pred_layers[l].wh, layer.wh) ||
            !read_tensor_to_f32(w.pred_layers[l].bias, layer.bias)) {
            return data_error;
        }
        // Four gates of h outputs, each fed by h inputs: h = 640 needs 4 * 640 * 640 = 1638400
        // floats per matrix and 2560 for the bias. Wx has the same size in each layer because the
        // embedding and the hidden states are both h wide.
        if (layer.wx.size() != 4 * h * h || layer.wh.size() != 4 * h * h) {
            return log_fail(data_error, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", l);
        }
        if (layer.bias.size() != 4 * h) {
            return log_fail(data_error, "parakeet decoder: pred.lstm.%zu bias wrong size", l);
        }
    }
    if (const murmex_status s = build_predictor(p); s != MURMEX_STATUS_OK) {
        return s;
    }

    JointWeights & j = out.joint;
    j.d_enc = hp.d_model;
    j.pred_hidden = hp.predictor_hidden;
    j.hidden = hp.joint_hidden;
    // Token scores come first and the extra outputs after them, the layout decode_tdt relies on
    // when it reads durations from index v. A vocabulary of 1025 with 5 extras gives 1030 outputs.
    j.n_out = hp.predictor_vocab + hp.joint_extra_outputs;
    j.activation = hp.joint_activation;
    if (!read_tensor_to_f32(w.joint_enc_w, j.enc_w_host) ||
        !read_tensor_to_f32(w.joint_enc_b, j.enc_b_host) ||
        !read_tensor_to_f32(w.joint_pred_w, j.pred_w_host) ||
        !read_tensor_to_f32(w.joint_pred_b, j.pred_b_host) ||
        !read_tensor_to_f32(w.joint_out_b, j.out_b_host)) {
        return data_error;
    }
    if (w.joint_out_w == nullptr) {
        return log_fail(data_error, "parakeet decoder: joint out_w missing");
    }
    // Comparing both dimensions also catches a transposed matrix, which the element count in
    // build_joint_weights would let through. The null test above must come first, since ne is read
    // here.
    if (w.joint_out_w->ne[0] != j.hidden || w.joint_out_w->ne[1] != j.n_out) {
        return log_fail(data_error, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                        static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]),
                        j.hidden, j.n_out);
    }
    if (!build_joint_weights(j, w.joint_out_w)) {
        return backend_error;
    }
    out.durations = hp.tdt_durations;
    out.max_symbols = hp.max_symbols;
    out.global_budget = hp.symbol_budget_global;
    // Same rule as the decoders, which take vocab - 1 as the blank themselves.
    out.blank = p.vocab - 1;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
