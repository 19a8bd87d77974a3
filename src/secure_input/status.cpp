/*
 * Gathers the live probe answer and the shared state into one status record, turns it into JSON
 * and emits it as the change event. Readers take the culprit and fallback locks one after the
 * other, never nested. A caller that already holds either mutex must release it before asking for
 * the status or emitting.
 */
#include "secure_input/status.h"

#include "secure_input/log.h"
#include "settings/json_forms.h"
#include "json/writer.h"

namespace sonvera::secure_input {

std::shared_ptr<SecureInputState> secure_input_state(desktop::App & app) {
    return app.state<SecureInputState>();
}

SecureInputProbe probe_of(desktop::App & app) {
    if (auto probe = app.state<SecureInputProbe>())
        return *probe;
    return system_probe();
}

SecureInputStatus secure_input_status(desktop::App & app) {
    SecureInputStatus status;
    // Asked of the probe directly and not read from the state, so it can be ahead of the other
    // fields until the monitor's next poll.
    status.enabled = probe_of(app).is_enabled();
    auto state = secure_input_state(app);
    // Without a managed state the remaining fields keep their defaults: nothing sustained, no
    // holder and empty lists.
    if (!state)
        return status;
    {
        std::lock_guard lock(state->culprit_mutex);
        if (state->culprit) {
            status.culprit_pid = state->culprit->first;
            status.culprit_name = state->culprit->second;
        }
    }
    // Held while the three lists are copied, so that they come from the same reconcile run.
    std::lock_guard lock(state->fallback_mutex);
    status.sustained = state->sustained.load();
    status.fallback_active = !state->fallback.shadows.empty();
    status.covered_bindings = state->fallback.covered_bindings;
    status.degraded_bindings = state->fallback.degraded_bindings;
    status.uncovered_bindings = state->fallback.uncovered_bindings;
    status.recorder_blocked = state->recorder_blocked.load();
    return status;
}

bool shortcuts_blocked(SecureInputState & state) {
    if (state.recorder_blocked.load())
        return true;
    // Checked before the lists, so a short episode doesn't count as blocking and the mutex isn't
    // taken for it.
    if (!state.sustained.load())
        return false;
    std::lock_guard lock(state.fallback_mutex);
    return !state.fallback.degraded_bindings.empty() || !state.fallback.uncovered_bindings.empty();
}

json::Value to_json(const SecureInputStatus & status) {
    using json::Value;
    json::Object o;
    o.add("enabled", Value::boolean(status.enabled));
    o.add("sustained", Value::boolean(status.sustained));
    // An absent holder is written as null, so the record has the same keys in either case.
    o.add("culprit_pid", status.culprit_pid ? Value::integer(*status.culprit_pid) : Value::null());
    o.add("culprit_name", status.culprit_name ? Value::string(*status.culprit_name) : Value::null());
    o.add("fallback_active", Value::boolean(status.fallback_active));
    o.add("covered_bindings", settings::strings_to_json_array(status.covered_bindings));
    o.add("degraded_bindings", settings::strings_to_json_array(status.degraded_bindings));
    o.add("uncovered_bindings", settings::strings_to_json_array(status.uncovered_bindings));
    o.add("recorder_blocked", Value::boolean(status.recorder_blocked));
    return Value::object(std::move(o));
}

void emit_secure_input_changed(desktop::App & app) {
    auto text = json::write(to_json(secure_input_status(app)));
    if (!text) {
        secure_input_log().error("Failed to emit secure-input-changed: {}", text.error().to_string());
        return;
    }
    app.emit(secure_input_changed_event, std::move(*text));
}

} // namespace sonvera::secure_input
