#include "secure_input/fallback.h"

#include "secure_input/log.h"
#include "secure_input/status.h"
#include "shortcut/main_thread.h"
#include "shortcut/registration.h"
#include "shortcut/settings_access.h"
#include "shortcut/startup.h"
#include "tray/tray_state.h"

#include <algorithm>
#include <cctype>

namespace sonvera::secure_input {

using hotkeys::Modifiers;

bool is_mouse_key(hotkeys::Key key) {
    std::string name(hotkeys::display(key));
    // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
    // char values.
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.size() >= 5 && name.starts_with("mouse");
}

// The order of the checks matters: the key's presence is tested before is_mouse_key dereferences
// it, and a mouse binding that also holds FN counts as immune because the mouse test comes first.
Classification classify_binding(const std::string & current_binding) {
    using Kind = Classification::Kind;
    auto hotkey = hotkeys::parse_hotkey(current_binding);
    if (!hotkey)
        return {Kind::uncovered_unparseable, {}, false};
    if (!hotkey->key)
        return {Kind::immune_modifier_only, {}, false};
    if (is_mouse_key(*hotkey->key))
        return {Kind::immune_mouse, {}, false};
    if (hotkey->modifiers.contains(Modifiers::FN))
        return {Kind::uncovered_fn, {}, false};
    hotkeys::Hotkey widened = *hotkey;
    bool degraded = false;
    // Each constant masks both sides of one modifier. "option_left+space" holds one of the two OPT
    // bits, so held differs from pair, the text becomes "option+space" and the result is degraded;
    // "option+space" holds both and passes unchanged.
    for (auto pair : {Modifiers::CMD, Modifiers::SHIFT, Modifiers::CTRL, Modifiers::OPT}) {
        const auto held = hotkey->modifiers.bits & pair;
        // A modifier that the binding doesn't use stays out, as setting its bits would demand an
        // extra key.
        if (held == 0)
            continue;
        degraded = degraded || held != pair;
        widened.modifiers.bits |= pair;
    }
    return {Kind::shadow, widened.to_hotkey_string(), degraded};
}

namespace {

struct WantedShadow {
    settings::ShortcutBinding binding; // current_binding holds the widened text
    bool degraded = false;
};

bool same_shadow(const settings::ShortcutBinding & a, const settings::ShortcutBinding & b) {
    return a.id == b.id && a.current_binding == b.current_binding;
}

} // namespace

// A run with unchanged inputs keeps the shadows it finds. A binding whose registration failed
// isn't among them, so the next run tries it again.
void reconcile_secure_input_fallback(desktop::App & app) {
    auto state = secure_input_state(app);
    if (!state)
        return;
    {
        // The monitor thread may hold it while its registrations wait for the main thread.
        auto serial = shortcut::lock_beside_main(app, state->reconcile_lock);
        FallbackState old;
        {
            std::lock_guard lock(state->fallback_mutex);
            // From here to the final store, status readers see an empty fallback, and old is what
            // tells this run which shadows are registered.
            old = std::exchange(state->fallback, FallbackState{});
        }
        auto record = shortcut::current_settings(app);
        // Read once, so the run works on one value throughout. If the monitor flips the flag
        // meanwhile, its own reconcile call follows and waits its turn at reconcile_lock.
        const bool sustained = state->sustained.load();
        const bool initialized = shortcut::shortcuts_initialized(app);
        const bool active = sustained && initialized && record &&
                            record->keyboard_implementation == settings::KeyboardImplementation::tarvo_keys;

        FallbackState next;
        std::vector<WantedShadow> wanted;
        std::size_t immune = 0;
        // When inactive, wanted stays empty and the old shadows all land in removed, so the end of
        // an episode needs no teardown path of its own.
        if (active) {
            for (const auto & [id, binding] : record->bindings) {
                // A binding that is switched off gets neither a shadow nor an uncovered entry, so
                // it can't count as user impact.
                if (id == "cancel" && !state->cancel_shortcut_active.load())
                    continue;
                if (id == "transcribe_with_post_process" && !record->post_process_enabled)
                    continue;
                auto found = classify_binding(binding.current_binding);
                using Kind = Classification::Kind;
                switch (found.kind) {
                case Kind::uncovered_unparseable:
                    secure_input_log().warn(
                        "SecureInput fallback: '{}' has unparseable binding '{}', skipping", id,
                        binding.current_binding);
                    next.uncovered_bindings.push_back(id);
                    break;
                case Kind::immune_modifier_only:
                    secure_input_log().debug(
                        "SecureInput fallback: '{}' ('{}') is modifier-only — immune, no shadow needed", id,
                        binding.current_binding);
                    ++immune;
                    break;
                case Kind::immune_mouse:
                    secure_input_log().debug(
                        "SecureInput fallback: '{}' ('{}') is mouse-based — immune, no shadow needed", id,
                        binding.current_binding);
                    ++immune;
                    break;
                case Kind::uncovered_fn:
                    secure_input_log().warn(
                        "SecureInput fallback: '{}' ('{}') cannot be expressed via Carbon", id,
                        binding.current_binding);
                    next.uncovered_bindings.push_back(id);
                    break;
                case Kind::shadow: {
                    // The copy keeps the binding's id, so a press of the shadow is reported under
                    // the original binding; just the text is replaced.
                    auto shadow = binding;
                    shadow.current_binding = found.shadow_text;
                    wanted.push_back({std::move(shadow), found.degraded});
                    break;
                }
                }
            }
        }

        std::vector<settings::ShortcutBinding> kept, removed;
        for (auto & shadow : old.shadows) {
            bool stays = std::ranges::any_of(
                wanted, [&](const WantedShadow & w) { return same_shadow(w.binding, shadow); });
            (stays ? kept : removed).push_back(shadow);
        }
        if (!removed.empty())
            secure_input_log().info(
                "SecureInput fallback reconciling: removing {} Carbon shadow(s), keeping {}", removed.size(),
                kept.size());
        // Removal comes before registration, so a combination that passes from one binding to
        // another is given up before the other asks for it.
        for (auto & shadow : removed)
            if (auto done = shortcut::unregister_plugin_shortcut(app, shadow); !done)
                secure_input_log().warn("SecureInput fallback: failed to unregister '{}': {}",
                                        shadow.current_binding, done.error());

        for (auto & [shadow, degraded] : wanted) {
            const auto & id = shadow.id;
            const auto & text = shadow.current_binding;
            if (std::ranges::any_of(
                    kept, [&](const settings::ShortcutBinding & k) { return same_shadow(k, shadow); })) {
                secure_input_log().debug(
                    "SecureInput fallback: '{}' still registered via Carbon as '{}', left untouched", id,
                    text);
            } else if (auto done = shortcut::register_plugin_shortcut(app, shadow); !done) {
                secure_input_log().warn("SecureInput fallback: could not cover '{}' ('{}'): {}", id, text,
                                        done.error());
                next.uncovered_bindings.push_back(id);
                continue;
            } else {
                secure_input_log().info("SecureInput fallback: '{}' registered via Carbon as '{}'{}", id,
                                        text, degraded ? " (widened to either side)" : "");
            }
            // Kept and newly registered shadows both arrive here. As next started empty, a kept
            // one must be entered again, or later runs would lose track of it and never unregister
            // it.
            next.shadows.push_back(shadow);
            (degraded ? next.degraded_bindings : next.covered_bindings).push_back(id);
        }

        if (active) {
            const bool impact = !next.degraded_bindings.empty() || !next.uncovered_bindings.empty();
            secure_input_log().info("SecureInput fallback active: {} covered, {} degraded, {} uncovered, {} "
                                    "immune (user impact: {})",
                                    next.covered_bindings.size(), next.degraded_bindings.size(),
                                    next.uncovered_bindings.size(), immune, impact);
        } else if (sustained && !initialized) {
            secure_input_log().debug("SecureInput fallback deferred until shortcuts are initialized");
        }
        // Stored with reconcile_lock still held, so that the next run takes out this result and
        // not an earlier one.
        std::lock_guard lock(state->fallback_mutex);
        state->fallback = std::move(next);
    }
    // Must stay outside the block above: building the event's status locks fallback_mutex, which
    // isn't recursive.
    systray::sync_tray(app);
    emit_secure_input_changed(app);
}

void set_secure_input_cancel_active(desktop::App & app, bool active) {
    auto state = secure_input_state(app);
    if (!state)
        return;
    // The mark is stored before sustained is read, while the monitor sets sustained before its run
    // reads the mark. Whichever comes first, one of the two runs sees both.
    state->cancel_shortcut_active.store(active);
    if (!state->sustained.load())
        return;
    // The weak pointer keeps a queued job from prolonging the application's life; if it is gone by
    // then, the job does nothing.
    app.spawn_blocking([weak = std::weak_ptr<desktop::App>(app.shared_from_this())] {
        if (auto alive = weak.lock())
            reconcile_secure_input_fallback(*alive);
    });
}

} // namespace sonvera::secure_input
