/*
 * Writes log lines through one spdlog logger per target, created on first use, and formats
 * durations for them. Callers test log_enabled first, as log_at does, because log_line does not
 * consult the default logger's level.
 */
#include "capture/log.h"

#include <mutex>

namespace recorder {
namespace {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    // Makes lookup and registration one step; spdlog throws when a name is registered twice.
    static std::mutex creating;
    std::lock_guard guard(creating);
    const std::string name(target);
    if (auto existing = spdlog::get(name))
        return existing;
    auto fallback = spdlog::default_logger();
    // The sinks are copied once, so sinks added to the default logger later do not reach this one.
    auto logger = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

// Digits of `frac` (below `unit`) without trailing zeros.
std::string fraction(std::uint64_t frac, std::uint64_t unit) {
    std::string out;
    // Going digit by digit keeps leading zeros: 1000 of 1'000'000'000 gives "000001".
    while (frac != 0 && unit > 1) {
        unit /= 10;
        out += static_cast<char>('0' + frac / unit);
        frac %= unit;
    }
    return out;
}

std::string with_unit(std::uint64_t whole, std::uint64_t frac, std::uint64_t unit, std::string_view suffix) {
    std::string f = fraction(frac, unit);
    return std::to_string(whole) + (f.empty() ? "" : "." + f) + std::string(suffix);
}

} // namespace

bool log_enabled(spdlog::level::level_enum level) {
    return spdlog::default_logger_raw()->should_log(level);
}

void log_line(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
    // The "{}" keeps braces inside message from being parsed as a format.
    logger_for(target)->log(level, "{}", message);
}

std::string debug_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000)
        return with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000)
        return with_unit(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000)
        return with_unit(ns / 1'000, ns % 1'000, 1'000, "µs");
    return std::to_string(ns) + "ns";
}

} // namespace recorder
