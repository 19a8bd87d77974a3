/*
 * Backs the retention functions of the history commands with the settings store, translating
 * between the two period enumerations in both directions. A read loads the settings and maps them
 * to a policy; an update does its change on such a policy inside one store update and maps it
 * back.
 */
#include "commands/history/settings_retention.h"

namespace sonvera::commands {

history::RetentionPeriod to_history_period(settings::RecordingRetentionPeriod period) {
    using S = settings::RecordingRetentionPeriod;
    using H = history::RetentionPeriod;
    // There is no default case, so compilers that check enum switches can report a new enumerator
    // without one. A value outside the list ends at never.
    switch (period) {
    case S::never:
        return H::never;
    case S::preserve_limit:
        return H::preserve_limit;
    case S::days3:
        return H::days3;
    case S::weeks2:
        return H::weeks2;
    case S::months3:
        return H::months3;
    }
    return H::never;
}

settings::RecordingRetentionPeriod to_settings_period(history::RetentionPeriod period) {
    using S = settings::RecordingRetentionPeriod;
    using H = history::RetentionPeriod;
    switch (period) {
    case H::never:
        return S::never;
    case H::preserve_limit:
        return S::preserve_limit;
    case H::days3:
        return S::days3;
    case H::weeks2:
        return S::weeks2;
    case H::months3:
        return S::months3;
    }
    return S::never;
}

namespace {

history::RetentionPolicy policy_of(const settings::AppSettings & s) {
    return {s.history_limit, to_history_period(s.recording_retention_period)};
}

} // namespace

RetentionSettings settings_retention(const settings::SettingsEnvironment & env) {
    RetentionSettings out;
    out.read = [&env]() -> history::RetentionPolicy {
        // An unreadable store must not look like a policy that deletes: keep everything this run.
        auto loaded = settings::get_settings(env);
        // The period does the keeping: under preserve_limit, a limit of 0 would prune every
        // unsaved entry.
        if (!loaded)
            return {0, history::RetentionPeriod::never};
        return policy_of(*loaded);
    };
    out.update = [&env](const std::function<void(history::RetentionPolicy &)> & change)
        -> std::expected<void, std::string> {
        return settings::update_settings(env, [&](settings::AppSettings & s) {
            auto policy = policy_of(s);
            change(policy);
            // Both fields are written back even when one changed, so the two mappings must be
            // exact inverses.
            s.history_limit = static_cast<std::size_t>(policy.history_limit);
            s.recording_retention_period = to_settings_period(policy.period);
        });
    };
    return out;
}

} // namespace sonvera::commands
