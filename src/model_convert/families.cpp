#include "model_convert/family.h"

#include "model_convert/families/builders.h"

#include <array>

namespace sonvera::model_convert {
namespace {

// The files each family reads, as the makers publish them.
const std::array<SourceFile, 4> whisper_files{{
    {"config.json", true},
    {"generation_config.json", true},
    {"tokenizer.json", true},
    {"model.safetensors", true},
}};

const std::array<SourceFile, 3> moonshine_streaming_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", false},
}};

const std::array<SourceFile, 3> moonshine_files{{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", true},
}};

const std::array<Family, 3> all_families{{
    {"whisper", build_whisper, whisper_files},
    {"moonshine", build_moonshine, moonshine_files},
    {"moonshine_streaming", build_moonshine_streaming, moonshine_streaming_files},
}};

} // namespace

std::span<const Family> families() {
    return all_families;
}

const Family * find_family(std::string_view converter) {
    for (const Family & family : all_families) {
        if (family.converter == converter) {
            return &family;
        }
    }
    return nullptr;
}

} // namespace sonvera::model_convert
