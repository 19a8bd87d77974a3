#pragma once
// The cancel binding is registered only while a dictation records: every change of
// `actions::cancel_shortcut_wanted` is followed by a reconciliation on the asynchronous runtime.

#include <desktop/app.h>

namespace sonvera::shortcut {

// Brings the cancel binding's registration in line with `actions::cancel_shortcut_wanted`; quick
// alternations collapse to the last request.
void reconcile_cancel_shortcut(desktop::App & app);
// Starts reconcile_cancel_shortcut on the asynchronous runtime without waiting for it.
void schedule_reconcile_cancel_shortcut(desktop::App & app);

// Whether the cancel binding is registered now.
bool cancel_shortcut_registered();

} // namespace sonvera::shortcut
