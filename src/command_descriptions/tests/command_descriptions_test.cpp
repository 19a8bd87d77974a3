/*
 * Checks the command, event and type tables as data, without generating any TypeScript. Two
 * helpers serve the tests: one walks a type for the names it refers to, the other finds a command
 * by name and throws if there is none. Some tests check rules that hold across the tables, such as
 * unique names and resolved references; others pin counts, positions and stored strings, so a
 * deliberate change to a table has to be made here too. The tests only read the tables and do not
 * depend on each other's order.
 */
#include "command_descriptions/type_description.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace cd = sonvera::command_descriptions;

namespace {

// Finds references at the top and at any depth inside lists, maps and nullables; `map_of(str,
// ref("ShortcutBinding"))` gives one call. It does not look up the named type, so types that refer
// to each other cannot make it recurse for ever.
void for_each_reference(const cd::Type& t, const std::function<void(const std::string&)>& visit) {
    if (t.kind == cd::Type::Kind::reference) visit(t.name);
    for (const auto& inner : t.inner) for_each_reference(inner, visit);
}

const cd::CommandDescription& command(const std::string& name) {
    for (const auto& c : cd::command_descriptions()) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no command " + name);
}

}  // namespace

TEST(CommandDescriptions, TableHoldsEachCommandOnceInSignatureOrder) {
    const auto& commands = cd::command_descriptions();
    // Fatal on a mismatch, because the indexing further down needs that many entries.
    ASSERT_EQ(commands.size(), 131u);
    std::set<std::string> names;
    size_t documented = 0;
    for (const auto& c : commands) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        documented += c.doc.empty() ? 0 : 1;
    }
    EXPECT_EQ(documented, 19u);
    EXPECT_EQ(commands.front().name, "change_binding");
    // A probe inside the table: one command inserted before it would move it to index 70.
    EXPECT_EQ(commands[69].name, "show_main_window_command");
    EXPECT_EQ(commands.back().name, "is_laptop");
}

TEST(CommandDescriptions, EveryReferenceNamesOneDescribedType) {
    std::set<std::string> seen;
    // `find_named_type` returns the first match, so a second type of the same name could not be
    // found through it.
    for (const auto& t : cd::named_types()) EXPECT_TRUE(seen.insert(t.name).second) << "twice: " << t.name;

    std::set<std::string> reached;
    // A failed expectation does not stop the test, so one run reports every undescribed name.
    auto check = [&](const std::string& name) {
        EXPECT_NE(cd::find_named_type(name), nullptr) << "undescribed: " << name;
        reached.insert(name);
    };
    for (const auto& c : cd::command_descriptions()) {
        for (const auto& a : c.arguments) for_each_reference(a.type, check);
        for_each_reference(c.value, check);
    }
    // An event holds its payload as a bare type name, so there is no `Type` to walk.
    for (const auto& e : cd::event_descriptions()) check(e.payload);
    // Every described type is scanned, not just those reached so far, so a reference from any of
    // them counts.
    for (const auto& t : cd::named_types()) {
        for (const auto& f : t.fields) for_each_reference(f.type, check);
        for (const auto& v : t.variants) {
            for (const auto& f : v.fields) for_each_reference(f.type, check);
        }
        if (t.aliased) for_each_reference(*t.aliased, check);
    }
    // No type is described without anything reaching it.
    for (const auto& t : cd::named_types()) EXPECT_TRUE(reached.count(t.name)) << "unreached: " << t.name;
}

TEST(CommandDescriptions, ResultFormsFollowTheSignatures) {
    // Together with the count of 5 below, this shows that no other command has the form `none`.
    // With 14 plain values among 131 commands, 112 are left as fallible.
    for (const char* name : {"cancel_operation", "play_test_sound", "set_model_unload_timeout",
                             "retry_history_entry_transcription", "cancel_history_entry_transcription"}) {
        EXPECT_EQ(command(name).result, cd::ResultForm::none) << name;
    }
    EXPECT_EQ(command("get_available_typing_tools").result, cd::ResultForm::value);
    EXPECT_EQ(command("get_app_settings").result, cd::ResultForm::fallible);
    EXPECT_EQ(command("get_model_info").value.kind, cd::Type::Kind::nullable);
    EXPECT_TRUE(command("change_vad_backend_setting").asynchronous);
    EXPECT_FALSE(command("change_theme_setting").asynchronous);

    size_t none = 0, value = 0;
    for (const auto& c : cd::command_descriptions()) {
        none += c.result == cd::ResultForm::none;
        value += c.result == cd::ResultForm::value;
    }
    EXPECT_EQ(none, 5u);
    EXPECT_EQ(value, 14u);
}

// Unlike a field, an argument has no optional flag, so its type has to be nullable for it to go
// without a value.
TEST(CommandDescriptions, NullableArgumentsTakeNull) {
    EXPECT_EQ(command("change_external_script_path_setting").arguments.at(0).type.kind, cd::Type::Kind::nullable);
    EXPECT_EQ(command("change_transcribe_gpu_device").arguments.at(0).type.kind, cd::Type::Kind::nullable);
    EXPECT_EQ(command("run_keyboard_diagnostic").arguments.at(0).type.kind, cd::Type::Kind::nullable);
    EXPECT_EQ(command("set_selected_channel").arguments.at(0).type.kind, cd::Type::Kind::nullable);
    const auto& history = command("get_history_entries").arguments;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].type.kind, cd::Type::Kind::nullable);
    EXPECT_EQ(history[1].type.kind, cd::Type::Kind::nullable);
}

TEST(CommandDescriptions, SettingsRecordIsWhollyOptional) {
    const auto* settings = cd::find_named_type("AppSettings");
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(settings->fields.size(), 66u);
    for (const auto& f : settings->fields) EXPECT_TRUE(f.optional) << f.name;

    const auto* provider = cd::find_named_type("PostProcessProvider");
    ASSERT_NE(provider, nullptr);
    std::vector<bool> optional;
    for (const auto& f : provider->fields) optional.push_back(f.optional);
    EXPECT_EQ(optional, (std::vector<bool>{false, false, false, true, true, true, true}));
}

TEST(CommandDescriptions, EnumerationNamesAreTheStoredStrings) {
    auto variants = [](const char* type) {
        std::vector<std::string> out;
        for (const auto& v : cd::find_named_type(type)->variants) out.push_back(v.name);
        return out;
    };
    EXPECT_EQ(variants("ModelUnloadTimeout"), (std::vector<std::string>{"never", "immediately", "min2", "min5",
                                                                         "min10", "min15", "hour1", "sec15"}));
    EXPECT_EQ(variants("RecordingRetentionPeriod"),
              (std::vector<std::string>{"never", "preserve_limit", "days3", "weeks2", "months3"}));
    EXPECT_EQ(variants("KeyboardImplementation"), (std::vector<std::string>{"os_shortcuts", "tarvo_keys"}));
    EXPECT_EQ(variants("VadBackend"), (std::vector<std::string>{"silero", "earshot"}));
    // Legacy spellings the loader accepts are not variants.
    EXPECT_EQ(variants("OverlayPosition"), (std::vector<std::string>{"top", "bottom"}));
    EXPECT_EQ(variants("ChineseScript"),
              (std::vector<std::string>{"as_transcribed", "simplified", "traditional_tw", "traditional_hk"}));
}

// Derives each wire name from its payload type: `TranscriptionJob` gives `transcription-job`. Each
// capital starts a new part, so a run of capitals would be split letter by letter.
TEST(CommandDescriptions, EventNamesAreKebabCaseOfTheirPayloads) {
    const auto& events = cd::event_descriptions();
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < events.size(); ++i) {
        std::string kebab;
        for (char ch : events[i].payload) {
            // The cast is needed because passing a negative `char` to this function is undefined.
            if (std::isupper(static_cast<unsigned char>(ch))) {
                if (!kebab.empty()) kebab += '-';
                kebab += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            } else {
                kebab += ch;
            }
        }
        EXPECT_EQ(events[i].name, kebab);
        if (i) {
            // Strictly less, so this rules out duplicate names as well as a wrong order.
            EXPECT_LT(events[i - 1].name, events[i].name);
        }
    }
}
