/*
 * Joins the keyboard commands of the front end to the functions that carry them out, and the
 * setting commands to the shortcut back ends. A handler first decodes its arguments and passes a
 * decoding error on unchanged, because it is already JSON text; a worker's plain error goes
 * through `error_answer` first. Results leave as JSON text through `answer` or `written`, or as
 * the literal null when there is nothing to report. `install_shortcut_commands` needs a table that
 * already has the names, while `connect_shortcut_services` fills hooks that hold the application
 * weakly.
 */
#include "commands/shortcut_table/shortcut_handlers.h"

#include "commands/settings_table/arguments.h"
#include "commands/shortcut_table/binding_commands.h"
#include "commands/shortcut_table/implementation_switch.h"
#include "commands/shortcut_table/initialize_shortcuts.h"
#include "commands/shortcut_table/recording_commands.h"
#include "secure_input/diagnostic.h"
#include "secure_input/fallback.h"
#include "secure_input/status.h"
#include "shortcut/registration.h"
#include "json/writer.h"

#include <future>

namespace sonvera::commands {
namespace {

// A value the writer refuses turns into a rejection carrying the writer's error.
Answer written(const json::Value & value) {
    auto text = json::write(value);
    if (!text)
        return std::unexpected(error_answer(text.error().to_string()));
    return std::move(*text);
}

// `to_json` is looked up for T, so a new result type needs an overload in its own namespace or in
// an included header.
template <class T> Answer answer(const std::expected<T, std::string> & result) {
    if (!result)
        return std::unexpected(error_answer(result.error()));
    return written(to_json(*result));
}

Answer change_binding(const Invocation & call) {
    auto id = args::string(call, "id");
    if (!id)
        return std::unexpected(id.error());
    auto binding = args::string(call, "binding");
    if (!binding)
        return std::unexpected(binding.error());
    // Failures take two routes: an error here rejects the call, while a record with success false
    // still resolves it, as for an unknown id.
    return answer(apply_binding_change(call.app, *id, *binding));
}

Answer reset_binding_command(const Invocation & call) {
    auto id = args::string(call, "id");
    if (!id)
        return std::unexpected(id.error());
    return answer(reset_binding(call.app, *id));
}

Answer change_implementation(const Invocation & call) {
    auto implementation = args::string(call, "implementation");
    if (!implementation)
        return std::unexpected(implementation.error());
    return answer(change_keyboard_implementation_setting(call.app, *implementation));
}

Answer get_implementation(const Invocation & call) {
    auto current = get_keyboard_implementation(call.app);
    if (!current)
        return std::unexpected(error_answer(current.error()));
    return written(json::Value::string(*current));
}

Answer run_diagnostic(const Invocation & call) {
    std::optional<std::uint32_t> seconds;
    // An absent key and an explicit null both leave `seconds` empty, and `diagnostic_duration`
    // then decides; another value must decode as a u32.
    if (const auto * given = call.args.find("durationSecs"); given && !given->is_null()) {
        auto read = args::u32(call, "durationSecs");
        if (!read)
            return std::unexpected(read.error());
        seconds = *read;
    }
    auto probe = secure_input::probe_of(call.app);
    auto duration = secure_input::diagnostic_duration(seconds);
    // A packaged_task can be moved but not copied, so a shared pointer holds it and the closure
    // stays copyable. The task captures the probe and the duration by value and does not touch the
    // Invocation, whose members are references and views.
    auto task = std::make_shared<
        std::packaged_task<std::expected<secure_input::KeyboardDiagnosticReport, std::string>()>>(
        [probe, duration] { return secure_input::run_keyboard_diagnostic_blocking(probe, duration); });
    auto report = task->get_future();
    call.app.spawn_blocking([task] { (*task)(); });
    try {
        // Blocks the calling thread until the diagnostic ends. An exception thrown inside the task
        // is rethrown by `get` and becomes the rejection below.
        return answer(report.get());
    } catch (const std::exception & error) {
        return std::unexpected(error_answer(std::string("Diagnostic task failed: ") + error.what()));
    }
}

} // namespace

// The names must equal the described ones exactly: `set_handler` fills an existing entry and adds
// none.
void install_shortcut_commands(CommandTable & table) {
    table.set_handler("change_binding", change_binding);
    table.set_handler("reset_binding", reset_binding_command);
    table.set_handler("change_keyboard_implementation_setting", change_implementation);
    table.set_handler("get_keyboard_implementation", get_implementation);
    table.set_handler("get_secure_input_status", [](const Invocation & call) -> Answer {
        return written(secure_input::to_json(secure_input::secure_input_status(call.app)));
    });
    table.set_handler("run_keyboard_diagnostic", run_diagnostic);
    table.set_handler("start_tarvo_keys_recording", [](const Invocation & call) -> Answer {
        auto id = args::string(call, "bindingId");
        if (!id)
            return std::unexpected(id.error());
        if (auto started = start_tarvo_keys_recording(call.app, *id); !started)
            return std::unexpected(error_answer(started.error()));
        return "null";
    });
    table.set_handler("stop_tarvo_keys_recording", [](const Invocation & call) -> Answer {
        if (auto stopped = stop_tarvo_keys_recording(call.app); !stopped)
            return std::unexpected(error_answer(stopped.error()));
        return "null";
    });
    table.set_handler("initialize_shortcuts", [](const Invocation & call) -> Answer {
        initialize_shortcuts(call.app);
        return "null";
    });
}

void connect_shortcut_services(desktop::App & app, SettingServices & services) {
    // The application must already be owned by a shared_ptr, or `shared_from_this` throws.
    auto weak = std::weak_ptr<desktop::App>(app.shared_from_this());
    // Wraps a piece of work so that the stored hook does not keep the application alive. The lock
    // holds it for the length of one call; once the application is gone, the hook does nothing.
    auto with_app = [weak](auto work) {
        return [weak, work](auto &&... args) {
            if (auto alive = weak.lock())
                work(*alive, args...);
        };
    };
    services.suspend_all_shortcuts = with_app([](desktop::App & a) { shortcut::suspend_all_shortcuts(a); });
    services.resume_all_shortcuts = with_app([](desktop::App & a) { shortcut::resume_all_shortcuts(a); });
    // Each back end logs its own failures.
    services.register_shortcut = with_app([](desktop::App & a, const settings::ShortcutBinding & binding,
                                             settings::KeyboardImplementation implementation) {
        (void)shortcut::register_with(a, binding, implementation);
    });
    services.unregister_shortcut = with_app([](desktop::App & a, const settings::ShortcutBinding & binding,
                                               settings::KeyboardImplementation implementation) {
        (void)shortcut::unregister_with(a, binding, implementation);
    });
    services.reconcile_secure_input_fallback =
        with_app([](desktop::App & a) { secure_input::reconcile_secure_input_fallback(a); });
}

} // namespace sonvera::commands
