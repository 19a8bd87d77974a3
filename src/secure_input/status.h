#pragma once
// The status record of Secure Event Input and the "secure-input-changed" event that carries it.

#include "secure_input/state.h"
#include "json/value.h"

#include <desktop/app.h>

#include <memory>

namespace sonvera::secure_input {

inline constexpr const char * secure_input_changed_event = "secure-input-changed";

// The managed state; none before set-up has installed it.
std::shared_ptr<SecureInputState> secure_input_state(desktop::App & app);
// The managed probe, else this platform's.
SecureInputProbe probe_of(desktop::App & app);

SecureInputStatus secure_input_status(desktop::App & app);
// Whether the shortcuts are blocked: the recorder is, or a sustained Secure Event Input leaves bindings
// degraded or uncovered.
bool shortcuts_blocked(SecureInputState & state);
json::Value to_json(const SecureInputStatus & status);
void emit_secure_input_changed(desktop::App & app);

} // namespace sonvera::secure_input
