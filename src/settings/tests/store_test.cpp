/*
 * Tests loading, migrating, repairing and saving the settings file, using real files in a
 * temporary directory. A test usually starts from the stored form of the default record, changes
 * some keys with with() and without(), writes the file directly, and calls load(). It then checks
 * the returned record, the file written back, the logged warnings or the secret store. An opened
 * store stays in memory under its path, so a file must be written before the first load of that
 * path, and each case in a loop needs a path of its own.
 */
#include "settings/store.h"

#include "settings/defaults.h"
#include "settings/deserialize.h"
#include "settings/json_forms.h"
#include "settings/key_value_store.h"
#include "settings/log.h"
#include "json/reader.h"
#include "json/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace sonvera::settings {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Stands for a locked keyring: writing fails, while reading succeeds and finds nothing, so a key
// can only come from the settings file.
class RefusingSecretStore final : public SecretStore {
public:
    std::expected<void, std::string> put(std::string_view, std::string_view) override {
        return std::unexpected("the keyring is locked");
    }
    std::expected<std::optional<std::string>, std::string> get(std::string_view) override {
        return std::optional<std::string>{};
    }
    std::expected<void, std::string> remove(std::string_view) override {
        return std::unexpected("the keyring is locked");
    }
};

// Every visit may wait for the keyring to be unlocked: the writes are counted.
class CountingSecretStore final : public SecretStore {
public:
    std::expected<void, std::string> put(std::string_view account, std::string_view secret) override {
        writes.push_back("put " + std::string(account));
        return inner.put(account, secret);
    }
    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
        return inner.get(account);
    }
    std::expected<void, std::string> remove(std::string_view account) override {
        writes.push_back("remove " + std::string(account));
        return inner.remove(account);
    }
    MemorySecretStore inner;
    std::vector<std::string> writes;
};

AppSettings deserialize_check(const Value & v) {
    return deserialize_settings(v).value();
}

// Reads in binary mode, so backups and rewritten files can be compared byte for byte, NUL bytes
// included. A file that cannot be opened gives an empty string.
std::string file_text(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives each test its own directory, in-memory secret store and environment. load() and the write
// calls go through env_, so a test redirects them by changing env_.store_path or env_.secrets; a
// secret store put there must outlive its last use, as env_ holds only a pointer.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a file of its own: the in-memory stores live as long as the process.
        static int counter = 0;
        // The process id keeps parallel test runs apart and the counter keeps tests of one process
        // apart; the removal clears what an earlier run with the same id may have left.
        dir_ = fs::temp_directory_path() /
               ("sonvera-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        env_.store_path = settings_store_path(dir_, std::nullopt);
        env_.secrets = &secrets_;
        env_.system_languages = {"en-US"};
        env_.is_supported_language_code = [](std::string_view code) {
            static const std::set<std::string, std::less<>> supported = {"de", "en", "fr", "it", "ja",
                                                                         "ko", "pt", "es", "zh", "yue"};
            return supported.contains(code);
        };
        // Keeps the last 64 messages. It is added at the end because TearDown removes the last
        // sink, so a test must not leave another sink behind it.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        settings_log().sinks().push_back(sink_);
        level_ = settings_log().level();
        // Messages below warning never reach the sink, so a test can expect an empty list after a
        // quiet load; TearDown puts the old level back.
        settings_log().set_level(spdlog::level::warn);
    }
    void TearDown() override {
        settings_log().sinks().pop_back();
        settings_log().set_level(level_);
        fs::remove_all(dir_);
    }

    // The stored form of the default record, for a test to change.
    Value current_layout() { return to_json_value(default_settings(env_.system_languages)); }

    // Wraps the record under the "settings" key, where stored_settings() looks for it. The stream
    // is a temporary, so the file is flushed and closed before this returns.
    void store_file(const Value & settings) {
        json::Object document;
        document.add("settings", settings);
        std::ofstream(env_.store_path) << json::write(Value::object(std::move(document))).value();
    }
    // Writes the text as it stands, for files that are damaged or not JSON; the length comes from
    // the view, so NUL bytes are written too.
    void store_file(std::string_view text) { std::ofstream(env_.store_path) << text; }

    // Works on a copy, so calls can be nested and the layout passed in stays as it was. An
    // existing key keeps its place in the object; a new one is added.
    static Value with(Value settings, std::string_view key, Value v) {
        if (Value * existing = settings.as_object().find(key))
            *existing = std::move(v);
        else
            settings.as_object().add(std::string(key), std::move(v));
        return settings;
    }
    static Value without(Value settings, std::string_view key) {
        auto & m = settings.as_object().members();
        m.erase(std::remove_if(m.begin(), m.end(), [&](const json::Member & x) { return x.name == key; }),
                m.end());
        return settings;
    }

    AppSettings load() { return get_settings(env_).value(); }
    // Reads the file, not the store in memory, and requires a "settings" key. It returns a copy
    // because the parsed document is gone at the end of the statement.
    Value stored_settings() {
        return *json::parse(file_text(env_.store_path)).value().as_object().find("settings");
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto & m : sink_->last_raw())
            out.emplace_back(m.payload.data(), m.payload.size());
        return out;
    }

    fs::path dir_;
    MemorySecretStore secrets_;
    SettingsEnvironment env_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum level_ = spdlog::level::info;
};

TEST_F(Store, FreshInstallationWritesTheDefaults) {
    AppSettings s = load();
    EXPECT_EQ(s, default_settings(env_.system_languages));
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(stored_settings(), to_json_value(s));
    // Counts the top-level keys, so a setting added to or taken from the record must change this
    // number and the one in the older-release test.
    EXPECT_EQ(stored_settings().as_object().size(), 66u);
}

TEST_F(Store, OwnRecordLoadsWithoutWriting) {
    store_file(current_layout());
    std::string before = file_text(env_.store_path);
    fs::remove(env_.store_path); // a write would create it again
    store_file(current_layout());
    load();
    EXPECT_EQ(file_text(env_.store_path), before);
    EXPECT_TRUE(warnings().empty());
}

// The first warning comes from reading the record as a whole, the second from the salvage, which
// finds no object to take fields from. The file is still rewritten as a full record.
TEST_F(Store, NonObjectFallsBackToDefaultsWithEveryKeyAbsent) {
    store_file(R"({"settings": "x"})");
    AppSettings s = load();
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Failed to parse stored settings (invalid type: string \"x\", expected struct "
                              "AppSettings); salvaging valid fields",
                              "Stored settings are not a JSON object; falling back to defaults"}));
    EXPECT_EQ(s.whats_new_last_seen_version, "");
    EXPECT_EQ(s.overlay_style, OverlayStyle::live);
    EXPECT_EQ(stored_settings(), to_json_value(s));
}

TEST_F(Store, SalvagesFieldByFieldAndKeepsTheOriginalAsBackup) {
    // One key has the wrong type and must fall back to 300, one has a valid value that must
    // survive, and the legacy key below must not appear in the rewritten file.
    Value stored = with(with(current_layout(), "hold_threshold_ms", Value::string("abc")), "selected_model",
                        Value::string("small"));
    stored =
        with(stored, "push_to_talk", Value::boolean(true)); // a legacy key reads fine and is dropped later
    store_file(stored);
    std::string original = file_text(env_.store_path);
    AppSettings s = load();
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Failed to parse stored settings (invalid type: string \"abc\", expected u64); "
                              "salvaging valid fields",
                              "Dropping invalid settings field 'hold_threshold_ms', keeping its default"}));
    EXPECT_EQ(s.hold_threshold_ms, 300u);
    EXPECT_EQ(s.selected_model, "small");
    // += appends to the file name, giving settings_store.json.bak, where / would add a directory
    // level; the temporary copy leaves env_.store_path as it is.
    EXPECT_EQ(file_text(fs::path(env_.store_path) += ".bak"), original);
    EXPECT_EQ(stored_settings().as_object().find("push_to_talk"), nullptr);
    EXPECT_EQ(stored_settings().as_object().find("hold_threshold_ms")->as_unsigned(), 300u);
}

TEST_F(Store, UnparsableFileIsKeptAsBackup) {
    store_file("{\"settings\": {\"theme\": ");
    AppSettings s = load();
    EXPECT_EQ(s, default_settings(env_.system_languages));
    EXPECT_EQ(file_text(fs::path(env_.store_path) += ".bak"), "{\"settings\": {\"theme\": ");
    EXPECT_EQ(stored_settings(), to_json_value(s));
    // Start-up tells the user where the old file went.
    EXPECT_EQ(KeyValueStore::open(env_.store_path).value()->kept_unreadable_as(),
              fs::path(env_.store_path) += ".bak");
}

TEST_F(Store, ADamagedFileKeepsWhatCanBeReadAndTheFileAsBackup) {
    // A store written by the application, with settings that differ from the defaults early and late.
    Value settings = with(with(current_layout(), "always_on_microphone", Value::boolean(true)), "app_language",
                          Value::string("de"));
    settings = with(with(settings, "selected_model", Value::string("small")), "onboarding_completed",
                    Value::boolean(true));
    store_file(settings);
    const std::string real = file_text(env_.store_path);
    // Offset of the key's opening quote, so a cut there loses that key and all that follows. The
    // checks therefore depend on the order in which the record is written: app_language lies
    // before both cuts, and selected_model is lost in both.
    const auto cut_at = [&](std::string_view key) { return real.find(fmt::format("\"{}\"", key)); };
    struct Case {
        const char * what;
        // A std::string with its length, as text taken from a char pointer would end at the first
        // NUL byte.
        std::string text;
        bool partly_read;
        std::function<void(const AppSettings &)> check;
    };
    const std::string zeroed_tail =
        real.substr(0, cut_at("selected_model")) + std::string(real.size() - cut_at("selected_model"), '\0');
    const Case cases[] = {
        {"not JSON at all", "{ this is not json", false,
         [&](const AppSettings & s) { EXPECT_EQ(s, default_settings(env_.system_languages)); }},
        {"only NUL bytes", std::string(4096, '\0'), false,
         [&](const AppSettings & s) { EXPECT_EQ(s, default_settings(env_.system_languages)); }},
        {"cut in half", real.substr(0, cut_at("language_detection") + 5), true,
         [](const AppSettings & s) {
             // The text ended in "lang, the first five characters of the quoted key
             // language_detection, so the cut falls inside a key and the complete entries before
             // it must survive.
             EXPECT_TRUE(s.always_on_microphone);
             EXPECT_EQ(s.app_language, "de");
             EXPECT_EQ(s.selected_model, ""); // after the cut: its default
         }},
        {"NUL bytes over the end", zeroed_tail, true,
         [](const AppSettings & s) {
             EXPECT_TRUE(s.always_on_microphone);
             EXPECT_TRUE(s.onboarding_completed);
             EXPECT_EQ(s.app_language, "de");
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // A store of its own for each case: opening the same path again yields the same store.
        env_.store_path = settings_store_path(dir_ / c.what, std::nullopt);
        fs::create_directories(dir_ / c.what);
        store_file(c.text);
        c.check(load());
        const fs::path backup = fs::path(env_.store_path) += ".bak";
        EXPECT_EQ(file_text(backup), c.text) << "the damaged file is kept as it was";
        // load() has already opened and repaired this path; this gets the same store, whose state
        // still describes that first opening.
        auto store = KeyValueStore::open(env_.store_path).value();
        EXPECT_EQ(store->kept_unreadable_as(), backup);
        EXPECT_EQ(store->partly_read(), c.partly_read);
        // The file now holds a whole record, read directly at the next start.
        EXPECT_TRUE(deserialize_settings(stored_settings()));
    }
}

// Each case takes the current layout and removes or changes just the keys that make it look older,
// so a failed check points at one migration rule. After the check the file is read again and must
// give the same record.
TEST_F(Store, MigratesOlderLayouts) {
    struct Case {
        const char * name;
        Value stored;
        std::function<void(const AppSettings &)> check;
    };
    const Value v2 = current_layout();
    const Case cases[] = {
        {"onboarding from a selected model",
         with(without(v2, "onboarding_completed"), "selected_model", Value::string("small")),
         [](const AppSettings & s) { EXPECT_TRUE(s.onboarding_completed); }},
        {"onboarding without a model", without(v2, "onboarding_completed"),
         [](const AppSettings & s) { EXPECT_FALSE(s.onboarding_completed); }},
        {"what's new", without(v2, "whats_new_last_seen_version"),
         [](const AppSettings & s) { EXPECT_EQ(s.whats_new_last_seen_version, ""); }},
        {"push to talk on", with(without(v2, "shortcut_activation"), "push_to_talk", Value::boolean(true)),
         [](const AppSettings & s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::push_to_talk); }},
        {"push to talk off", with(without(v2, "shortcut_activation"), "push_to_talk", Value::boolean(false)),
         [](const AppSettings & s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::toggle); }},
        {"push to talk not a boolean",
         with(without(v2, "shortcut_activation"), "push_to_talk", Value::string("yes")),
         [](const AppSettings & s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::hold_or_toggle); }},
        {"chinese from zh-Hant",
         with(without(v2, "chinese_script"), "selected_language", Value::string("zh-Hant")),
         [](const AppSettings & s) {
             // The script part of the language code moves into chinese_script and the language is
             // cut to plain zh; zh-Hans below gives simplified. A stored "traditional" becomes
             // traditional_hk when yue is among the spoken languages, and traditional_tw in the
             // case without it.
             EXPECT_EQ(s.chinese_script, ChineseScript::traditional_tw);
             EXPECT_EQ(s.selected_language, "zh");
         }},
        {"chinese from zh-Hans",
         with(without(v2, "chinese_script"), "selected_language", Value::string("zh-Hans")),
         [](const AppSettings & s) { EXPECT_EQ(s.chinese_script, ChineseScript::simplified); }},
        {"legacy traditional with Cantonese",
         with(with(v2, "chinese_script", Value::string("traditional")), "spoken_languages",
              Value::array({Value::string("yue")})),
         [](const AppSettings & s) { EXPECT_EQ(s.chinese_script, ChineseScript::traditional_hk); }},
        {"legacy traditional", with(v2, "chinese_script", Value::string("traditional")),
         [](const AppSettings & s) { EXPECT_EQ(s.chinese_script, ChineseScript::traditional_tw); }},
        {"version 0 with a device index",
         with(with(without(v2, "settings_schema_version"), "transcribe_gpu_device", Value::integer(1)),
              "transcribe_accelerator", Value::string("cpu")),
         [](const AppSettings & s) {
             // Without a version the record counts as older than 1, and its accelerator choice is
             // reset along with the numeric device index. The version 1 case below has the same
             // cpu choice and keeps it.
             EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
             EXPECT_EQ(s.transcribe_gpu_device, std::nullopt);
             EXPECT_EQ(s.settings_schema_version, 2u);
         }},
        {"version 1",
         with(with(with(v2, "settings_schema_version", Value::integer(1)), "transcribe_gpu_device",
                   Value::string("d")),
              "transcribe_accelerator", Value::string("cpu")),
         [](const AppSettings & s) {
             EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::cpu);
             EXPECT_EQ(s.transcribe_gpu_device, std::nullopt);
             EXPECT_EQ(s.settings_schema_version, 2u);
         }},
        {"gpu without a device", with(v2, "transcribe_accelerator", Value::string("gpu")),
         [](const AppSettings & s) {
             EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
         }},
        {"overlay none", with(without(v2, "overlay_style"), "overlay_position", Value::string("none")),
         [](const AppSettings & s) {
             EXPECT_EQ(s.overlay_style, OverlayStyle::none);
             EXPECT_EQ(s.overlay_position, OverlayPosition::bottom);
         }},
        {"missing binding",
         with(v2, "bindings",
              [&] {
                  // A copy of the default bindings in which mine takes the place of cancel;
                  // loading must add cancel again with its default.
                  Value b = *v2.as_object().find("bindings");
                  return without(with(b, "mine", *b.as_object().find("cancel")), "cancel");
              }()),
         [](const AppSettings & s) {
             EXPECT_EQ(s.bindings.size(), 4u);
             EXPECT_EQ(s.bindings.at("cancel"), default_bindings().at("cancel"));
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs on a fresh store file.
        env_.store_path = dir_ / (std::string(c.name) + ".json");
        store_file(c.stored);
        AppSettings s = load();
        c.check(s);
        EXPECT_EQ(deserialize_check(stored_settings()), s) << "the migrated record is written back";
    }
}

TEST_F(Store, MigratesAFileOfAnOlderRelease) {
    // A copy is loaded, as the migration rewrites the file it reads and would change the fixture.
    fs::copy_file(fs::path(SONVERA_SETTINGS_FIXTURES) / "settings_store_v0.json", env_.store_path);
    AppSettings s = load();
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(s.shortcut_activation, ShortcutActivation::push_to_talk);
    EXPECT_TRUE(s.onboarding_completed);
    EXPECT_EQ(s.whats_new_last_seen_version, "");
    EXPECT_EQ(s.spoken_languages, (std::vector<std::string>{"zh", "de", "en"}));
    EXPECT_EQ(s.chinese_script, ChineseScript::traditional_tw);
    EXPECT_EQ(s.selected_language, "zh");
    EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
    EXPECT_EQ(s.transcribe_gpu_device, std::nullopt);
    EXPECT_EQ(s.settings_schema_version, 2u);
    EXPECT_EQ(s.overlay_style, OverlayStyle::none);
    EXPECT_EQ(s.log_level, LogLevel::warn);
    EXPECT_EQ(s.history_limit, 10u);
    EXPECT_EQ(s.audio_feedback_volume, 0.5f);
    EXPECT_EQ(s.bindings.at("transcribe").current_binding, "ctrl+space");
    EXPECT_EQ(s.bindings.at("cancel"), default_bindings().at("cancel"));
    ASSERT_EQ(s.post_process_providers.size(), 9u);
    EXPECT_EQ(s.post_process_providers[0].id, "openai");
    EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
    EXPECT_EQ(s.post_process_providers[1].id, "custom");
    EXPECT_EQ(s.post_process_providers[1].api_format, PostProcessApiFormat::anthropic);
    EXPECT_EQ(s.post_process_providers[1].base_url, "http://localhost:8080/v1");
    EXPECT_EQ(s.post_process_providers[2].id, "zai");
    EXPECT_EQ(s.post_process_models.at("openai"), "gpt-4o-mini");
    EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
    EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-legacy");
    EXPECT_EQ(secrets_.get("openai").value(), "sk-legacy");

    std::string file = file_text(env_.store_path);
    EXPECT_EQ(file.find("sk-legacy"), std::string::npos);
    // The colon limits the search to a key, since push_to_talk could also occur as a value.
    EXPECT_EQ(file.find("\"push_to_talk\":"), std::string::npos);
    Value stored = stored_settings();
    EXPECT_EQ(stored.as_object().size(), 66u);
    AppSettings without_keys = s;
    // A key held by the secret store leaves an empty string in the file, so the record is compared
    // with that key blanked.
    without_keys.post_process_api_keys["openai"] = "";
    EXPECT_EQ(stored, to_json_value(without_keys));
    // The next load finds nothing to do.
    load();
    EXPECT_EQ(file_text(env_.store_path), file);
}

TEST_F(Store, InfersSpokenLanguages) {
    struct Case {
        const char * selected;
        const char * app;
        std::vector<std::string> system;
        std::vector<std::string> spoken;
    };
    // Candidates come in order: selected language, app language, system languages. Here auto and
    // unsupported codes add nothing, and region parts are cut off, so ja-JP gives ja. In the
    // second case en, ja and ko are taken and pt is left out. In the third de, fr and it are
    // taken, es is left out, and en is still added at the end. With xx and tlh unsupported, only
    // en remains.
    const Case cases[] = {
        {"de", "fr", {"en-US"}, {"de", "fr", "en"}},
        {"auto", "en", {"ja-JP", "ko-KR", "pt-BR"}, {"en", "ja", "ko"}},
        {"auto", "de", {"fr-FR", "it-IT", "es-ES"}, {"de", "fr", "it", "en"}},
        {"xx", "tlh", {}, {"en"}},
        {"auto", "fr", {}, {"zh", "fr", "en"}}, // with a stored Chinese script: the hint
    };
    int n = 0;
    for (const auto & c : cases) {
        env_.store_path = dir_ / ("spoken-" + std::to_string(n++) + ".json");
        env_.system_languages = c.system;
        Value stored = with(with(with(current_layout(), "onboarding_completed", Value::boolean(true)),
                                 "selected_language", Value::string(c.selected)),
                            "app_language", Value::string(c.app));
        // Picks the fifth case only: the first has app language fr too, but its system list is not
        // empty. The stored script puts zh in front.
        if (std::string_view(c.app) == "fr" && c.system.empty())
            stored = with(stored, "chinese_script", Value::string("traditional_tw"));
        store_file(stored);
        EXPECT_EQ(load().spoken_languages, c.spoken);
    }
}

TEST_F(Store, ApiKeysMoveFromTheFileToTheSecretStore) {
    Value keys = *current_layout().as_object().find("post_process_api_keys");
    *keys.as_object().find("groq") = Value::string("gsk-1");
    store_file(with(current_layout(), "post_process_api_keys", keys));
    AppSettings s = load();
    EXPECT_EQ(s.post_process_api_keys.at("groq"), "gsk-1");
    EXPECT_EQ(secrets_.get("groq").value(), "gsk-1");
    EXPECT_EQ(file_text(env_.store_path).find("gsk-1"), std::string::npos);
    std::string written = file_text(env_.store_path);
    // Now the key comes from the secret store, as the file no longer has it, and the file must not
    // change again.
    EXPECT_EQ(load().post_process_api_keys.at("groq"), "gsk-1");
    EXPECT_EQ(file_text(env_.store_path), written);

    // An empty key means no key: writing it removes the item instead of storing an empty secret.
    s.post_process_api_keys["groq"] = "";
    ASSERT_TRUE(write_settings(env_, s).has_value());
    EXPECT_EQ(secrets_.get("groq").value(), std::nullopt);
    EXPECT_EQ(load().post_process_api_keys.at("groq"), "");
}

TEST_F(Store, AKeyTheSecretStoreRefusesStaysInTheFile) {
    RefusingSecretStore refusing;
    env_.secrets = &refusing;
    Value keys = *current_layout().as_object().find("post_process_api_keys");
    *keys.as_object().find("openai") = Value::string("sk-old");
    // Removing overlay_style forces a migration, which shows that a refused key does not stop the
    // other changes from being written back.
    store_file(with(without(current_layout(), "overlay_style"), "post_process_api_keys", keys));
    AppSettings s = load();
    EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-old");
    EXPECT_NE(file_text(env_.store_path).find("sk-old"), std::string::npos);
    EXPECT_NE(file_text(env_.store_path).find("\"overlay_style\""), std::string::npos); // written back

    // A new key is treated differently from an old one: the write fails with the store's message
    // and the new key is kept out of the file, while the old key stays there.
    s.post_process_api_keys["groq"] = "gsk-new";
    auto written = write_settings(env_, s);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("the keyring is locked"), std::string::npos);
    EXPECT_NE(file_text(env_.store_path).find("sk-old"), std::string::npos);
    EXPECT_EQ(file_text(env_.store_path).find("gsk-new"),
              std::string::npos); // a new key never reaches the file
}

TEST_F(Store, OnlyAChangedKeyVisitsTheSecretStore) {
    CountingSecretStore counting;
    env_.secrets = &counting;
    load();
    ASSERT_TRUE(update_settings(env_, [](AppSettings & s) { s.custom_words.push_back("one"); }));
    AppSettings s = load();
    s.custom_words.push_back("two");
    ASSERT_TRUE(write_settings(env_, s));
    EXPECT_EQ(counting.writes, std::vector<std::string>{}) << "no key changed";

    ASSERT_TRUE(update_settings(env_, [](AppSettings & s) { s.post_process_api_keys["groq"] = "gsk-1"; }));
    // A write between the two key changes: groq has a key here, but as it did not change, no
    // second put may follow.
    ASSERT_TRUE(update_settings(env_, [](AppSettings & s) { s.custom_words.push_back("three"); }));
    ASSERT_TRUE(update_settings(env_, [](AppSettings & s) { s.post_process_api_keys["groq"] = ""; }));
    EXPECT_EQ(counting.writes, (std::vector<std::string>{"put groq", "remove groq"}));
    EXPECT_EQ(load().custom_words, (std::vector<std::string>{"one", "two", "three"}));
}

// Both writes must succeed although the secret store refuses every change, because they alter no
// key, and sk-old must still be in the file afterwards.
TEST_F(Store, AKeyKeptInTheFileStaysThereThroughOtherWrites) {
    RefusingSecretStore refusing;
    env_.secrets = &refusing;
    Value keys = *current_layout().as_object().find("post_process_api_keys");
    *keys.as_object().find("openai") = Value::string("sk-old");
    store_file(with(current_layout(), "post_process_api_keys", keys));
    ASSERT_TRUE(update_settings(env_, [](AppSettings & s) { s.custom_words.push_back("one"); }));
    AppSettings s = load();
    s.custom_words.push_back("two");
    ASSERT_TRUE(write_settings(env_, s));
    EXPECT_EQ(load().post_process_api_keys.at("openai"), "sk-old");
    EXPECT_NE(file_text(env_.store_path).find("sk-old"), std::string::npos);
}

// Two threads add 40 words each, so 80 must remain. That holds only if update_settings reads,
// changes and writes without another update in between; otherwise two updates could start from the
// same record and the later write would lose the other's word.
TEST_F(Store, ConcurrentSettersLoseNoChange) {
    load();
    auto add_words = [&](const std::string & prefix) {
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(update_settings(env_, [&](AppSettings & s) {
                            s.custom_words.push_back(prefix + std::to_string(i));
                        }).has_value());
    };
    std::thread a(add_words, "a");
    std::thread b(add_words, "b");
    a.join();
    b.join();
    AppSettings s = load();
    EXPECT_EQ(s.custom_words.size(), 80u);
    EXPECT_EQ(stored_settings().as_object().find("custom_words")->as_array().size(), 80u);
}

TEST_F(Store, SavesAtomicallyAndSharesOneStorePerPath) {
    auto first = KeyValueStore::open(env_.store_path).value();
    // The extra "." component must not yield a second store: two stores on one file could
    // overwrite each other's changes.
    auto second = KeyValueStore::open(dir_ / "." / "settings_store.json").value();
    EXPECT_EQ(first.get(), second.get());
    ASSERT_TRUE(first->set("k", Value::integer(1)).has_value());
    EXPECT_EQ(second->get("k"), Value::integer(1));
    EXPECT_EQ(file_text(env_.store_path), "{\n  \"k\": 1\n}\n");
    std::vector<std::string> leftovers;
    for (const auto & entry : fs::directory_iterator(dir_))
        leftovers.push_back(entry.path().filename().string());
    EXPECT_EQ(leftovers, std::vector<std::string>{"settings_store.json"});
    EXPECT_EQ(settings_store_path("/data", fs::path("/portable/Data")),
              fs::path("/portable/Data/settings_store.json"));
}

// A process killed while it saved leaves "<name>.tmp-<pid>"; the next opening removes it, but leaves a
// running process's file and anything that only looks alike.
TEST_F(Store, OpeningRemovesTemporariesOfWritesThatDidNotFinish) {
    const auto spawn = [](const char * seconds) {
        const pid_t pid = ::fork();
        // In the child, exec replaces the test program at once; if that fails, _Exit leaves
        // without running the test program's exit handlers.
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", seconds, static_cast<char *>(nullptr));
            std::_Exit(127);
        }
        return pid;
    };
    // Real processes supply the ids, so one is known to have ended and the other to run. The ended
    // one has to be collected with waitpid, as until then its id still exists.
    const pid_t dead = spawn("60");
    const pid_t alive = spawn("60");
    // fork gives -1 on failure, and kill(-1, SIGKILL) would signal every process the user may
    // signal, so the test must stop before that.
    ASSERT_GT(dead, 0);
    ASSERT_GT(alive, 0);
    ::kill(dead, SIGKILL);
    ::waitpid(dead, nullptr, 0);

    store_file(R"({"kept": true})");
    const auto temporary = [&](const std::string & suffix) {
        auto path = env_.store_path;
        path += suffix;
        std::ofstream(path) << "{\"half";
        return path;
    };
    const auto stale = temporary(".tmp-" + std::to_string(dead));
    const auto running = temporary(".tmp-" + std::to_string(alive));
    const auto unrelated = temporary(".tmp-notes");
    // Same ended process, but the file belongs to another store, so opening this one must leave
    // it.
    const auto other_store = dir_ / ("other.json.tmp-" + std::to_string(dead));
    std::ofstream(other_store) << "x";

    auto store = KeyValueStore::open(env_.store_path).value();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(fs::exists(other_store));
    EXPECT_EQ(store->get("kept"), Value::boolean(true));
    ::kill(alive, SIGKILL);
    ::waitpid(alive, nullptr, 0);
}

} // namespace
} // namespace sonvera::settings
