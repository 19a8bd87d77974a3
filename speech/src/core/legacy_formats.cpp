/*
 * Recognises two older container formats from a file's first bytes and hands the load to the
 * family loader that reads them. The caller sniffs first and should call load_legacy only when the
 * answer is not none. The family loaders are declared here by hand and compiled in by macro, so a
 * build without a family still recognises its files and answers with a logged message and
 * NOT_IMPLEMENTED.
 */
#include "core/legacy_formats.h"

#include "core/log.h"

#include <cstring>

#if defined(MURMEX_FAMILY_WHISPER)
namespace murmex::whisper {
murmex_status load_whisper_bin(const char * path, const murmex_model_load_params & params, murmex_model ** out);
}
#endif
#if defined(MURMEX_FAMILY_SILERO_VAD)
namespace murmex::silero_vad {
murmex_status load_bin(const char * path, const murmex_model_load_params & params, murmex_model ** out);
}
#endif

namespace murmex {

LegacyFormat sniff_legacy_format(const uint8_t * head, size_t size) {
    static const uint8_t magic[4] = {0x6C, 0x6D, 0x67, 0x67};
    if (size < 4 || std::memcmp(head, magic, 4) != 0) {
        return LegacyFormat::none;
    }
    // 18 bytes are 4 of magic, 4 of a little-endian number and 10 of name. A shorter head skips
    // this test and counts as whisper.
    if (size >= 18) {
        const uint32_t version = static_cast<uint32_t>(head[4]) | (static_cast<uint32_t>(head[5]) << 8) |
                                 (static_cast<uint32_t>(head[6]) << 16) | (static_cast<uint32_t>(head[7]) << 24);
        if (version == 10 && std::memcmp(head + 8, "silero-16k", 10) == 0) {
            return LegacyFormat::silero_vad;
        }
    }
    return LegacyFormat::whisper;
}

murmex_status load_legacy(LegacyFormat format, [[maybe_unused]] const char * path,
                          [[maybe_unused]] const murmex_model_load_params & params,
                          [[maybe_unused]] murmex_model ** out) {
    // Only silero_vad is tested: any other value, none included, takes the whisper path below.
    if (format == LegacyFormat::silero_vad) {
#if defined(MURMEX_FAMILY_SILERO_VAD)
        return silero_vad::load_bin(path, params, out);
#else
        log(MURMEX_LOG_ERROR, "murmex_model_load_file: the silero_vad family is not built into this library");
        return MURMEX_STATUS_NOT_IMPLEMENTED;
#endif
    }
#if defined(MURMEX_FAMILY_WHISPER)
    return whisper::load_whisper_bin(path, params, out);
#else
    log(MURMEX_LOG_ERROR, "murmex_model_load_file: the whisper family is not built into this library");
    return MURMEX_STATUS_NOT_IMPLEMENTED;
#endif
}

}  // namespace murmex
