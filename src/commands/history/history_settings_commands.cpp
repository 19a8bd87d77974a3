/*
 * Stores one retention setting at a time and then prunes the history under the stored settings.
 * Both commands hand a small change to one helper, which updates first and cleans second, so the
 * order of the two steps is kept in one place.
 */
#include "commands/history/history_commands.h"

#include <fmt/format.h>

namespace sonvera::commands {
namespace {

std::expected<void, std::string>
store_then_clean(const history::HistoryManager & manager, const RetentionSettings & settings,
                 const std::function<void(history::RetentionPolicy &)> & change) {
    // An empty std::function would throw when called, so both are checked up front.
    if (!settings.update || !settings.read)
        return std::unexpected(std::string("Settings are not available"));
    // A failed save returns here, so nothing is deleted for a setting that was not stored.
    if (auto stored = settings.update(change); !stored)
        return stored;
    // Retention reads the settings afresh, as every run does; the new value stays stored if it fails.
    return manager.cleanup_old_entries(settings.read());
}

} // namespace

std::expected<void, std::string> update_history_limit(const history::HistoryManager & manager,
                                                      const RetentionSettings & settings,
                                                      std::uint64_t limit) {
    return store_then_clean(manager, settings,
                            [limit](history::RetentionPolicy & policy) { policy.history_limit = limit; });
}

std::expected<void, std::string> update_recording_retention_period(const history::HistoryManager & manager,
                                                                   const RetentionSettings & settings,
                                                                   std::string_view period) {
    // Parsing comes first, so an unknown name such as "Never" neither saves nor deletes anything.
    const auto parsed = history::parse_retention_period(period);
    if (!parsed)
        return std::unexpected(fmt::format("Invalid retention period: {}", period));
    return store_then_clean(manager, settings,
                            [&](history::RetentionPolicy & policy) { policy.period = *parsed; });
}

} // namespace sonvera::commands
