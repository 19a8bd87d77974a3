// change_vad_backend_setting: the running audio manager switches first; the setting is stored only
// after it accepted the new back end.
#include "commands/settings_table/arguments.h"
#include "commands/settings_table/handler_support.h"
#include "commands/settings_table/setting_commands.h"
#include "commands/settings_table/vad_switch.h"

#include <future>

namespace sonvera::commands {
namespace {

// The switch on the blocking pool; a task that ends by an exception answers as a failed join.
std::expected<void, std::string> switch_on_blocking_pool(desktop::App & app,
                                                         std::shared_ptr<VadSwitchTarget> audio,
                                                         settings::VadBackend backend) {
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto outcome = done->get_future();
    app.spawn_blocking([audio = std::move(audio), backend, done] {
        try {
            auto switched = set_vad_backend(*audio, backend);
            done->set_value(switched ? std::expected<void, std::string>()
                                     : std::unexpected("Failed to update VAD backend: " + switched.error()));
        } catch (const std::exception & e) {
            done->set_value(std::unexpected(std::string("audio task join failed: ") + e.what()));
        } catch (...) {
            done->set_value(std::unexpected(std::string("audio task join failed: unknown failure")));
        }
    });
    return outcome.get();
}

Answer change_vad_backend(const Invocation & call) {
    SONVERA_TRY(backend, args::enumeration<settings::VadBackend>(call, "backend"));
    SONVERA_TRY(context, setting_context(call));
    auto current = settings::get_settings(*context->env);
    if (!current)
        return std::unexpected(error_answer(current.error()));
    if (current->vad_backend == *backend)
        return "null";
    // Without a running audio manager no detector is built yet; the next one reads the setting.
    if (auto audio = call.app.state<VadSwitchTarget>()) {
        if (auto switched = switch_on_blocking_pool(call.app, std::move(audio), *backend); !switched)
            return std::unexpected(error_answer(switched.error()));
    }
    const auto chosen = *backend;
    return store_setting(*context, always([&](settings::AppSettings & s) { s.vad_backend = chosen; }));
}

} // namespace

void install_vad_commands(CommandTable & table) {
    table.set_handler("change_vad_backend_setting", change_vad_backend);
}

} // namespace sonvera::commands
