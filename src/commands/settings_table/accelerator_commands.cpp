// Where speech recognition computes: the choices and GPUs on offer, and the two settings. A new choice
// takes effect at the next model load, which the reload request brings about.
#include "commands/settings_table/arguments.h"
#include "commands/settings_table/handler_support.h"
#include "commands/settings_table/setting_commands.h"
#include "managers/transcription/transcription_manager.h"
#include "json/writer.h"

#include <future>

namespace sonvera::commands {
namespace {

using json::Value;

// The manager that loads the model, when there is one yet; without it there is nothing to reload.
void prepare_next_load(const Invocation & call, const SettingServices & services,
                       const std::string & reason) {
    if (auto manager = call.app.state<transcription::TranscriptionManager>())
        manager->reload_requested.store(true, std::memory_order_release);
    services.clear_gpu_unavailable(reason);
}

Answer change_accelerator(const Invocation & call) {
    SONVERA_TRY(accelerator, args::enumeration<settings::TranscribeAcceleratorSetting>(call, "accelerator"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(
        *context, always([&](settings::AppSettings & s) { s.transcribe_accelerator = *accelerator; }),
        [&] { prepare_next_load(call, *context->services, "the murmex accelerator setting changed"); });
}

// The device key is stored as sent: not trimmed, not compared with the listed devices.
Answer change_gpu_device(const Invocation & call) {
    SONVERA_TRY(device, args::optional_string(call, "device"));
    SONVERA_TRY(context, setting_context(call));
    return store_setting(
        *context, always([&](settings::AppSettings & s) { s.transcribe_gpu_device = *device; }),
        [&] { prepare_next_load(call, *context->services, "the murmex GPU device setting changed"); });
}

} // namespace

std::string accelerators_json(const transcription::AvailableAccelerators & available) {
    json::Array accelerators, devices;
    for (const auto & name : available.accelerators)
        accelerators.push_back(Value::string(name));
    for (const auto & device : available.gpu_devices)
        devices.push_back(Value::object({{"id", Value::string(device.id)},
                                         {"name", Value::string(device.name)},
                                         {"total_vram_mb", Value::integer(device.total_vram_mb)}}));
    auto text = json::write(Value::object({{"transcribe", Value::array(std::move(accelerators))},
                                           {"gpu_devices", Value::array(std::move(devices))}}));
    return text ? std::move(*text) : std::string(R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[]})");
}

// Listing starts a worker and waits for it, so it runs on the blocking pool. A failed listing (or no
// transcription manager yet) offers the choices without GPUs; the engine has logged why.
Answer get_available_accelerators(const Invocation & call) {
    transcription::AvailableAccelerators available{{"auto", "cpu", "gpu"}, {}};
    if (auto manager = call.app.state<transcription::TranscriptionManager>()) {
        auto listed = std::make_shared<std::promise<std::optional<transcription::AvailableAccelerators>>>();
        auto answer = listed->get_future();
        call.app.spawn_blocking([manager, listed] {
            std::optional<transcription::AvailableAccelerators> result;
            try {
                if (auto devices = manager->list_compute_devices())
                    result = std::move(*devices);
            } catch (...) {
                // Counts as a failed listing; the answer is still due.
            }
            listed->set_value(std::move(result));
        });
        if (auto devices = answer.get())
            available.gpu_devices = std::move(devices->gpu_devices);
    }
    return accelerators_json(available);
}

void install_accelerator_commands(CommandTable & table) {
    table.set_handler("get_available_accelerators", get_available_accelerators);
    table.set_handler("change_transcribe_accelerator_setting", change_accelerator);
    table.set_handler("change_transcribe_gpu_device", change_gpu_device);
}

} // namespace sonvera::commands
