/*
 * Reads the model settings from GGUF metadata into one ModelHParams record and refuses files whose
 * values the implementation cannot handle. read_hparams runs the group readers in sequence, each
 * filling its part of the shared record, and then validate checks values against one another.
 * Bounds are applied while reading; rules that join several settings come afterwards, since they
 * need the groups already filled. The first failure ends the load with its status. The remaining
 * functions derive data from a finished record or set fixed model capabilities.
 */
#include "arch/parakeet/hparams.h"

#include "arch/parakeet/segmenter.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model.h"

#include <cmath>
#include <string>

namespace murmex::parakeet {
namespace {

constexpr const char * tag = "parakeet";
// These two results of the kv_try_ calls are told apart by name; for the array reads, anything
// else is reported as a wrong type.
constexpr int kv_absent = 0;
constexpr int kv_read = 1;
constexpr murmex_status gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Returns an owning string, so a caller that needs the pointer for longer than one expression must
// store the result first, as read_encoder does with choices_key.
std::string key_of(const char * suffix) {
    return std::string("stt.parakeet.") + suffix;
}

// Folds the status into a bool: a missing key yields `def` and true, and false means the read
// failed. Callers answer false with gguf_error and add no message of their own.
bool opt_str(const gguf_context * ctx, const std::string & key, const char * def, std::string & out) {
    return kv_optional_string(ctx, key.c_str(), tag, def, out) == MURMEX_STATUS_OK;
}

// Bounds far beyond every released model; a file past them is refused before anything is sized by it.
constexpr int64_t max_layers = 1024;
constexpr int64_t max_width = 1 << 16;
constexpr int64_t max_vocab = 1 << 24;
// Attention and convolution context in frames; -1 means unlimited.
constexpr KvBound context_frames = between(-1, max_width);
// A duration is a frame advance of the TDT decoder.
constexpr int64_t max_duration = 1024;
// Symbols per frame, or per utterance under the global budget.
constexpr int64_t max_symbols = 1 << 20;
constexpr KvFloatBound seconds = {0.0, 86400.0};
// The segmenter's durations: an hour keeps every sample count they make far inside 64 bits.
constexpr KvFloatBound segment_seconds = {0.0, 3600.0};
// Minimum speech, gap and pause lengths may be negative down to minus one hour, unlike segment
// lengths and the scan block, which start at zero.
constexpr KvFloatBound segmenter_duration = {-3600.0, 3600.0};

// Fills the encoder part of the record. The context pair must be read before the list of choices,
// because the list falls back to that pair or is compared with it. The same reader is used again
// further down, so its status is tested after each group of reads.
murmex_status read_encoder(const gguf_context * ctx, ModelHParams & hp) {
    KvReader kv(ctx, tag, "stt.parakeet.encoder.");
    kv.u32("n_layers", hp.n_layers, between(1, max_layers))
        .u32("d_model", hp.d_model, between(1, max_width))
        .u32("n_heads", hp.n_heads, between(1, max_width))
        .u32("d_ff", hp.d_ff, between(1, max_width))
        .u32("conv_kernel", hp.conv_kernel, between(1, 1024))
        .u32("subsampling_factor", hp.subsampling_factor, between(1, 1024))
        .u32("subsampling_channels", hp.subsampling_channels, between(1, max_width))
        .u32("pos_emb_max_len", hp.pos_emb_max_len, between(1, 1 << 20))
        .bool_or("use_bias", false, hp.use_bias)
        .bool_or("xscaling", false, hp.xscaling)
        .i32_or("att_context_left", -1, hp.att_context_left, context_frames)
        .i32_or("att_context_right", -1, hp.att_context_right, context_frames);
    if (!kv.ok()) {
        return kv.status();
    }

    std::vector<int32_t> choices;
    const std::string choices_key = key_of("encoder.att_context_size_choices");
    const int found = kv_try_i32_array(ctx, choices_key.c_str(), choices);
    // Emptied first because the branches below append; reading into a record that was already
    // filled would otherwise keep the old pairs.
    hp.att_context_size_choices.clear();
    for (const int32_t c : choices) {
        // The loop runs before `found` is sorted out, so the kv_read test keeps a wrong-typed key
        // from being reported as a range error.
        if (found == kv_read && (c < context_frames.min || c > context_frames.max)) {
            return log_fail(gguf_error, "parakeet: KV \"%s\" entry %d is outside [%lld, %lld]",
                            choices_key.c_str(), c, static_cast<long long>(context_frames.min),
                            static_cast<long long>(context_frames.max));
        }
    }
    // A file without the list offers exactly one choice, the default context pair, so
    // att_context_size_choices is non-empty whenever this function succeeds.
    if (found == kv_absent) {
        hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
    } else if (found != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
    } else {
        // The array is flat, left then right: [70, 13, 70, 6] becomes (70, 13) and (70, 6). An odd
        // count would leave a left without its right, and an empty array is refused too, because
        // front() below needs an element.
        if (choices.empty() || choices.size() % 2 != 0) {
            return log_fail(
                gguf_error,
                "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                choices.size());
        }
        for (size_t i = 0; i < choices.size(); i += 2) {
            hp.att_context_size_choices.emplace_back(choices[i], choices[i + 1]);
        }
        // The first pair must repeat the separately stored default. If a file lists choices but
        // omits att_context_left and att_context_right, those are -1, so the list then has to
        // begin with (-1, -1).
        const auto [l0, r0] = hp.att_context_size_choices.front();
        if (l0 != hp.att_context_left || r0 != hp.att_context_right) {
            return log_fail(
                gguf_error,
                "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); "
                "GGUF is inconsistent",
                l0, r0, hp.att_context_left, hp.att_context_right);
        }
    }

    // A status of zero is success, so the first non-zero result stops the chain. Missing keys pass
    // with empty lists; whether empty is acceptable depends on the attention style decided below.
    if (read_int_array_option(ctx, "stt.parakeet.encoder.att_chunk_left_choices",
                              hp.att_chunk_left_choices) ||
        read_int_array_option(ctx, "stt.parakeet.encoder.att_chunk_chunk_choices",
                              hp.att_chunk_chunk_choices) ||
        read_int_array_option(ctx, "stt.parakeet.encoder.att_chunk_right_choices",
                              hp.att_chunk_right_choices)) {
        return gguf_error;
    }

    std::string style;
    if (!opt_str(ctx, key_of("encoder.att_context_style"), "regular", style)) {
        return gguf_error;
    }
    if (style == "regular") {
        hp.att_context_style = att_style_regular;
    } else if (style == "chunked_limited") {
        hp.att_context_style = att_style_chunked_limited;
        // Its chunks are att_context_right + 1 frames: a right context of -1 makes chunks of none.
        if (hp.att_context_right < 0) {
            return log_fail(gguf_error,
                            "parakeet: att_context_style=chunked_limited needs att_context_right >= 0 (chunks of "
                            "right + 1 frames); got %d",
                            hp.att_context_right);
        }
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = att_style_chunked_limited_with_rc;
        // This style takes its chunk geometry from the three lists, so each needs at least one
        // entry. The other two styles accept them empty.
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty()) {
            return log_fail(
                gguf_error,
                "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                hp.att_chunk_right_choices.size());
        }
    } else {
        return log_fail(gguf_error,
                        "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                        "chunked_limited_with_rc)",
                        style.c_str());
    }

    std::string norm;
    // -1 stands for an unset convolution context. Only the range is checked here; validate later
    // compares the two sides with conv_kernel.
    kv.i32_or("conv_context_left", -1, hp.conv_context_left, context_frames)
        .i32_or("conv_context_right", -1, hp.conv_context_right, context_frames)
        .str_or("conv_norm_type", "batch_norm", norm);
    if (!kv.ok()) {
        return kv.status();
    }
    if (norm == "batch_norm") {
        hp.conv_norm_type = conv_norm_batch;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = conv_norm_layer;
    } else {
        return log_fail(gguf_error,
                        "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                        norm.c_str());
    }
    // A file without streaming keys gets zero for all three sizes. The reader's status is returned
    // directly, so a failure in this last group is still reported.
    kv.i32_or("streaming.pre_encode_cache_size", 0, hp.pre_encode_cache_size, between(0, max_width))
        .i32_or("streaming.drop_extra_pre_encoded", 0, hp.drop_extra_pre_encoded, between(0, max_width))
        .i32_or("streaming.sampling_frames_first", 0, hp.sampling_frames_first, between(0, max_width));
    return kv.status();
}

// Picks the decoder head, with TDT when the key is missing, and reads only the settings that head
// uses. Later checks depend on head_kind, so this runs before the symbol budget is examined and
// before validate.
murmex_status read_head(const gguf_context * ctx, ModelHParams & hp) {
    std::string head;
    if (!opt_str(ctx, key_of("head_kind"), "tdt", head)) {
        return gguf_error;
    }
    if (head == "tdt") {
        hp.head_kind = head_tdt;
    } else if (head == "rnnt") {
        hp.head_kind = head_rnnt;
    } else if (head == "ctc") {
        hp.head_kind = head_ctc;
    } else {
        return log_fail(gguf_error, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)",
                        head.c_str());
    }
    // A CTC head has no predictor or joint network, so those keys are not even looked up and their
    // fields keep the values they had. validate skips the same fields for this head.
    if (hp.head_kind == head_ctc) {
        hp.tdt_durations.clear();
        hp.max_symbols = 0;
        return MURMEX_STATUS_OK;
    }
    KvReader kv(ctx, tag, "stt.parakeet.");
    kv.u32("predictor.hidden", hp.predictor_hidden, between(1, max_width))
        .u32("predictor.n_layers", hp.predictor_layers, between(1, max_layers))
        .u32("predictor.vocab", hp.predictor_vocab, between(2, max_vocab))
        .u32("joint.hidden", hp.joint_hidden, between(1, max_width))
        .u32("joint.num_extra_outputs", hp.joint_extra_outputs, between(0, 1024))
        .str("joint.activation", hp.joint_activation);
    if (!kv.ok()) {
        return kv.status();
    }
    // RNNT takes no durations and a fixed limit of 10 symbols. The tdt.* keys read below are
    // ignored for it, even if the file contains them.
    if (hp.head_kind == head_rnnt) {
        hp.tdt_durations.clear();
        hp.max_symbols = 10;
        return MURMEX_STATUS_OK;
    }
    // The decoder advances its frame index by a duration read here.
    kv.int_array("tdt.durations", hp.tdt_durations, between(0, max_duration))
        .u32_or("tdt.max_symbols", 10, hp.max_symbols, between(0, max_symbols));
    return kv.status();
}

// Reads the audio front end under its own prefix, stt.frontend., and none of these reads carries a
// default. Ranges are checked one value at a time; relations such as win_length against n_fft are
// left to validate.
murmex_status read_frontend(const gguf_context * ctx, ModelHParams & hp) {
    KvReader kv(ctx, tag, "stt.frontend.");
    kv.str("type", hp.frontend_type)
        .u32("num_mels", hp.num_mels, between(1, 1024))
        .u32("sample_rate", hp.sample_rate, between(1, 1 << 20))
        .u32("n_fft", hp.n_fft, between(1, 1 << 16))
        .u32("win_length", hp.win_length, between(1, 1 << 16))
        .u32("hop_length", hp.hop_length, between(1, 1 << 16))
        .str("window", hp.window)
        .str("normalize", hp.normalize)
        .f32("dither", hp.dither)
        .f32("pre_emphasis", hp.pre_emphasis, {0.0, 1.0})
        .f32("f_min", hp.f_min)
        .f32("f_max", hp.f_max);
    return kv.status();
}

// Reads the optional prompt settings. Zero prompts means the same as a missing num_prompts key:
// has_prompt stays false and the other prompt keys are not consulted. Once there is at least one
// prompt, the dictionary becomes mandatory.
murmex_status read_prompt(const gguf_context * ctx, ModelHParams & hp) {
    uint32_t n = 0;
    // This call only finds out whether the key exists; `n` is dropped and the value is read again
    // below with its bounds.
    const int found = kv_try_u32(ctx, "stt.parakeet.prompt.num_prompts", n);
    if (found == kv_absent) {
        return MURMEX_STATUS_OK;
    }
    KvReader kv(ctx, tag, "stt.parakeet.prompt.");
    if (!kv.u32("num_prompts", hp.num_prompts, between(0, max_width)).ok()) {
        return kv.status();
    }
    if (hp.num_prompts < 1) {
        return MURMEX_STATUS_OK;
    }
    hp.has_prompt = true;
    kv.u32("hidden", hp.prompt_hidden, between(0, max_width))
        .str("field", hp.prompt_field)
        .str("activation", hp.prompt_activation);
    if (!kv.ok()) {
        return kv.status();
    }
    const int locales = kv_try_string_array(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales);
    if (locales == kv_absent) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    }
    if (locales != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    }
    const int indices = kv_try_i32_array(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices);
    if (indices == kv_absent) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    }
    if (indices != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    }
    // The two arrays are parallel: locale i selects the prompt numbered indices[i]. With different
    // lengths, some locale would have no index or the reverse.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return log_fail(gguf_error,
                        "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                        hp.prompt_locales.size(), hp.prompt_indices.size());
    }
    // The automatic prompt is -1 (none) or one of the prompts.
    if (!kv.u32_or("auto_id", -1, hp.prompt_auto_id, below(hp.num_prompts)).ok()) {
        return kv.status();
    }
    if (hp.prompt_activation != "relu") {
        return log_fail(gguf_error,
                        "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                        hp.prompt_activation.c_str());
    }
    // The bounded read lets 0 through, so a zero width is refused here with a message of its own.
    if (hp.prompt_hidden < 1) {
        return log_fail(gguf_error, "parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
    }
    // With 128 prompts the valid indices are 0 to 127. Repeats are accepted, so several locales,
    // such as a language and its regional form, can share one prompt.
    for (const int32_t index : hp.prompt_indices) {
        if (index < 0 || index >= hp.num_prompts) {
            return log_fail(gguf_error, "parakeet: prompt dictionary index %d out of range [0, %d)", index,
                            hp.num_prompts);
        }
    }
    if (hp.prompt_auto_id >= hp.num_prompts) {
        return log_fail(gguf_error, "parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id,
                        hp.num_prompts);
    }
    return MURMEX_STATUS_OK;
}

// Reads the voice-activity head and segmenter settings, which exist as a unit: the presence of
// vad.hidden decides whether the rest is read. Without it the record keeps its defaults and
// has_vad_head stays as it was.
murmex_status read_vad(const gguf_context * ctx, ModelHParams & hp) {
    uint32_t probe = 0;
    if (kv_try_u32(ctx, "stt.parakeet.vad.hidden", probe) == kv_absent) {
        return MURMEX_STATUS_OK;
    }
    hp.has_vad_head = true;
    std::string activation;
    KvReader kv(ctx, tag, "stt.parakeet.");
    kv.u32("vad.hidden", hp.vad_hidden, between(0, max_width))
        .u32("vad.context_kernel", hp.vad_context_kernel, between(0, 1024))
        .str("vad.activation", activation)
        .f32("vad.speech_threshold", hp.speech_threshold)
        .f32("vad.min_speech_seconds", hp.min_speech_seconds, segmenter_duration)
        .f32("vad.min_gap_seconds", hp.min_gap_seconds, segmenter_duration)
        .f32("segmenter.max_segment_seconds", hp.max_segment_seconds, segment_seconds)
        .f32("segmenter.min_segment_seconds", hp.min_segment_seconds, segment_seconds)
        .f32("segmenter.min_pause_seconds", hp.min_pause_seconds, segmenter_duration)
        .f32("segmenter.scan_block_seconds", hp.scan_block_seconds, segment_seconds);
    if (!kv.ok()) {
        return kv.status();
    }
    const float values[] = {hp.speech_threshold,    hp.min_speech_seconds,  hp.min_gap_seconds,
                            hp.max_segment_seconds, hp.min_segment_seconds, hp.min_pause_seconds,
                            hp.scan_block_seconds};
    // Gathers the finiteness of all seven floats into one flag, which is tested together with the
    // rules that relate them.
    bool finite = true;
    for (const float v : values) {
        finite = finite && std::isfinite(v);
    }
    // A NaN would pass every comparison below and a tiny scan block would scan forever; both are refused.
    const bool accepted = activation == "silu" && hp.vad_hidden >= 1 && hp.vad_context_kernel >= 1 &&
                          hp.vad_context_kernel % 2 == 1 && finite &&
                          hp.max_segment_seconds > hp.min_segment_seconds &&
                          hp.scan_block_seconds >= hp.max_segment_seconds && hp.scan_block_seconds >= 0.5f;
    // Segment limits of 1 s and 30 s with a 120 s scan block pass; a 20 s block fails because it
    // could not hold the longest segment. The kernel must be odd, which lets a window centre on a
    // frame: 3 passes, 4 does not.
    if (!accepted) {
        // One message covers all the conditions. If the activation, hidden size and kernel it
        // prints look right, the cause is a non-finite float or one of the relations between
        // durations.
        return log_fail(
            gguf_error,
            "parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
            activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    return MURMEX_STATUS_OK;
}

// Reads the optional speaker-kernel settings. An empty layer list is treated like a missing key,
// leaving has_speaker_kernel unset and the kernel type unread.
murmex_status read_speaker_kernel(const gguf_context * ctx, ModelHParams & hp) {
    const int found = kv_try_i32_array(ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers);
    if (found == kv_absent) {
        return MURMEX_STATUS_OK;
    }
    if (found != kv_read) {
        return log_fail(
            gguf_error,
            "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    }
    if (hp.spk_kernel_layers.empty()) {
        return MURMEX_STATUS_OK;
    }
    hp.has_speaker_kernel = true;
    if (kv_require_string(ctx, "stt.parakeet.encoder.spk_kernel_type", tag, hp.spk_kernel_type) !=
        MURMEX_STATUS_OK) {
        return gguf_error;
    }
    if (hp.spk_kernel_type != "ff") {
        return log_fail(gguf_error,
                        "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                        hp.spk_kernel_type.c_str());
    }
    if (kv_optional_bool(ctx, key_of("encoder.add_bg_spk_kernel").c_str(), tag, false,
                         hp.add_bg_spk_kernel) != MURMEX_STATUS_OK) {
        return gguf_error;
    }
    // [0] is accepted and [0, 1] is refused, since a kernel at any other layer has no
    // implementation to apply it.
    for (const int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            return log_fail(
                gguf_error,
                "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
                layer);
        }
    }
    return MURMEX_STATUS_OK;
}

// Checks the complete record without changing it. Positive-size checks come ahead of the
// arithmetic that relies on them: n_heads, for instance, must be non-zero before it is used as a
// divisor.
murmex_status validate(const ModelHParams & hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return log_fail(gguf_error, "parakeet: encoder hparams must be positive");
    }
    // Attention splits the width evenly between heads: 1024 over 8 heads gives 128 each, while
    // 1000 over 16 would leave a remainder of 8.
    if (hp.d_model % hp.n_heads != 0) {
        return log_fail(gguf_error, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)",
                        hp.d_model, hp.n_heads);
    }
    // The convolution's output must keep the frame count: its two contexts come as a pair that adds up to
    // kernel - 1, or both stay unset for the symmetric default.
    const bool conv_left_set = hp.conv_context_left >= 0;
    const bool conv_right_set = hp.conv_context_right >= 0;
    // For a kernel of 9, (4, 4) and (8, 0) both add up to 8 and pass, as does (-1, -1). Setting
    // only one side, as in (8, -1), is refused. The sum is formed in 64 bits so that large
    // contexts cannot overflow it.
    if (conv_left_set != conv_right_set ||
        (conv_left_set && int64_t{hp.conv_context_left} + hp.conv_context_right != int64_t{hp.conv_kernel} - 1)) {
        return log_fail(gguf_error,
                        "parakeet: conv_context_left (%d) + conv_context_right (%d) must equal conv_kernel - 1 "
                        "(%d)",
                        hp.conv_context_left, hp.conv_context_right, hp.conv_kernel - 1);
    }
    // The predictor and joint fields were never read for a CTC head, so applying these checks to
    // it would refuse a valid file.
    if (hp.head_kind != head_ctc) {
        if (hp.predictor_hidden < 1 || hp.predictor_layers < 1 || hp.predictor_vocab < 2) {
            return log_fail(gguf_error, "parakeet: predictor hparams must be positive");
        }
        if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) {
            return log_fail(gguf_error, "parakeet: joint hparams invalid");
        }
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" &&
            hp.joint_activation != "tanh") {
            return log_fail(
                gguf_error,
                "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                hp.joint_activation.c_str());
        }
        // The extra joint outputs score durations, and RNNT has none, so a non-zero count
        // contradicts the head kind.
        if (hp.head_kind == head_rnnt && hp.joint_extra_outputs != 0) {
            return log_fail(gguf_error,
                            "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                            hp.joint_extra_outputs);
        }
        if (hp.head_kind == head_tdt) {
            if (hp.tdt_durations.empty()) {
                return log_fail(gguf_error,
                                "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
            }
            // Each duration needs its own joint output: durations [0, 1, 2, 3, 4] require
            // joint.num_extra_outputs to be 5. A mismatch would pair scores with the wrong
            // durations or leave some without a score.
            if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_extra_outputs)) {
                return log_fail(gguf_error,
                                "parakeet: stt.parakeet.tdt.durations length (%zu) must equal "
                                "joint.num_extra_outputs (%d)",
                                hp.tdt_durations.size(), hp.joint_extra_outputs);
            }
            // Zero is a legal duration and keeps the decoder on the same frame; a negative one
            // would move it backwards.
            for (const int32_t d : hp.tdt_durations) {
                if (d < 0) {
                    return log_fail(gguf_error,
                                    "parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
                }
            }
            if (hp.max_symbols < 0) {
                return log_fail(gguf_error, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)",
                                hp.max_symbols);
            }
        }
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
        return log_fail(gguf_error, "parakeet: frontend dimensions must be positive");
    }
    // The analysis window has to fit inside the transform: 400 samples in an n_fft of 512 is fine,
    // 600 is not.
    if (hp.win_length > hp.n_fft) {
        return log_fail(gguf_error, "parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length,
                        hp.n_fft);
    }
    // Written as a negated acceptance so that a NaN in either limit fails; testing f_min >= f_max
    // directly would let it pass. Equal limits are refused too, as they leave an empty band.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        return log_fail(gguf_error, "parakeet: frontend mel band invalid: f_min=%f f_max=%f",
                        static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
    }
    // The negation serves the same purpose here: NaN >= 0 is false, so a NaN dither is refused
    // along with negative values.
    if (!(hp.dither >= 0.0f)) {
        return log_fail(gguf_error, "parakeet: frontend dither must be >= 0 (got %f)",
                        static_cast<double>(hp.dither));
    }
    if (hp.frontend_type != "mel") {
        return log_fail(gguf_error, "parakeet: unsupported frontend type \"%s\" (only \"mel\")",
                        hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return log_fail(gguf_error,
                        "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                        hp.window.c_str());
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        return log_fail(
            gguf_error,
            "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
            "implemented)",
            hp.normalize.c_str());
    }
    // A power of two shares no bit with its predecessor: 512 & 511 is 0, but 400 & 399 is 384.
    // Zero would also pass this test, but the positive-size check above has already excluded it.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        return log_fail(gguf_error,
                        "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)",
                        hp.n_fft);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Clears `out` itself when the key is missing, so a caller reusing a vector never sees entries
// from an earlier read.
murmex_status read_int_array_option(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    const int found = kv_try_i32_array(ctx, key, out);
    if (found == kv_absent) {
        out.clear();
        return MURMEX_STATUS_OK;
    }
    if (found != kv_read) {
        return log_fail(gguf_error, "parakeet: %s has wrong type (expected int32 array)", key);
    }
    return MURMEX_STATUS_OK;
}

// Fills `hp` group by group, and the order matters: the combination checks below need the
// attention style from read_encoder and the head kind from read_head. After a failure `hp` holds
// whatever was read up to that point, so it should be used only when the result is
// MURMEX_STATUS_OK.
murmex_status read_hparams(const gguf_context * ctx, ModelHParams & hp) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status s = read_encoder(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_head(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_frontend(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_prompt(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::string masking;
    if (!opt_str(ctx, key_of("encoder.length_masking"), "none", masking)) {
        return gguf_error;
    }
    if (masking != "none" && masking != "kestrel") {
        return log_fail(gguf_error, "parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    }
    // Only two spellings get this far, so a single bool can hold the choice; the symbol budget
    // below is reduced the same way.
    hp.kestrel_length_masking = masking == "kestrel";
    std::string budget;
    if (!opt_str(ctx, key_of("tdt.symbol_budget"), "per_frame", budget)) {
        return gguf_error;
    }
    if (budget != "per_frame" && budget != "global") {
        return log_fail(gguf_error, "parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    }
    hp.symbol_budget_global = budget == "global";
    if (const murmex_status s = read_vad(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Tested only after read_vad, which sets has_vad_head. Either feature on its own is enough to
    // rule out both chunked styles.
    if ((hp.has_vad_head || hp.kestrel_length_masking) && hp.att_context_style != att_style_regular) {
        return log_fail(gguf_error, "parakeet: kestrel masking / VAD head require regular attention");
    }
    // A missing budget key means "per_frame", so RNNT and CTC files pass unless they explicitly
    // ask for the global budget.
    if (hp.symbol_budget_global && hp.head_kind != head_tdt) {
        return log_fail(gguf_error, "parakeet: tdt.symbol_budget=global requires a TDT head");
    }
    if (const murmex_status s = read_speaker_kernel(ctx, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = validate(hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // The planner's shortest cut is min_segment_seconds; a cut of no samples would never shrink the
    // pending region. Checked last: it needs a valid sample rate.
    if (hp.has_vad_head && std::llrint(decimal_seconds(hp.min_segment_seconds) * hp.sample_rate) < 1) {
        // The length is rounded to whole samples: at 16000 Hz, 0.00003 s is 0.48 of a sample and
        // rounds to 0, so it is refused, while 0.00004 s is 0.64, rounds to 1 and passes.
        return log_fail(gguf_error,
                        "parakeet: unsupported vad/segmenter config (min_segment_seconds %g is under one "
                        "sample at %d Hz)",
                        static_cast<double>(hp.min_segment_seconds), hp.sample_rate);
    }
    return MURMEX_STATUS_OK;
}

// Sets constants that do not depend on the settings record. The feature flag is added with |=, so
// bits already set on the model survive.
void set_default_capabilities(murmex_model & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.supports_translate = 0;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_TOKEN;
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
}

// Copies field by field into a separate struct, so later changes to `hp` do not reach the result.
// A new setting that the graph builders need must be added here as well, or they will see only the
// default in HParams. Some names differ between the two, such as kestrel_length_masking and
// kestrel.
HParams encoder_params(const ModelHParams & hp) {
    HParams e;
    e.n_layers = hp.n_layers;
    e.d_model = hp.d_model;
    e.n_heads = hp.n_heads;
    e.conv_kernel = hp.conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.xscaling = hp.xscaling;
    e.att_context_left = hp.att_context_left;
    e.att_context_right = hp.att_context_right;
    e.att_context_style = hp.att_context_style;
    e.conv_context_left = hp.conv_context_left;
    e.conv_context_right = hp.conv_context_right;
    e.conv_norm_type = hp.conv_norm_type;
    e.kestrel = hp.kestrel_length_masking;
    e.num_mels = hp.num_mels;
    e.has_prompt_head = hp.has_prompt;
    e.num_prompts = hp.num_prompts;
    e.has_speaker_kernels = hp.has_speaker_kernel;
    return e;
}

int32_t subsampled_mel_bands(const ModelHParams & hp) {
    int32_t n = hp.num_mels;
    for (int stage = 0; stage < 3; ++stage) {
        // The two formulas differ only for even n, where chunked_limited gives one band more. From
        // 80 mel bands it goes 41, 21, 11; the other styles, including chunked_limited_with_rc,
        // halve rounding up and go 40, 20, 10.
        n = hp.att_context_style == att_style_chunked_limited ? n / 2 + 1 : (n - 1) / 2 + 1;
    }
    return n;
}

} // namespace murmex::parakeet
