/*
 * Loads, repairs, migrates and saves the application's settings record, splitting it between a
 * JSON file and a secret store for API keys. The public functions take settings_mutex and then
 * call load_locked and write_locked, which expect it to be held. Loading turns the stored JSON
 * into a record, salvages it if that fails, applies migrations and writes the result back if
 * something changed, and only then fills empty keys from the secret store. Saving sends changed
 * keys to the secret store first, because its answers decide which keys the file must go on
 * holding. Those travel in a KeptKeys map to each write of the file.
 */
#include "settings/store.h"

#include "settings/defaults.h"
#include "settings/deserialize.h"
#include "settings/json_forms.h"
#include "settings/key_value_store.h"
#include "settings/locale.h"
#include "settings/log.h"

#include "json/decode.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace sonvera::settings {
namespace {

using json::Value;

// Held from load to save by every operation on the record.
std::mutex settings_mutex;

// API keys that must stay in the file because the secret store did not take them.
using KeptKeys = std::map<std::string, std::string>;

std::expected<std::shared_ptr<KeyValueStore>, std::string> open_store(const SettingsEnvironment & env) {
    auto store = KeyValueStore::open(env.store_path);
    if (!store)
        return std::unexpected("Failed to initialize store: " + store.error());
    return store;
}

Value stored_form(const AppSettings & settings, const KeptKeys & kept) {
    Value v = to_json_value(settings);
    // Puts the kept keys back into the JSON form. This relies on to_json_value writing
    // post_process_api_keys as an object; a kept provider without a member there is not added.
    if (!kept.empty()) {
        Value * keys = v.as_object().find("post_process_api_keys");
        for (auto & m : keys->as_object().members())
            if (auto found = kept.find(m.name); found != kept.end())
                m.value = Value::string(found->second);
    }
    return v;
}

void set_settings(KeyValueStore & store, const AppSettings & settings, const KeptKeys & kept,
                  std::vector<std::string> & errors) {
    // The failure is both logged and collected rather than returned, so that load_locked can carry
    // on with a good record while write_locked reports it to its caller.
    if (auto saved = store.set("settings", stored_form(settings, kept)); !saved) {
        settings_log().warn("Failed to save settings: {}", saved.error());
        errors.push_back(saved.error());
    }
}

// Looks at the raw JSON beside the parsed record, because after parsing a field missing from the
// file can no longer be told from one holding its default. For JSON that is not an object every
// key counts as absent. It keeps a reference, so the Value must outlive it.
class StoredValue {
public:
    explicit StoredValue(const Value & v) : value_(v) {}
    const Value * member(std::string_view key) const {
        return value_.is_object() ? value_.as_object().find(key) : nullptr;
    }
    bool present(std::string_view key) const { return member(key) != nullptr; }
    bool is_string(std::string_view key, std::string_view text) const {
        const Value * m = member(key);
        return m != nullptr && m->is_string() && m->as_string() == text;
    }

private:
    const Value & value_;
};

AppSettings salvage(const Value & stored, const SettingsEnvironment & env) {
    if (!stored.is_object()) {
        settings_log().warn("Stored settings are not a JSON object; falling back to defaults");
        return default_settings(env.system_languages);
    }
    // Starts from the defaults and lays the stored members over them one at a time, parsing the
    // whole record after each. A member that breaks parsing is undone before the next is tried, so
    // one bad field does not take the good ones with it.
    Value merged = to_json_value(default_settings(env.system_languages));
    json::Object & members = merged.as_object();
    for (const json::Member * m : json::members_by_name(stored.as_object())) {
        std::optional<Value> previous;
        if (Value * existing = members.find(m->name)) {
            previous = *existing;
            *existing = m->value;
        } else {
            members.add(m->name, m->value);
        }
        if (deserialize_settings(merged))
            continue;
        settings_log().warn("Dropping invalid settings field '{}', keeping its default", m->name);
        // A member that replaced something gets the earlier value back; one that was newly added
        // is erased again.
        if (previous) {
            *members.find(m->name) = std::move(*previous);
        } else {
            auto & list = members.members();
            list.erase(std::find_if(list.begin(), list.end(),
                                    [&](const json::Member & x) { return x.name == m->name; }));
        }
    }
    auto reassembled = deserialize_settings(merged);
    if (!reassembled) {
        settings_log().warn("Failed to reassemble salvaged settings ({}); falling back to defaults",
                            reassembled.error().message);
        return default_settings(env.system_languages);
    }
    return *reassembled;
}

std::vector<std::string> inferred_spoken_languages(const AppSettings & s, const StoredValue & stored,
                                                   const SettingsEnvironment & env) {
    const Value * script = stored.member("chinese_script");
    // The stored script hints at Chinese only if the selected language does not already imply a
    // script by itself.
    bool chinese_hint = script != nullptr && script->is_string() && script->as_string() != "as_transcribed" &&
                        !chinese_script_for_locale(s.selected_language);
    // The order is the priority: selected language, Chinese hint, interface language, then the
    // system's list. Only the first three distinct supported codes survive.
    std::vector<std::string> candidates;
    if (s.selected_language != "auto")
        candidates.push_back(s.selected_language);
    if (chinese_hint)
        candidates.emplace_back("zh");
    candidates.push_back(s.app_language);
    candidates.insert(candidates.end(), env.system_languages.begin(), env.system_languages.end());
    std::vector<std::string> codes;
    for (const auto & candidate : candidates) {
        std::string code = lowercase_language_code(candidate);
        bool supported = !env.is_supported_language_code || env.is_supported_language_code(code);
        if (supported && std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(code);
        if (codes.size() == 3)
            break;
    }
    // English is added after the cut to three, so the list can reach four: codes de, de, fr, es,
    // it give de, fr, es, en.
    if (std::find(codes.begin(), codes.end(), "en") == codes.end())
        codes.emplace_back("en");
    return codes;
}

// The migrations of older layouts; answers whether any applied.
bool migrate(AppSettings & s, const StoredValue & stored, const SettingsEnvironment & env, KeptKeys & kept) {
    bool changed = false;
    // A file from before this flag counts as onboarded if it already has a model selected.
    if (!stored.present("onboarding_completed")) {
        s.onboarding_completed = !s.selected_model.empty();
        changed = true;
    }
    if (!stored.present("whats_new_last_seen_version")) {
        s.whats_new_last_seen_version.clear();
        changed = true;
    }
    // The old boolean is used only while the newer field is absent: true becomes push_to_talk,
    // false becomes toggle, and a value of another type is ignored.
    if (const Value * ptt = stored.member("push_to_talk");
        !stored.present("shortcut_activation") && ptt != nullptr && ptt->is_bool()) {
        s.shortcut_activation =
            ptt->as_bool() ? ShortcutActivation::push_to_talk : ShortcutActivation::toggle;
        changed = true;
    }
    // Must follow the onboarding step, which may just have set the flag, and precede the
    // "traditional" step, which searches this list for "yue".
    if (s.onboarding_completed && s.spoken_languages.empty()) {
        s.spoken_languages = inferred_spoken_languages(s, stored, env);
        changed = true;
    }
    if (!stored.present("chinese_script")) {
        // The script used to be part of the language code, so "zh-Hans" is split into the language
        // "zh" and the simplified script.
        if (s.selected_language == "zh-Hans") {
            s.chinese_script = ChineseScript::simplified;
            s.selected_language = "zh";
        } else if (s.selected_language == "zh-Hant") {
            s.chinese_script = ChineseScript::traditional_tw;
            s.selected_language = "zh";
        } else {
            s.chinese_script = ChineseScript::as_transcribed;
        }
        changed = true;
    }
    // The single "traditional" value is split by region. Spoken "yue" selects Hong Kong; otherwise
    // the first system language implying either traditional form decides, tags implying something
    // else are passed over, and Taiwan is the fallback.
    if (stored.is_string("chinese_script", "traditional")) {
        ChineseScript script = ChineseScript::traditional_tw;
        if (std::find(s.spoken_languages.begin(), s.spoken_languages.end(), "yue") !=
            s.spoken_languages.end()) {
            script = ChineseScript::traditional_hk;
        } else {
            for (const auto & tag : env.system_languages) {
                auto implied = chinese_script_for_locale(tag);
                if (implied == ChineseScript::traditional_tw || implied == ChineseScript::traditional_hk) {
                    script = *implied;
                    break;
                }
            }
        }
        s.chinese_script = script;
        changed = true;
    }
    const Value * version_value = stored.member("settings_schema_version");
    // A version that is missing or not an unsigned integer is treated as 0, the oldest layout.
    std::uint64_t version = version_value != nullptr && version_value->kind() == json::Kind::unsigned_integer
                                ? version_value->as_unsigned()
                                : 0;
    if (version == 0) {
        // Reads the device from the raw JSON. With no version and a stored device of 2, the
        // accelerator becomes auto_ here, and the next step clears the device and sets version 2.
        // At version 1 this step is skipped, but the device is still cleared.
        const Value * device = stored.member("transcribe_gpu_device");
        if (device != nullptr && device->kind() == json::Kind::unsigned_integer &&
            device->as_unsigned() >= 1 &&
            device->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            s.transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
    }
    if (version <= 1) {
        s.transcribe_gpu_device.reset();
        s.settings_schema_version = 2;
        changed = true;
    }
    // Keeps the rule that the gpu setting comes with a chosen device. It runs after the reset
    // above, so a version 0 or 1 record set to gpu ends up as auto_, and it applies to current
    // versions too.
    if (s.transcribe_accelerator == TranscribeAcceleratorSetting::gpu && !s.transcribe_gpu_device) {
        s.transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
        changed = true;
    }
    if (!stored.present("overlay_style")) {
        s.overlay_style =
            stored.is_string("overlay_position", "none") ? OverlayStyle::none : OverlayStyle::live;
        changed = true;
    }
    // Keys an older file still holds move to the secret store; while it refuses them they stay in the file.
    for (const auto & [provider, key] : s.post_process_api_keys) {
        if (key.empty())
            continue;
        // Having no secret store is handled as a refusal, so the key takes the same path into
        // `kept`.
        auto moved = env.secrets ? env.secrets->put(provider, key)
                                 : std::expected<void, std::string>(std::unexpected("no secret store"));
        // Only a key that moved calls for rewriting the file. A refused one is already there, and
        // `kept` protects it if another change causes a write. Either way the key stays in `s` for
        // the caller.
        if (moved) {
            changed = true;
        } else {
            settings_log().warn("Could not move the API key of provider '{}' to the secret store: {}",
                                provider, moved.error());
            kept.emplace(provider, key);
        }
    }
    return changed;
}

bool add_missing_bindings(AppSettings & s) {
    bool changed = false;
    for (auto & [id, binding] : default_bindings()) {
        // Matched by id alone, so a binding the user has changed is left as it is.
        if (s.bindings.contains(id))
            continue;
        settings_log().debug("Adding missing binding: {}", id);
        s.bindings.emplace(id, binding);
        changed = true;
    }
    return changed;
}

void fill_keys_from_secret_store(AppSettings & s, const SettingsEnvironment & env) {
    if (env.secrets == nullptr)
        return;
    for (auto & [provider, key] : s.post_process_api_keys) {
        // A key still present from the file wins over the secret store. If reading fails or finds
        // nothing, the key stays empty and loading goes on.
        if (!key.empty())
            continue;
        auto secret = env.secrets->get(provider);
        if (!secret)
            settings_log().warn("Could not read the API key of provider '{}': {}", provider, secret.error());
        else if (*secret)
            key = std::move(**secret);
    }
}

std::expected<AppSettings, std::string> load_locked(const SettingsEnvironment & env) {
    auto store = open_store(env);
    if (!store)
        return std::unexpected(store.error());
    std::vector<std::string> errors; // a failed write-back is logged; the record is still good
    KeptKeys kept;
    AppSettings s;
    // With no stored record there is nothing to migrate: the defaults, adjusted by the
    // environment's hook, are saved straight away.
    if (auto stored = (*store)->get("settings"); !stored) {
        s = default_settings(env.system_languages);
        if (env.fresh_record_defaults)
            env.fresh_record_defaults(s);
        set_settings(**store, s, kept, errors);
    } else {
        bool parse_failed = false;
        if (auto direct = deserialize_settings(*stored)) {
            s = std::move(*direct);
        } else {
            parse_failed = true;
            settings_log().warn("Failed to parse stored settings ({}); salvaging valid fields",
                                direct.error().message);
            s = salvage(*stored, env);
        }
        bool changed = migrate(s, StoredValue(*stored), env, kept);
        // The call stands left of || so that it runs even when migrate already reported a change.
        changed = add_missing_bindings(s) || changed;
        if (parse_failed) {
            // The backup has to come before set_settings replaces the record that could not be
            // parsed. If it fails, that is logged and loading continues.
            if (auto backed_up = (*store)->back_up(); !backed_up)
                settings_log().warn("{}", backed_up.error());
        }
        if (parse_failed || changed)
            set_settings(**store, s, kept, errors);
    }
    // May write a second time; passing the same `kept` keeps refused keys in the file here as
    // well.
    if (migrate_post_process_providers(s))
        set_settings(**store, s, kept, errors);
    // Comes after the writes, so keys fetched from the secret store take no part in them, and
    // after migrate, which would otherwise put them straight back.
    fill_keys_from_secret_store(s, env);
    return s;
}

std::string joined(const std::vector<std::string> & errors) {
    std::string out;
    for (const auto & e : errors)
        out += (out.empty() ? "" : "; ") + e;
    return out;
}

std::string_view key_of(const std::map<std::string, std::string> & keys, const std::string & provider) {
    // An unknown provider reads as an empty key, so adding a provider without a key counts as
    // unchanged and does not visit the secret store. The view points into `keys`, which must
    // outlive it.
    auto found = keys.find(provider);
    return found == keys.end() ? std::string_view() : std::string_view(found->second);
}

// `previous` are the keys the record held when it was read: only a key that differs from them goes to
// the secret store, since every visit there may wait for the keyring to be unlocked.
std::expected<void, std::string> write_locked(const SettingsEnvironment & env, const AppSettings & settings,
                                              const std::map<std::string, std::string> & previous) {
    auto store = open_store(env);
    if (!store)
        return std::unexpected(store.error());
    std::vector<std::string> errors;
    KeptKeys kept;
    // Views returned by key_on_disk point into this value, so it has to stay alive and unmodified
    // while they are in use.
    std::optional<Value> on_disk = (*store)->get("settings");
    auto key_on_disk = [&](const std::string & provider) -> std::string_view {
        if (!on_disk || !on_disk->is_object())
            return {};
        const Value * keys = on_disk->as_object().find("post_process_api_keys");
        const Value * old = keys && keys->is_object() ? keys->as_object().find(provider) : nullptr;
        return old && old->is_string() ? std::string_view(old->as_string()) : std::string_view();
    };
    // Only providers in the new record are visited. To delete a secret, its provider must stay in
    // the map with an empty key; erasing the entry leaves the stored item alone.
    for (const auto & [provider, key] : settings.post_process_api_keys) {
        if (key == key_of(previous, provider)) {
            // Unchanged; a key the file still holds because the secret store refused it stays there.
            if (!key.empty() && key_on_disk(provider) == key)
                kept.emplace(provider, key);
            continue;
        }
        auto done = env.secrets == nullptr
                        ? std::expected<void, std::string>(std::unexpected("no secret store"))
                    : key.empty() ? env.secrets->remove(provider)
                                  : env.secrets->put(provider, key);
        if (done)
            continue;
        settings_log().warn("Secret store failed for provider '{}': {}", provider, done.error());
        // One failure does not stop the other providers. If the file holds "k1" and the new key
        // "k2" is refused, the file keeps "k1" and the caller gets the error. A failed removal
        // keeps nothing, since the new key is empty.
        errors.push_back(done.error());
        // An older file's key is not dropped before the secret store holds it.
        if (const auto old = key_on_disk(provider); !key.empty() && !old.empty())
            kept.emplace(provider, std::string(old));
    }
    // The file is written even after a secret store failure, so the other settings are not lost; a
    // failed write adds its own text to `errors`.
    set_settings(**store, settings, kept, errors);
    if (!errors.empty())
        return std::unexpected(joined(errors));
    return {};
}

} // namespace

std::filesystem::path settings_store_path(const std::filesystem::path & app_data_dir,
                                          const std::optional<std::filesystem::path> & portable_data_dir) {
    return (portable_data_dir ? *portable_data_dir : app_data_dir) / settings_store_file_name;
}

std::expected<AppSettings, std::string> get_settings(const SettingsEnvironment & env) {
    std::lock_guard lock(settings_mutex);
    return load_locked(env);
}

std::expected<void, std::string> write_settings(const SettingsEnvironment & env,
                                                const AppSettings & settings) {
    std::lock_guard lock(settings_mutex);
    // Loading first supplies the keys to compare with. If it fails, the empty map makes each
    // non-empty key count as changed.
    auto current = load_locked(env);
    return write_locked(env, settings,
                        current ? current->post_process_api_keys : std::map<std::string, std::string>{});
}

std::expected<void, std::string> update_settings(const SettingsEnvironment & env,
                                                 const std::function<void(AppSettings &)> & change) {
    // Takes no lock itself, because try_update_settings does and std::mutex cannot be locked twice
    // by one thread.
    return try_update_settings(env, [&change](AppSettings & settings) -> std::expected<void, std::string> {
        change(settings);
        return {};
    });
}

std::expected<void, std::string>
try_update_settings(const SettingsEnvironment & env,
                    const std::function<std::expected<void, std::string>(AppSettings &)> & change) {
    std::lock_guard lock(settings_mutex);
    auto settings = load_locked(env);
    if (!settings)
        return std::unexpected(settings.error());
    // Copied before `change` edits the record in place; otherwise write_locked would compare the
    // new keys with themselves and find no difference.
    const auto previous = settings->post_process_api_keys;
    // A refusal discards the edited record, but migrations that load_locked has already written
    // back remain in the file.
    if (auto accepted = change(*settings); !accepted)
        return accepted;
    return write_locked(env, *settings, previous);
}

} // namespace sonvera::settings
