/*
 * Converts text between Chinese scripts with OpenCC. A target script is mapped to a configuration
 * name, the name to a process-wide cell, and the cell to a converter that is created on first use.
 * When a step fails, the caller gets the input text back instead of an error. panic_message stands
 * apart and turns a caught exception into text.
 */
#include "chinese_script/chinese_script.h"

#include <opencc/opencc.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>

namespace sonvera {
namespace {

// Takes over the default logger's sinks and level at first use. A logger already registered under
// the name is reused, since registering a name twice throws.
spdlog::logger & script_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        constexpr const char * name = "tarvo_app_lib::chinese_script";
        if (auto existing = spdlog::get(name))
            return existing;
        auto made = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                                     spdlog::default_logger()->sinks().end());
        made->set_level(spdlog::default_logger()->level());
        spdlog::register_logger(made);
        return made;
    }();
    return *logger;
}

struct ConverterCloser {
    void operator()(void * converter) const { opencc_close(static_cast<opencc_t>(converter)); }
};
using Converter = std::unique_ptr<void, ConverterCloser>;

struct ConvertedFree {
    void operator()(char * text) const { opencc_convert_utf8_free(text); }
};

// One configuration's converter, filled once; an empty converter marks a failed creation.
struct Cell {
    std::once_flag filled;
    Converter converter;
};

Converter init_opencc_converter(const std::string & config) {
    opencc_t handle = opencc_open(config.c_str());
    // OpenCC signals failure with -1, not null. It is turned into an empty Converter, so the
    // closer never receives the invalid handle.
    if (handle == reinterpret_cast<opencc_t>(-1)) {
        const char * reason = opencc_error();
        script_log().error("Failed to initialize OpenCC converter: {}. Keeping the original script.",
                           reason != nullptr ? reason : "unknown error");
        return nullptr;
    }
    return Converter(handle);
}

// The mutex guards only the map, so a slow creation for one configuration does not hold up lookups
// of others. Cells are never erased, which keeps the returned reference valid after the lock is
// released.
Cell & cell_for(std::string_view config) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Cell>, std::less<>> cells;
    std::lock_guard hold(lock);
    auto found = cells.find(config);
    if (found == cells.end())
        found = cells.emplace(std::string(config), std::make_unique<Cell>()).first;
    return *found->second;
}

} // namespace

std::string_view chinese_conversion_config(ChineseScript target, bool cantonese) {
    switch (target) {
    case ChineseScript::as_transcribed:
        return {};
    case ChineseScript::simplified:
        return cantonese ? "hk2s.json" : "tw2sp.json";
    case ChineseScript::traditional_tw:
        return "s2tw.json";
    case ChineseScript::traditional_hk:
        return "s2hk.json";
    }
    return {};
}

std::string convert_with_config(std::string_view text, std::string_view config) {
    Cell & cell = cell_for(config);
    // Threads arriving during creation wait for it. A failed creation returns normally, so
    // call_once counts it as done: it is neither retried nor logged again.
    std::call_once(cell.filled, [&] { cell.converter = init_opencc_converter(std::string(config)); });
    if (!cell.converter || text.empty())
        return std::string(text);
    std::unique_ptr<char, ConvertedFree> converted(
        opencc_convert_utf8(static_cast<opencc_t>(cell.converter.get()), text.data(), text.size()));
    if (!converted)
        return std::string(text);
    return std::string(converted.get());
}

std::string convert_chinese_script(std::string_view text, bool cantonese, ChineseScript target) {
    const std::string_view config = chinese_conversion_config(target, cantonese);
    if (config.empty())
        return std::string(text);
    return convert_with_config(text, config);
}

// Rethrowing is the way to reach the stored value's type. Only thrown strings, C strings and
// string views yield their text; a std::runtime_error, for example, ends in the last handler.
std::string panic_message(const std::exception_ptr & payload) {
    if (!payload)
        return "unknown panic";
    try {
        std::rethrow_exception(payload);
    } catch (const std::string & text) {
        return text;
    } catch (const char * text) {
        return text != nullptr ? std::string(text) : "unknown panic";
    } catch (std::string_view text) {
        return std::string(text);
    } catch (...) {
        return "unknown panic";
    }
}

} // namespace sonvera
