/*
 * Turns the GGUF keys of a Granite Speech model into one filled HParams and refuses values that
 * contradict each other. read_hparams drives it: encoder keys first, then the optional list of
 * tapped encoder layers, then the remaining keys, and after that the checks, which compare
 * sections with one another and so need all of them read. The first failure ends the load with its
 * status, leaving hp partly filled. The public functions at the end are plain arithmetic on an
 * HParams, turning window size, rates and context length into tokens per window, longest audio and
 * milliseconds per token. They guard their own divisors, so they also accept an HParams that was
 * not checked.
 */
#include "arch/granite/hparams.h"

#include "arch/granite/log_fail.h"
#include "core/kv_readers.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace murmex::granite {
namespace {

constexpr const char * hparams_tag = "granite";
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// Every unsigned key is taken as a signed 32-bit count; a larger value is a broken file.
constexpr KvBound count = between(0, std::numeric_limits<int32_t>::max());
// Far beyond every released window (15 frames).
constexpr int32_t max_window = 4096;

// The reads are chained and none is tested here; a failure is kept in kv, and read_hparams asks
// kv.ok() once after the chain. Fields that were not read keep their zero defaults, so hp must not
// be used before that test.
void read_encoder(HParams & hp, KvReader & kv) {
    EncoderHParams & e = hp.encoder;
    kv.str_or("stt.variant", "", hp.variant)
        .u32("stt.granite.encoder.n_layers", e.n_layers, count)
        .u32("stt.granite.encoder.hidden", e.hidden, count)
        .u32("stt.granite.encoder.n_heads", e.n_heads, count)
        .u32("stt.granite.encoder.head_dim", e.head_dim, count)
        .u32("stt.granite.encoder.input_dim", e.input_dim, count)
        .u32("stt.granite.encoder.output_dim", e.output_dim, count)
        .u32("stt.granite.encoder.feedforward_mult", e.feedforward_mult, count)
        .u32("stt.granite.encoder.conv_kernel_size", e.conv_kernel_size, count)
        .u32("stt.granite.encoder.conv_expansion", e.conv_expansion, count)
        .u32("stt.granite.encoder.max_pos_emb", e.max_pos_emb, count)
        .u32("stt.granite.encoder.context_size", e.context_size, count);
}

// Same chaining as in read_encoder. The _or calls name the value taken when a key is absent:
// untied embeddings, "reflect" padding, "htk" and centred frames. The "htk" default is also the
// one value check_frontend accepts, so a file without that key still loads.
void read_rest(HParams & hp, KvReader & kv) {
    ProjectorHParams & p = hp.projector;
    DecoderHParams & d = hp.decoder;
    FrontendHParams & f = hp.frontend;
    kv.u32("stt.granite.projector.n_layers", p.n_layers, count)
        .u32("stt.granite.projector.hidden", p.hidden, count)
        .u32("stt.granite.projector.intermediate", p.intermediate, count)
        .u32("stt.granite.projector.n_heads", p.n_heads, count)
        .u32("stt.granite.projector.encoder_hidden_size", p.encoder_hidden_size, count)
        .u32("stt.granite.projector.cross_attn_frequency", p.cross_attn_frequency, count)
        .str("stt.granite.projector.hidden_act", p.hidden_act)
        .f32("stt.granite.projector.layer_norm_eps", p.layer_norm_eps, norm_epsilon)
        .u32("stt.granite.projector.max_pos_emb", p.max_pos_emb, count)
        .str("stt.granite.projector.position_embedding_type", p.position_embedding_type)
        .u32("stt.granite.decoder.n_layers", d.n_layers, count)
        .u32("stt.granite.decoder.hidden_size", d.hidden_size, count)
        .u32("stt.granite.decoder.intermediate_size", d.intermediate_size, count)
        .u32("stt.granite.decoder.n_heads", d.n_heads, count)
        .u32("stt.granite.decoder.n_kv_heads", d.n_kv_heads, count)
        .u32("stt.granite.decoder.head_dim", d.head_dim, count)
        .str("stt.granite.decoder.hidden_act", d.hidden_act)
        .f32("stt.granite.decoder.rms_norm_eps", d.rms_norm_eps, norm_epsilon)
        .f32("stt.granite.decoder.rope_theta", d.rope_theta)
        .u32("stt.granite.decoder.max_position_embeddings", d.max_position_embeddings, count)
        .bool_or("stt.granite.decoder.tie_word_embeddings", false, d.tie_word_embeddings)
        .u32("stt.granite.decoder.vocab_size", d.vocab_size, count)
        .f32("stt.granite.decoder.embedding_multiplier", d.embedding_multiplier)
        .f32("stt.granite.decoder.logits_scaling", d.logits_scaling)
        .f32("stt.granite.decoder.attention_multiplier", d.attention_multiplier)
        .f32("stt.granite.decoder.residual_multiplier", d.residual_multiplier)
        .u32("stt.granite.audio_token_id", hp.audio_token_id, count)
        .u32("stt.granite.downsample_rate", hp.downsample_rate, count)
        .u32("stt.granite.window_size", hp.window_size, count)
        .str("stt.frontend.type", f.type)
        .u32("stt.frontend.num_mels", f.num_mels, count)
        .u32("stt.frontend.sample_rate", f.sample_rate, count)
        .u32("stt.frontend.n_fft", f.n_fft, count)
        .u32("stt.frontend.win_length", f.win_length, count)
        .u32("stt.frontend.hop_length", f.hop_length, count)
        .str("stt.frontend.window", f.window)
        .str("stt.frontend.normalize", f.normalize)
        .f32("stt.frontend.dither", f.dither)
        .f32("stt.frontend.pre_emphasis", f.pre_emphasis)
        .f32("stt.frontend.f_min", f.f_min)
        .f32("stt.frontend.f_max", f.f_max)
        .str_or("stt.frontend.pad_mode", "reflect", f.pad_mode)
        .str_or("stt.frontend.mel_norm", "htk", f.mel_norm)
        .bool_or("stt.frontend.center", true, f.center);
}

murmex_status check_encoder(const HParams & hp) {
    const EncoderHParams & e = hp.encoder;
    // Comes first because the later tests build on it: the layer range test below needs a positive
    // n_layers, and check_geometry takes a positive input_dim for granted.
    if (e.n_layers < 1 || e.hidden < 1 || e.n_heads < 1 || e.head_dim < 1 || e.input_dim < 1 ||
        e.output_dim < 1 || e.feedforward_mult < 1 || e.conv_kernel_size < 1 || e.conv_expansion < 1 ||
        e.max_pos_emb < 1 || e.context_size < 1) {
        return log_fail(gguf_error, "granite: encoder hparams must be positive");
    }
    // Widened to 64 bits because each factor may be as large as INT32_MAX; in 32 bits a product
    // such as 65536 * 65536 would overflow. With 8 heads of 128 the hidden size must be 1024.
    if (int64_t{e.n_heads} * e.head_dim != e.hidden) {
        return log_fail(gguf_error, "granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", e.n_heads,
                        e.head_dim, e.hidden);
    }
    // Relative distances inside a block of C frames run from -(C - 1) to C - 1, and the table of
    // 2P + 1 rows covers -P to P. C <= P therefore keeps each lookup inside the table: C = 200
    // needs 399 rows, and P = 512 offers 1025.
    if (e.context_size > e.max_pos_emb) {
        return log_fail(gguf_error, "granite: context_size (%d) > max_pos_emb (%d)", e.context_size,
                        e.max_pos_emb);
    }
    // The projector sees the final encoder output joined with one hidden-sized slice per tapped
    // layer. With hidden 1024 and one entry, Ec is 1024 * 2 = 2048; with an empty list it is just
    // hidden.
    const int64_t n_cat = static_cast<int64_t>(e.cat_hidden_layers.size());
    const int64_t ec = int64_t{e.hidden} * (1 + n_cat);
    if (ec != hp.projector.encoder_hidden_size) {
        return log_fail(
            gguf_error,
            "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = "
            "%d * (1 + %d) = %lld",
            hp.projector.encoder_hidden_size, e.hidden, static_cast<int>(n_cat), static_cast<long long>(ec));
    }
    for (const int32_t layer : e.cat_hidden_layers) {
        // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295, which is
        // at or above any n_layers. This relies on n_layers being positive.
        if (static_cast<uint32_t>(layer) >= static_cast<uint32_t>(e.n_layers)) {
            return log_fail(gguf_error, "granite: cat_hidden_layers entry %d out of range [0, %d)", layer,
                            e.n_layers);
        }
    }
    // A repeated entry would be collected once, leaving the projector input narrower than Ec.
    for (size_t i = 0; i < e.cat_hidden_layers.size(); ++i) {
        // Counts only the entries before position i, so the first occurrence passes and the repeat
        // is reported: for 3, 7, 3 the loop fails at i = 2.
        if (std::count(e.cat_hidden_layers.begin(), e.cat_hidden_layers.begin() + static_cast<ptrdiff_t>(i),
                       e.cat_hidden_layers[i]) > 0) {
            return log_fail(gguf_error, "granite: cat_hidden_layers entry %d listed twice",
                            e.cat_hidden_layers[i]);
        }
    }
    // The same-length depthwise convolution needs an odd kernel; an even one breaks the residual add.
    if (e.conv_kernel_size % 2 == 0) {
        return log_fail(gguf_error, "granite: encoder conv_kernel_size (%d) must be odd", e.conv_kernel_size);
    }
    return MURMEX_STATUS_OK;
}

murmex_status check_projector(const HParams & hp) {
    const ProjectorHParams & p = hp.projector;
    // encoder_hidden_size is absent here because check_encoder has already tied it to Ec.
    // max_pos_emb gets its lower bound from check_geometry, where a window of at least 1 must fit
    // into it.
    if (p.n_layers < 1 || p.hidden < 1 || p.intermediate < 1 || p.n_heads < 1) {
        return log_fail(gguf_error, "granite: projector hparams must be positive");
    }
    // Each head takes hidden / n_heads channels, so a remainder would leave channels without a
    // head. The positive test above also keeps this from dividing by zero.
    if (p.hidden % p.n_heads != 0) {
        return log_fail(gguf_error, "granite: projector hidden (%d) not divisible by n_heads (%d)", p.hidden,
                        p.n_heads);
    }
    // An exact, case-sensitive match, so "GELU" is refused as well.
    if (p.hidden_act != "gelu") {
        return log_fail(gguf_error, "granite: unsupported projector hidden_act \"%s\" (only gelu)",
                        p.hidden_act.c_str());
    }
    if (p.position_embedding_type != "absolute") {
        return log_fail(gguf_error,
                        "granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                        p.position_embedding_type.c_str());
    }
    return MURMEX_STATUS_OK;
}

// vocab_size is not tested here; load_into compares it with the tokenizer's piece count, which is
// not known at this point.
murmex_status check_decoder(const HParams & hp) {
    const DecoderHParams & d = hp.decoder;
    if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
        d.intermediate_size < 1) {
        return log_fail(gguf_error, "granite: decoder hparams must be positive");
    }
    // Each key/value head serves a whole group of query heads: 16 heads with 4 key/value heads
    // give groups of 4. More key/value heads than query heads fail too, since 4 % 8 is 4.
    if (d.n_heads % d.n_kv_heads != 0) {
        return log_fail(gguf_error, "granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads,
                        d.n_kv_heads);
    }
    if (int64_t{d.n_heads} * d.head_dim != d.hidden_size) {
        return log_fail(gguf_error, "granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", d.n_heads,
                        d.head_dim, d.hidden_size);
    }
    // Both spellings name the same function, x * sigmoid(x).
    if (d.hidden_act != "silu" && d.hidden_act != "swish") {
        return log_fail(gguf_error, "granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                        d.hidden_act.c_str());
    }
    // Written as !(x > 0) so that NaN is refused too; x <= 0 is false for NaN and would let it
    // through.
    if (!(d.embedding_multiplier > 0.0f) || !(d.logits_scaling > 0.0f) || !(d.attention_multiplier > 0.0f) ||
        !(d.residual_multiplier > 0.0f)) {
        return log_fail(
            gguf_error, "granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
            static_cast<double>(d.embedding_multiplier), static_cast<double>(d.logits_scaling),
            static_cast<double>(d.attention_multiplier), static_cast<double>(d.residual_multiplier));
    }
    return MURMEX_STATUS_OK;
}

murmex_status check_frontend(const HParams & hp) {
    const FrontendHParams & f = hp.frontend;
    if (f.type != "mel") {
        return log_fail(gguf_error, "granite: unsupported frontend type \"%s\"", f.type.c_str());
    }
    if (f.normalize != "per_utterance") {
        return log_fail(gguf_error, "granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                        f.normalize.c_str());
    }
    // load_into hands this string to the mel frontend as its mel scale, so the test also fixes
    // which scale the frontend is given.
    if (f.mel_norm != "htk") {
        return log_fail(gguf_error, "granite: unsupported frontend mel_norm \"%s\" (only \"htk\")",
                        f.mel_norm.c_str());
    }
    return MURMEX_STATUS_OK;
}

// Faults that would otherwise surface only when a run cannot build its graphs.
murmex_status check_geometry(const HParams & hp) {
    // Two mel frames are stacked into each encoder row, so 80 mels need an input_dim of 160. As
    // input_dim is already known to be positive, num_mels is positive once this passes.
    if (int64_t{hp.frontend.num_mels} * 2 != hp.encoder.input_dim) {
        return log_fail(gguf_error, "granite: encoder input_dim (%d) != 2 * num_mels (%d)",
                        hp.encoder.input_dim, hp.frontend.num_mels);
    }
    // Keeps the quotient taken below at 1 or more and its divisor away from zero.
    if (hp.downsample_rate < 1 || hp.downsample_rate > hp.window_size) {
        return log_fail(gguf_error, "granite: downsample_rate (%d) must be in [1, window_size (%d)]",
                        hp.downsample_rate, hp.window_size);
    }
    // A window is a stretch of encoder frames the Q-Former attends over at its positions; the graph pads
    // every run up to whole windows, so an unbounded one sizes a graph by the key alone.
    const int32_t widest = std::min(hp.projector.max_pos_emb, max_window);
    // The limit printed is the smaller of the table length and max_window, so it can read 4096
    // although the file gives more positions.
    if (hp.window_size > widest) {
        return log_fail(gguf_error, "granite: window_size (%d) is wider than the projector's %d positions",
                        hp.window_size, widest);
    }
    // Integer division drops a remainder: 15 / 5 and 16 / 5 both give 3 and pass, 12 / 2 gives 6
    // and passes, while 15 / 3 gives 5 and fails.
    const int32_t nq = queries_per_window(hp);
    if (nq % 3 != 0) {
        return log_fail(
            gguf_error,
            "granite: window_size / downsample_rate (%d) must be a multiple of the 3 learned queries", nq);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status read_hparams(const gguf_context * gguf, HParams & hp) {
    if (gguf == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    KvReader kv(gguf, hparams_tag);
    read_encoder(hp, kv);
    // Stops before the array is read, so the status returned belongs to the earliest fault.
    if (!kv.ok()) {
        return kv.status();
    }
    // Only result 2 stops the load here. With any other result check_encoder still holds the list
    // to encoder_hidden_size, so a list of the wrong length is caught there.
    if (kv_try_i32_array(gguf, "stt.granite.encoder.cat_hidden_layers", hp.encoder.cat_hidden_layers) == 2) {
        return log_fail(gguf_error, "granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    }
    read_rest(hp, kv);
    if (!kv.ok()) {
        return kv.status();
    }
    // The order matters: check_geometry comes last because it uses the positive sizes that
    // check_encoder has established.
    for (murmex_status (*check)(const HParams &) :
         {check_encoder, check_projector, check_decoder, check_frontend, check_geometry}) {
        if (const murmex_status s = check(hp); s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    // Runs after the checks, so the three counts are at least 1 when they are compared with the
    // file.
    for (const auto & [what, layers] : {std::pair{"encoder.n_layers", hp.encoder.n_layers},
                                        std::pair{"projector.n_layers", hp.projector.n_layers},
                                        std::pair{"decoder.n_layers", hp.decoder.n_layers}}) {
        if (const murmex_status s = check_layer_count(gguf, hparams_tag, what, layers); s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    return MURMEX_STATUS_OK;
}

// The quotient is rounded down. check_geometry calls this after validating the rate, so the 0
// branch serves callers holding an HParams that was not checked.
int32_t queries_per_window(const HParams & hp) {
    return hp.downsample_rate > 0 ? hp.window_size / hp.downsample_rate : 0;
}

// Counts the whole windows that fit into the context after the reserve, then converts them to
// time. With W = 15, R = 5, hop 160, 16000 Hz and 4096 positions: n = 3, (4096 - 320) / 3 = 1258
// windows, 15 * 160 * 1258 * 2000 / 16000 = 377400 ms.
uint64_t max_audio_ms(const HParams & hp) {
    const int64_t w = hp.window_size;
    const int64_t r = hp.downsample_rate;
    int64_t n = 0;
    if (r >= 1) {
        if (w < 1 || r > w) {
            return 0;
        }
        n = w / r;
    } else {
        if (w < 1) {
            return 0;
        }
        // Falls back to 3 tokens per window when no rate is set, as ms_per_audio_token does, so
        // the two agree.
        n = 3;
    }
    const int64_t hop = hp.frontend.hop_length;
    const int64_t sr = hp.frontend.sample_rate;
    const int64_t n_max = hp.decoder.max_position_embeddings;
    // Also keeps the subtraction below positive; a negative difference cast to unsigned would
    // become a huge window count.
    if (hop < 1 || sr < 1 || n_max <= 320) {
        return 0;
    }
    const uint64_t windows = static_cast<uint64_t>((n_max - 320) / n);
    // Two positive 32-bit values cannot overflow 64 bits, so checking starts with the next factor.
    uint64_t product = static_cast<uint64_t>(w) * static_cast<uint64_t>(hop);
    for (const uint64_t factor : {windows, uint64_t{2000}}) {
        // Tests before multiplying, because unsigned overflow would wrap silently; a zero factor
        // is skipped to avoid dividing by it. The 2000 is 2 mel frames per encoder frame times
        // 1000 ms per second.
        if (factor != 0 && product > std::numeric_limits<uint64_t>::max() / factor) {
            return 0;
        }
        product *= factor;
    }
    // Dividing last means only the final result is rounded down, not each step.
    return product / static_cast<uint64_t>(sr);
}

double ms_per_audio_token(const HParams & hp) {
    const FrontendHParams & f = hp.frontend;
    // A rate above the window would make the tokens per window 0, so it is refused before the
    // division.
    if (f.hop_length < 1 || f.sample_rate < 1 || hp.decoder.max_position_embeddings < 1 ||
        hp.window_size < 1 || hp.downsample_rate > hp.window_size) {
        return 0.0;
    }
    const int32_t n = hp.downsample_rate > 0 ? hp.window_size / hp.downsample_rate : 3;
    if (n < 1) {
        return 0.0;
    }
    // The cast comes first, so the whole chain runs in double and cannot overflow an int. For W =
    // 15, n = 3, hop 160 and 16000 Hz: 15 / 3 * 2 * 160 * 1000 / 16000 = 100 ms per token.
    return static_cast<double>(hp.window_size) / n * 2.0 * f.hop_length * 1000.0 / f.sample_rate;
}

} // namespace murmex::granite
