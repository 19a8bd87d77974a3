#include "chinese_script/chinese_script.h"

#include <opencc/opencc.h>

#include <memory>

namespace sonvera {
namespace {

struct ConverterCloser {
    void operator()(void * converter) const { opencc_close(static_cast<opencc_t>(converter)); }
};
using Converter = std::unique_ptr<void, ConverterCloser>;

struct ConvertedFree {
    void operator()(char * text) const { opencc_convert_utf8_free(text); }
};

} // namespace

std::string_view chinese_conversion_config(ChineseScript target, bool cantonese) {
    switch (target) {
    case ChineseScript::as_transcribed:
        return {};
    case ChineseScript::simplified:
        return cantonese ? "hk2s.json" : "t2s.json";
    case ChineseScript::traditional_tw:
        return "s2tw.json";
    case ChineseScript::traditional_hk:
        return "s2hk.json";
    }
    return {};
}

std::string convert_chinese_script(std::string_view text, bool cantonese, ChineseScript target) {
    const std::string config(chinese_conversion_config(target, cantonese));
    if (config.empty() || text.empty())
        return std::string(text);
    opencc_t handle = opencc_open(config.c_str());
    if (handle == reinterpret_cast<opencc_t>(-1))
        return std::string(text);
    Converter converter(handle);
    std::unique_ptr<char, ConvertedFree> converted(opencc_convert_utf8(handle, text.data(), text.size()));
    if (!converted)
        return std::string(text);
    return std::string(converted.get());
}

} // namespace sonvera
