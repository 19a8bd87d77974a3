/*
 * Each handler reads managed state and typed arguments out of an Invocation, does its work and
 * answers JSON text or an error text. SONVERA_TRY chains the steps, so the first one that fails
 * ends the handler with its error. Device listings and changes to the manager go through blocking,
 * which turns an exception into an error answer. The order of storing and acting differs:
 * microphone mode and device are stored before the manager acts, the channel only after the
 * manager has accepted it. install_audio_commands binds the handlers to their command names.
 */
#include "commands/audio_table/audio_handlers.h"

#include "audio_toolkit/log.h"
#include "managers/audio/feedback_sound.h"
#include "managers/audio/output_devices.h"
#include "managers/audio/recording_manager.h"
#include "settings/store.h"
#include "json/decode.h"
#include "json/writer.h"

#include <recorder/recorder.h>

#include <exception>

namespace sonvera::commands {
namespace {

constexpr std::string_view audio_commands_target = "tarvo_app_lib::commands::audio";

// Looks the state up by its type T; key serves only the error text. The caller gets a shared_ptr
// inside an expected, so a handler writes (*manager)-> to call it and **env to reach the object
// itself.
template <class T>
std::expected<std::shared_ptr<T>, std::string> managed(const Invocation & call, std::string_view key) {
    auto value = call.app.state<T>();
    if (!value)
        return std::unexpected(error_answer(state_not_managed_text(key, call.command)));
    return value;
}

std::string decode_error(const Invocation & call, std::string_view key, const json::Error & error) {
    return error_answer(invalid_args_text(key, call.command, error.message));
}

// Expands to two statements and declares name in the enclosing scope, so it can't be the unbraced
// body of an if. After it, name is still the expected and has to be dereferenced. It returns from
// the surrounding function, which therefore must itself return an expected with a string error.
#define SONVERA_TRY(name, expression)                                                                        \
    auto name = (expression);                                                                                \
    if (!name)                                                                                               \
        return std::unexpected(std::move(name.error()));

// Fails in two ways: required_arg reports a missing key, and the decoder reports a value of the
// wrong type under the same key. The double dereference goes through the expected and then the
// pointer to the JSON value.
std::expected<std::string, std::string> string_arg(const Invocation & call, std::string_view key) {
    SONVERA_TRY(value, required_arg(call, key));
    auto read = json::read_string(**value);
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return std::move(*read);
}

std::expected<bool, std::string> bool_arg(const Invocation & call, std::string_view key) {
    SONVERA_TRY(value, required_arg(call, key));
    auto read = json::read_bool(**value);
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return *read;
}

// Null (or absent) reads as none.
std::expected<std::optional<std::uint16_t>, std::string> optional_u16_arg(const Invocation & call,
                                                                          std::string_view key) {
    // Absence is no error here, so this uses find instead of required_arg. A number outside 0 to
    // 65535 is still refused: 70000 gives a decode error, not none.
    const auto * value = call.args.find(key);
    if (!value || value->is_null())
        return std::nullopt;
    auto read = json::read_u16(*value);
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return *read;
}

// The blocking part of a command; an escaping exception is the task ending abnormally.
template <class Work> auto blocking(Work work) -> std::expected<decltype(work()), std::string> {
    // Work runs on the calling thread, and the handler waits for it. When work itself returns an
    // expected, the result is nested: the outer error means an exception escaped, the inner one is
    // an ordinary failure. Callers therefore unwrap the outer layer with SONVERA_TRY and then test
    // *done or *listing.
    try {
        return work();
    } catch (const std::exception & e) {
        return std::unexpected(error_answer(std::string("audio task join failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(error_answer("audio task join failed: unknown failure"));
    }
}

struct DeviceEntry {
    std::string index;
    std::string name;
    bool is_default = false;
};

// The synthetic "Default" row comes first and is there even when devices is empty, so the answer
// has one element more than the input. One microphone gives two rows: "default", then that device.
Answer device_list(const std::vector<DeviceEntry> & devices) {
    json::Array list;
    const auto add = [&](const DeviceEntry & d) {
        json::Object object;
        object.add("index", json::Value::string(d.index));
        object.add("name", json::Value::string(d.name));
        object.add("is_default", json::Value::boolean(d.is_default));
        list.push_back(json::Value::object(std::move(object)));
    };
    add({"default", "Default", true});
    for (const auto & d : devices)
        add(d);
    auto text = json::write(json::Value::array(std::move(list)));
    if (!text)
        return std::unexpected(error_answer(text.error().message));
    return std::move(*text);
}

// Success without a value is the JSON text null. The prefix is put before the error as it stands,
// so it has to bring its own colon and space.
Answer null_or(const std::expected<void, std::string> & done, std::string_view prefix) {
    if (!done)
        return std::unexpected(error_answer(std::string(prefix) + done.error()));
    return "null";
}

Answer update_microphone_mode_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<audio::AudioRecordingManager>(call, "audioManager"));
    SONVERA_TRY(env, managed<settings::SettingsEnvironment>(call, "settings"));
    SONVERA_TRY(always_on, bool_arg(call, "alwaysOn"));
    // Stored before the switch is tried, so the choice survives when no microphone can be opened.
    // The command then answers an error while always_on_microphone already holds the new value.
    if (auto saved = settings::update_settings(
            **env, [&](settings::AppSettings & s) { s.always_on_microphone = *always_on; });
        !saved)
        return std::unexpected(error_answer("Failed to update microphone mode: " + saved.error()));
    SONVERA_TRY(done, blocking([&] {
                    return (*manager)->update_mode(*always_on ? audio::MicrophoneMode::AlwaysOn
                                                              : audio::MicrophoneMode::OnDemand);
                }));
    return null_or(*done, "Failed to update microphone mode: ");
}

Answer set_selected_microphone_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<audio::AudioRecordingManager>(call, "audioManager"));
    SONVERA_TRY(env, managed<settings::SettingsEnvironment>(call, "settings"));
    SONVERA_TRY(name, string_arg(call, "deviceName"));
    if (auto saved = settings::update_settings(**env,
                                               [&](settings::AppSettings & s) {
                                                   // Only the exact lowercase "default" clears the
                                                   // choice; "Default" is stored as a device name.
                                                   s.selected_microphone =
                                                       *name == "default" ? std::nullopt
                                                                          : std::optional<std::string>(*name);
                                               });
        !saved)
        return std::unexpected(error_answer("Failed to update selected device: " + saved.error()));
    // The reopen call is given no device name, so the new choice has to be in the settings before
    // it runs.
    SONVERA_TRY(done, blocking([&] { return (*manager)->reopen_for_device_change(); }));
    return null_or(*done, "Failed to update selected device: ");
}

Answer set_selected_channel_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<audio::AudioRecordingManager>(call, "audioManager"));
    SONVERA_TRY(env, managed<settings::SettingsEnvironment>(call, "settings"));
    SONVERA_TRY(channel, optional_u16_arg(call, "channel"));
    // The manager goes first because it can refuse, for instance while recording. A refusal
    // returns before update_settings, which leaves the stored channel as it was.
    SONVERA_TRY(done, blocking([&] { return (*manager)->set_channel(*channel); }));
    if (!*done)
        return std::unexpected(error_answer("Failed to update channel selection: " + done->error()));
    return null_or(
        settings::update_settings(**env, [&](settings::AppSettings & s) { s.selected_channel = *channel; }),
        "Failed to update channel selection: ");
}

Answer get_available_microphones_handler(const Invocation &) {
    SONVERA_TRY(listing, blocking([] { return recorder::list_input_devices(); }));
    if (!*listing)
        return std::unexpected(error_answer("Failed to list audio devices: " + listing->error().display()));
    std::vector<DeviceEntry> entries;
    for (const auto & device : **listing)
        if (!device.is_monitor)
            entries.push_back({device.id, device.name, false});
    return device_list(entries);
}

Answer get_available_output_devices_handler(const Invocation &) {
    SONVERA_TRY(listing, blocking([] { return audio::list_output_devices(); }));
    if (!*listing)
        return std::unexpected(error_answer("Failed to list output devices: " + listing->error()));
    std::vector<DeviceEntry> entries;
    // The index is the position in this one listing, starting at "0", so it can shift when devices
    // come or go. A device without a name is shown as "Unknown".
    for (std::size_t i = 0; i < (*listing)->size(); ++i)
        entries.push_back({std::to_string(i), (**listing)[i].name.value_or("Unknown"), false});
    return device_list(entries);
}

// Folds only A to Z: 'D' - 'A' + 'a' gives 'd', so "DEFAULT" equals "default". Other bytes, those
// of multi-byte UTF-8 characters included, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

Answer get_microphone_channels_handler(const Invocation & call) {
    SONVERA_TRY(name, string_arg(call, "deviceName"));
    SONVERA_TRY(listing, blocking([] { return recorder::list_input_devices(); }));
    if (!*listing)
        return std::unexpected(error_answer("Failed to list audio devices: " + listing->error().display()));
    const bool wants_default = equals_ignoring_ascii_case(*name, "default");
    for (const auto & device : **listing) {
        // The default is found by its flag, other devices by their display name, not by the id
        // that the microphone list gives as index. The first match wins. The answer is a bare JSON
        // number, and a device that doesn't report its channels counts as 1.
        if (wants_default ? device.is_default : device.name == *name)
            return std::to_string(device.channels.value_or(1));
    }
    // An unknown name, or a system without a default device, answers one channel and no error.
    return "1";
}

Answer play_test_sound_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<audio::AudioRecordingManager>(call, "audioManager"));
    SONVERA_TRY(kind, string_arg(call, "soundType"));
    audio::FeedbackSound sound;
    if (*kind == "start")
        sound = audio::FeedbackSound::Start;
    else if (*kind == "stop")
        sound = audio::FeedbackSound::Stop;
    else {
        // An unknown kind is logged and answered as success, so the front end sees no failure. The
        // comparison above is case-sensitive: "START" ends up here.
        audio_toolkit::log_warn(audio_commands_target, "Unknown sound type: {}", *kind);
        return "null";
    }
    const auto & app = *(*manager)->app();
    // The sound is looked up for the theme in the current settings. When no path is found, nothing
    // plays and the answer is still null. The audio_feedback setting isn't consulted, so a test
    // sound plays even with feedback switched off.
    if (auto path = audio::resolve_feedback_sound_path(app, app.get_settings().sound_theme, sound))
        audio::start_feedback_sound(app, *path);
    return "null";
}

} // namespace

// The strings are the command names callers invoke, so renaming one here cuts off its callers.
void install_audio_commands(CommandTable & table) {
    table.set_handler("update_microphone_mode", update_microphone_mode_handler);
    table.set_handler("get_available_microphones", get_available_microphones_handler);
    table.set_handler("set_selected_microphone", set_selected_microphone_handler);
    table.set_handler("get_available_output_devices", get_available_output_devices_handler);
    table.set_handler("play_test_sound", play_test_sound_handler);
    table.set_handler("get_microphone_channels", get_microphone_channels_handler);
    table.set_handler("set_selected_channel", set_selected_channel_handler);
}

} // namespace sonvera::commands
