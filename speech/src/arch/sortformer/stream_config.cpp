/*
 * Builds the streaming configuration in layers and judges whether it is usable. File values come
 * first, then the preset the caller picks, then a preset named in the environment, then
 * single-field overrides, each layer replacing what it sets. stream_config_fault holds the limits:
 * the resolver uses it to refuse one bad override and carry on, while check_stream_config turns
 * the same verdict into a logged error status.
 */
#include "arch/sortformer/sortformer.h"

#include "core/env.h"
#include "core/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace murmex::sortformer {

namespace {

constexpr int32_t max_value = 1 << 16;

struct Preset {
    const char * name;
    int32_t chunk_len, right_context, fifo_len, update_period, spkcache_len;
};

// Callers pick entries 1 to 3 by position, so their order must stay; entry 0 can only be chosen by
// name through the environment.
constexpr Preset presets[] = {
    {"small", 20, 1, 10, 20, 24},
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
};

void apply(StreamConfig & cfg, const Preset & p) {
    cfg.chunk_len = p.chunk_len;
    cfg.right_context = p.right_context;
    cfg.fifo_len = p.fifo_len;
    cfg.update_period = p.update_period;
    cfg.spkcache_len = p.spkcache_len;
}

int32_t or_default(int32_t value) {
    return value <= 0 ? 188 : value;
}

// strtol's reading: a leading decimal integer, trailing text ignored.
bool env_int(const char * name, long & out) {
    const char * v = getenv_nonempty(name);
    if (v == nullptr) {
        return false;
    }
    char * end = nullptr;
    // strtol leaves errno alone on success, so a stale ERANGE would otherwise reject a good
    // number.
    errno = 0;
    const long x = std::strtol(v, &end, 10);
    if (end == v || errno == ERANGE) {
        return false;
    }
    out = x;
    return true;
}

bool within(long v, long lo, long hi) {
    return v >= lo && v <= hi;
}

// Null when the chunk loop can serve the configuration, else what is wrong.
const char * stream_config_fault(const StreamConfig & c, int32_t S) {
    // 64 bits keep the products below from overflowing. With P = 3 and S = 4 the smallest cache is
    // 16, and a chunk of 30000 with fifo 124 and cache 188 gives 4 x 30315 = 121260, which is
    // refused.
    const int64_t P = c.silence_pad_per_speaker;
    const char * fault = nullptr;
    if (!within(c.chunk_len, 1, max_value) || !within(c.update_period, 1, max_value)) {
        fault = "chunk_len and update_period must be 1 .. 65536";
    } else if (!within(c.left_context, 0, max_value) || !within(c.right_context, 0, max_value) ||
               !within(c.fifo_len, 0, max_value)) {
        fault = "contexts and fifo_len must be 0 .. 65536";
    } else if (!within(c.spkcache_len, (P + 1) * S, max_value)) {
        fault = "spkcache_len must be at least (silence frames + 1) x speakers and at most 65536";
    } else if (int64_t{S} * (int64_t{c.spkcache_len} + c.fifo_len + c.chunk_len + P) >= c.absent_index) {
        // The compression's flat indices would reach the marker of an absent frame.
        fault = "speakers x (spkcache_len + fifo_len + chunk_len + silence frames) must stay below 99999";
    } else if (c.first_chunk_frames < 0 || c.chunk_overlap_frames < 0 || c.drop_frames < 0) {
        fault = "chunking overrides must not be negative";
    }
    return fault;
}

} // namespace

murmex_status check_stream_config(const StreamConfig & c, int32_t S, const char * what) {
    const char * fault = stream_config_fault(c, S);
    if (fault == nullptr) {
        return MURMEX_STATUS_OK;
    }
    log(MURMEX_LOG_ERROR,
        "sortformer stream: %s: %s (chunk %d, lc %d, rc %d, fifo %d, cache %d, update %d, speakers %d)", what,
        fault, c.chunk_len, c.left_context, c.right_context, c.fifo_len, c.spkcache_len, c.update_period, S);
    return MURMEX_STATUS_INVALID_ARGUMENT;
}

// fifo_len is copied as it stands because 0 is a valid length, whereas the other three fall back
// to 188 at 0 or below.
StreamConfig resolve_file_stream_config(const HParams & hp) {
    StreamConfig cfg;
    cfg.chunk_len = or_default(hp.stream_chunk_len);
    cfg.fifo_len = hp.stream_fifo_len;
    cfg.spkcache_len = or_default(hp.stream_spkcache_len);
    cfg.update_period = or_default(hp.stream_update_period);
    return cfg;
}

StreamConfig resolve_stream_config(const HParams & hp, int preset) {
    StreamConfig cfg = resolve_file_stream_config(hp);
    if (preset >= 1 && preset <= 3) {
        apply(cfg, presets[preset]);
    }
    // Runs after the caller's preset and so wins over it; a name that matches no entry exactly,
    // case included, changes nothing and logs nothing.
    if (const char * name = getenv_nonempty("MURMEX_SORTFORMER_STREAM_PRESET")) {
        for (const Preset & p : presets) {
            if (std::strcmp(p.name, name) == 0) {
                apply(cfg, p);
            }
        }
    }
    struct Override {
        const char * name;
        int32_t StreamConfig::*field;
    };
    static constexpr Override overrides[] = {
        {"MURMEX_SORTFORMER_STREAM_CHUNK_LEN", &StreamConfig::chunk_len},
        {"MURMEX_SORTFORMER_STREAM_FIFO_LEN", &StreamConfig::fifo_len},
        {"MURMEX_SORTFORMER_STREAM_SPKCACHE_LEN", &StreamConfig::spkcache_len},
        {"MURMEX_SORTFORMER_STREAM_UPDATE_PERIOD", &StreamConfig::update_period},
        {"MURMEX_SORTFORMER_STREAM_RC", &StreamConfig::right_context},
        {"MURMEX_SORTFORMER_STREAM_LC", &StreamConfig::left_context},
    };
    // Each override is judged together with those accepted before it, so table order matters: a
    // new chunk length is checked while the old fifo length still stands.
    for (const Override & o : overrides) {
        long v = 0;
        if (!env_int(o.name, v)) {
            continue;
        }
        StreamConfig candidate = cfg;
        // Narrowing must not turn a huge value into a valid one: 4294967302 would wrap to 6.
        // Anything outside -1 .. 65537 becomes -1, which the range checks refuse, while the
        // warning still prints the number as given.
        candidate.*o.field = within(v, -1, max_value + 1L) ? static_cast<int32_t>(v) : -1;
        if (const char * fault = stream_config_fault(candidate, hp.max_speakers)) {
            log(MURMEX_LOG_WARN, "sortformer stream: ignoring %s=%ld (%s), keeping %d", o.name, v, fault,
                cfg.*o.field);
            continue;
        }
        cfg = candidate;
    }
    return cfg;
}

} // namespace murmex::sortformer
