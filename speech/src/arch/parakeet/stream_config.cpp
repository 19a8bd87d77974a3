// The stream extension records, their checks against the model's menus, and the chunk geometry.
#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"
#include "core/log.h"

#include <algorithm>
#include <limits>
#include <string>

namespace murmex::parakeet {
namespace {

// Negative values are refused along with those above 2147483647, so a value that passes can be
// cast to int32_t and used as a count.
bool fits_i32(int64_t v) {
    return v >= 0 && v <= std::numeric_limits<int32_t>::max();
}

bool in_menu(const std::vector<int32_t> & menu, int32_t v) {
    return std::find(menu.begin(), menu.end(), v) != menu.end();
}

// The search starts at 0, so an empty menu yields 0. That 0 then fails in_menu, which finds
// nothing in an empty menu, and check_buffered_config refuses the model even when the caller asked
// for defaults.
int32_t menu_max(const std::vector<int32_t> & menu) {
    int32_t best = 0;
    for (const int32_t v : menu) {
        best = std::max(best, v);
    }
    return best;
}

void append_menu(std::string & out, const char * label, const std::vector<int32_t> & menu) {
    out += label;
    for (const int32_t v : menu) {
        out += std::to_string(v) + ",";
    }
}

} // namespace

// Comparing the ops pointer proves that the model belongs to this architecture, which is what
// makes the static_cast below valid. Each of the two streaming attention styles takes exactly one
// extension kind, and a model with another style takes none.
int accepts_ext_kind(const murmex_model * model, int slot_kind, uint32_t kind) {
    if (model == nullptr || model->ops != &ops || slot_kind != MURMEX_EXT_STREAM) {
        return 0;
    }
    const int32_t style = static_cast<const ParakeetModel *>(model)->hparams.att_context_style;
    if (style == att_style_chunked_limited_with_rc) {
        return kind == MURMEX_EXT_KIND_PKBS ? 1 : 0;
    }
    if (style == att_style_chunked_limited) {
        return kind == MURMEX_EXT_KIND_PKST ? 1 : 0;
    }
    return 0;
}

// left and right receive the model's own contexts before the extension is read, so they hold the
// defaults after an error too. Only a match in the training menu replaces them.
murmex_status check_att_context_right(const ParakeetModel & m, const murmex_stream_params & stream,
                                      int32_t & left, int32_t & right) {
    const ModelHParams & hp = m.hparams;
    left = hp.att_context_left;
    right = hp.att_context_right;
    // The kind and size have to pass before the cast below reads a field. When the check passes
    // and there is no extension, the same return hands back OK and the defaults stand.
    if (const murmex_status s =
            murmex_ext_check(stream.ext, MURMEX_EXT_KIND_PKST, MURMEX_PARAKEET_STREAM_EXT_MIN_SIZE);
        s != MURMEX_STATUS_OK || stream.ext == nullptr) {
        return s;
    }
    const auto * ext = static_cast<const murmex_parakeet_stream_ext *>(stream.ext);
    const int32_t r = ext->att_context_right;
    if (r == -1) {
        return MURMEX_STATUS_OK;
    }
    if (r < -1) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick "
                        "an entry from the model's training menu",
                        r);
    }
    // The menu holds (left, right) pairs and the caller names only the right side, so the first
    // pair with that right context also decides the left one. With (70, 1) listed before (140, 1),
    // a request for 1 gives left 70.
    for (const auto & [l, rr] : hp.att_context_size_choices) {
        if (rr == r) {
            left = l;
            right = r;
            return MURMEX_STATUS_OK;
        }
    }
    std::string available;
    for (const auto & entry : hp.att_context_size_choices) {
        available += std::to_string(entry.second) + " ";
    }
    return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                    "parakeet: requested att_context_right=%d not in model's training menu; available: %s", r,
                    available.c_str());
}

// The work is done in l, c and r, and the three outputs are written only on the last lines. A
// caller's values therefore stay untouched on every error return.
murmex_status check_buffered_config(const ParakeetModel & m, const murmex_stream_params & stream, int32_t & left,
                                    int32_t & chunk, int32_t & right) {
    const ModelHParams & hp = m.hparams;
    int32_t l = menu_max(hp.att_chunk_left_choices);
    int32_t c = menu_max(hp.att_chunk_chunk_choices);
    int32_t r = menu_max(hp.att_chunk_right_choices);
    if (const murmex_status s =
            murmex_ext_check(stream.ext, MURMEX_EXT_KIND_PKBS, MURMEX_PARAKEET_BUFFERED_STREAM_EXT_MIN_SIZE);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (stream.ext != nullptr) {
        const auto * ext = static_cast<const murmex_parakeet_buffered_stream_ext *>(stream.ext);
        // The length of one encoder frame in whole milliseconds: factor 8, hop 160 and 16000 Hz
        // give 8 * 160 * 1000 / 16000 = 80. The product is taken in 64 bits, and the two lower
        // bounds of 1 keep a zero sample rate or a frame under 1 ms from causing a division by
        // zero here or in the modulo below.
        const int64_t frame_ms = std::max<int64_t>(
            1, static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length * 1000 / std::max(hp.sample_rate, 1));
        // Both arrays keep the order left, chunk, right, so index i pairs a request with the local
        // it replaces. A field of -1 leaves the menu maximum in place.
        const int32_t asked[3] = {ext->left_ms, ext->chunk_ms, ext->right_ms};
        int32_t * fields[3] = {&l, &c, &r};
        for (int i = 0; i < 3; ++i) {
            if (asked[i] == -1) {
                continue;
            }
            // With an 80 ms frame, 5600 ms becomes 70 frames, while 100 ms leaves a remainder of
            // 20 and is refused instead of being rounded.
            if (asked[i] < -1 || asked[i] % frame_ms != 0) {
                return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                                "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on "
                                "any field to select the model default; otherwise the value must be 0 or a "
                                "positive exact multiple of the %d ms encoder frame.",
                                asked[0], asked[1], asked[2], static_cast<int>(frame_ms));
            }
            *fields[i] = static_cast<int32_t>(asked[i] / frame_ms);
        }
    }
    // The three values are looked up separately, so any mix of menu entries is accepted. This also
    // runs without an extension, which is how a model with an empty menu gets stopped.
    if (!in_menu(hp.att_chunk_left_choices, l) || !in_menu(hp.att_chunk_chunk_choices, c) ||
        !in_menu(hp.att_chunk_right_choices, r)) {
        std::string allowed;
        append_menu(allowed, "L=", hp.att_chunk_left_choices);
        append_menu(allowed, " C=", hp.att_chunk_chunk_choices);
        append_menu(allowed, " R=", hp.att_chunk_right_choices);
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. "
                        "Allowed %s",
                        l, c, r, allowed.c_str());
    }
    // A menu may list 0, which passes the lookup above, but a window needs at least one frame of
    // chunk between its contexts.
    if (c < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Window sample counts must fit the 32-bit fields of the stream state.
    const int64_t frame = static_cast<int64_t>(hp.subsampling_factor) * hp.hop_length;
    // Widening l first makes the whole sum 64-bit. For example (70 + 13 + 13) frames of 1280
    // samples make 122880.
    const int64_t window = (static_cast<int64_t>(l) + c + r) * frame;
    if (frame <= 0 || !fits_i32(window)) {
        return log_fail(MURMEX_STATUS_NOT_IMPLEMENTED,
                        "parakeet buffered: window of (%d + %d + %d) encoder frames of %lld samples does not fit "
                        "a stream",
                        l, c, r, static_cast<long long>(frame));
    }
    left = l;
    chunk = c;
    right = r;
    return MURMEX_STATUS_OK;
}

// Turns a context pair into mel-frame counts. With factor 8, left 70, right 6 and nothing stored
// in the model, cache is 9, drop is 2, first and shift are 56, and window is 56 + 9 = 65. out is
// filled only after all the range checks, so a failure leaves it unchanged.
murmex_status stream_geometry(const ParakeetModel & m, int32_t left, int32_t right, StreamGeometry & out) {
    const ModelHParams & hp = m.hparams;
    if (right < 0 || left < 0) {
        return log_fail(MURMEX_STATUS_NOT_IMPLEMENTED,
                        "parakeet stream: att_context (left %d, right %d) cannot stream: chunks need a right "
                        "context of 0 or more and a left context of 0 or more",
                        left, right);
    }
    const int64_t s = hp.subsampling_factor;
    const int64_t r = right;
    // Stored values of 0 or less mean "derive it". The derived cache is one frame more than the
    // factor, and drop counts the encoder frames those cached mel frames yield: (9 - 1) / 8 + 1 =
    // 2.
    const int64_t cache = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : s + 1;
    const int64_t drop =
        hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (cache - 1) / std::max<int64_t>(s, 1) + 1;
    // The first chunk has no earlier audio to prepend, so it leaves out the cache and may use its
    // own frame count. With sampling_frames_first at 1, factor 8 and right 6 it is 1 + 48 = 49,
    // against 56 for later shifts.
    const int64_t first = (hp.sampling_frames_first > 0 ? hp.sampling_frames_first : s) + s * r;
    const int64_t shift = s * (1 + r);
    const int64_t window = shift + cache;
    // Here 0 is a real setting, so only a negative value falls back to the causal context of
    // kernel - 1, such as 8 for a kernel of 9.
    const int64_t conv = hp.conv_context_left >= 0 ? hp.conv_context_left : int64_t{hp.conv_kernel} - 1;
    // Window samples (frames x hop) and the attention mask (keys x queries) use the same counts.
    const int64_t window_samples = window * hp.hop_length;
    // One query's reach is its left context, itself and its right context: 70 + 6 + 1 = 77. Its
    // square has to fit 32 bits as well, which caps keys at 46340.
    const int64_t keys = left + r + 1;
    if (!fits_i32(first) || !fits_i32(window) || !fits_i32(drop) || !fits_i32(conv) ||
        !fits_i32(window_samples) || !fits_i32(keys * keys)) {
        return log_fail(MURMEX_STATUS_NOT_IMPLEMENTED,
                        "parakeet stream: chunk geometry (left %d, right %d, window %lld mel frames) does not fit "
                        "a stream",
                        left, right, static_cast<long long>(window));
    }
    out.att_context_left = left;
    out.att_context_right = right;
    out.first_chunk_frames = static_cast<int32_t>(first);
    out.shift_frames = static_cast<int32_t>(shift);
    out.first_window = static_cast<int32_t>(first);
    out.window = static_cast<int32_t>(window);
    out.drop = static_cast<int32_t>(drop);
    out.conv_cache = static_cast<int32_t>(conv);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet

extern "C" murmex_parakeet_stream_ext * murmex_parakeet_stream_ext_init(murmex_parakeet_stream_ext * p) {
    if (p != nullptr) {
        *p = murmex_parakeet_stream_ext{};
        p->struct_size = sizeof *p;
        p->kind = MURMEX_EXT_KIND_PKST;
        // Zero would be a real request for no look-ahead, so the cleared struct is not yet a
        // neutral one. With -1 an untouched extension selects the model default.
        p->att_context_right = -1;
    }
    return p;
}

extern "C" murmex_parakeet_buffered_stream_ext *
murmex_parakeet_buffered_stream_ext_init(murmex_parakeet_buffered_stream_ext * p) {
    // A null pointer is passed straight back. Otherwise the struct is cleared first, since
    // clearing it later would wipe the size, the kind and the defaults.
    if (p != nullptr) {
        *p = murmex_parakeet_buffered_stream_ext{};
        p->struct_size = sizeof *p;
        p->kind = MURMEX_EXT_KIND_PKBS;
        // As 0 ms is a legal request, each field needs -1 to mean the model default.
        p->left_ms = -1;
        p->chunk_ms = -1;
        p->right_ms = -1;
    }
    return p;
}
