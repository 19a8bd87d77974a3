// The post-processing commands through the table: providers, keys in the Secret Service and never in
// the file or an answer, prompts with unique identifiers, and the post-processing switch.
#include "world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace sonvera::commands::testing {
namespace {

using namespace std::chrono_literals;

// Whether the keyring's unlock prompt (gcr-prompter) shows a window.
bool prompt_shown() {
    // The outer timeout bounds a hung xdotool to ten seconds, and its error output is dropped, so
    // a search that fails without printing reads as no prompt.
    std::FILE * search =
        ::popen("timeout 10 xdotool search --onlyvisible --class gcr-prompter 2>/dev/null", "r");
    if (!search)
        return false;
    char line[64];
    // xdotool prints one window id per line, so getting any line means a visible window. The id
    // itself is not used.
    const bool found = std::fgets(line, sizeof line, search) != nullptr;
    ::pclose(search);
    return found;
}

// Reads the raw bytes from disk instead of going through the settings loader, which would put the
// keys back in. A file that cannot be opened reads as empty text, so a setting must have been
// saved before a search for a missing key proves anything.
std::string file_text() {
    std::ifstream in(world().env->store_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks a refusal from both sides: the exact error and the untouched settings. Callers pass the
// plain message; errors are answered as a JSON string, so it is quoted here before the comparison.
void expect_refused(const std::string & command, const std::string & args, const std::string & text) {
    // The whole settings value is compared, so a refused command that changed some other field
    // would fail as well.
    const auto before = stored();
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << ' ' << args;
    EXPECT_EQ(answer.body, json::quote(text).value()) << command << ' ' << args;
    EXPECT_EQ(stored(), before) << command;
}

TEST(PostProcessCommands, ProvidersAreFoundByIdAndOnlyTheCustomOneIsEditable) {
    world();
    EXPECT_TRUE(call("set_post_process_provider", R"({"providerId":"groq"})").ok);
    EXPECT_EQ(stored().post_process_provider_id, "groq");
    // Ids are matched by exact case: "Groq" is refused although "groq" was taken just above, and
    // the earlier choice stays.
    expect_refused("set_post_process_provider", R"({"providerId":"Groq"})", "Provider 'Groq' not found");

    // A refusal to edit names the provider by its label, OpenAI, while a failed lookup repeats the
    // id exactly as the caller sent it.
    expect_refused("change_post_process_base_url_setting", R"({"providerId":"openai","baseUrl":"http://x"})",
                   "Provider 'OpenAI' does not allow editing the base URL");
    expect_refused("change_post_process_api_format_setting",
                   R"({"providerId":"openai","apiFormat":"anthropic"})",
                   "Provider 'OpenAI' does not allow changing the API format");
    expect_refused("change_post_process_base_url_setting", R"({"providerId":"nope","baseUrl":"http://x"})",
                   "Provider 'nope' not found");
    // The custom provider may change its format, so this refusal comes from decoding the argument:
    // variant names are case-sensitive too.
    expect_refused(
        "change_post_process_api_format_setting", R"({"providerId":"custom","apiFormat":"Anthropic"})",
        "invalid args `apiFormat` for command `change_post_process_api_format_setting`: unknown variant "
        "`Anthropic`, expected `openai` or `anthropic`");

    // The address is kept exactly as given, including the slash at its end.
    EXPECT_TRUE(call("change_post_process_base_url_setting",
                     R"({"providerId":"custom","baseUrl":"http://127.0.0.1:8080/v1/"})")
                    .ok);
    // The object form with a null value is another spelling of the plain variant name and stores
    // the same format.
    EXPECT_TRUE(call("change_post_process_api_format_setting",
                     R"({"providerId":"custom","apiFormat":{"anthropic":null}})")
                    .ok);
    // One copy is kept because the two iterators and the later reads through custom must all
    // belong to the same vector.
    const auto s = stored();
    auto custom = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                               [](auto & p) { return p.id == "custom"; });
    // This has to end the test on failure, since the next lines dereference the iterator.
    ASSERT_NE(custom, s.post_process_providers.end());
    EXPECT_EQ(custom->base_url, "http://127.0.0.1:8080/v1/");
    EXPECT_EQ(custom->api_format, settings::PostProcessApiFormat::anthropic);
}

// Follows one key through each place it could show up: the answer, the loaded settings, the secret
// store, a second store for the same service, the settings file and an error message.
TEST(PostProcessCommands, KeysGoToTheSecretServiceAndNeverIntoTheFileOrAnAnswer) {
    world();
    const std::string key = "sk-test-4f1d9c0e7b";
    auto answer =
        call("change_post_process_api_key_setting", R"({"providerId":"groq","apiKey":")" + key + R"("})");
    EXPECT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "null");
    // The loaded settings carry the key although the file does not, so loading joins the file with
    // the secret store.
    EXPECT_EQ(stored().post_process_api_keys.at("groq"), key);
    EXPECT_EQ(world().secrets->get("groq").value(), key);
    // A store of its own sees the item only when it reached the session's Secret Service.
    auto service = settings::make_libsecret_store("org.sonvera.Sonvera.setting-commands-test");
    EXPECT_EQ(service->get("groq").value(), key);
    EXPECT_EQ(file_text().find(key), std::string::npos);

    // The arguments of a refused command still contain the key, so an error that quoted its input
    // would leak it. An unknown provider id brings that error about.
    auto refused =
        call("change_post_process_api_key_setting", R"({"providerId":"nobody","apiKey":")" + key + R"("})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body.find(key), std::string::npos) << refused.body;

    // The empty key is stored as such: the secret goes.
    EXPECT_TRUE(call("change_post_process_api_key_setting", R"({"providerId":"groq","apiKey":""})").ok);
    // The provider keeps its entry with an empty string; had the entry been removed, at() would
    // throw.
    EXPECT_EQ(stored().post_process_api_keys.at("groq"), "");
    // The outer value() unwraps the success of the lookup, and the inner nullopt means that there
    // is no item. A stored empty string would not compare equal.
    EXPECT_EQ(world().secrets->get("groq").value(), std::nullopt);

    EXPECT_TRUE(
        call("change_post_process_model_setting", R"({"providerId":"groq","model":"llama-3.1-8b"})").ok);
    EXPECT_EQ(stored().post_process_models.at("groq"), "llama-3.1-8b");
    expect_refused("change_post_process_model_setting", R"({"providerId":"ghost","model":"m"})",
                   "Provider 'ghost' not found");
}

TEST(PostProcessCommands, PromptsKeepUniqueIdsAndTheSelectionFollowsDeletes) {
    world();
    // Ids are made from this clock, so a fixed time makes them predictable: 1700000000123 gives
    // prompt_1700000000123, and the next prompt has to step past it to 1700000000124.
    world().services->now_ms = [] { return std::uint64_t{1'700'000'000'123}; };
    const auto selected_before = stored().post_process_selected_prompt_id;
    auto first = call("add_post_process_prompt", R"({"name":"Tidy","prompt":"Fix ${output}"})");
    EXPECT_EQ(first.body, R"({"id":"prompt_1700000000123","name":"Tidy","prompt":"Fix ${output}"})");
    // A second prompt in the same millisecond gets the next free number.
    auto second = call("add_post_process_prompt", R"({"name":"Short","prompt":"Shorten"})");
    EXPECT_EQ(second.body, R"({"id":"prompt_1700000000124","name":"Short","prompt":"Shorten"})");
    auto s = stored();
    EXPECT_EQ(s.post_process_prompts.back().id, "prompt_1700000000124");
    // Adding prompts appends them to the list but does not select them.
    EXPECT_EQ(s.post_process_selected_prompt_id, selected_before);

    EXPECT_TRUE(
        call("update_post_process_prompt", R"({"id":"prompt_1700000000123","name":"Tidier","prompt":"p"})")
            .ok);
    s = stored();
    auto tidy = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                             [](auto & p) { return p.id == "prompt_1700000000123"; });
    ASSERT_NE(tidy, s.post_process_prompts.end());
    EXPECT_EQ(tidy->name, "Tidier");
    // While several prompts exist, an unknown id is reported as not found by update, select and
    // delete alike.
    expect_refused("update_post_process_prompt", R"({"id":"x","name":"n","prompt":"p"})",
                   "Prompt with id 'x' not found");
    expect_refused("set_post_process_selected_prompt", R"({"id":"x"})", "Prompt with id 'x' not found");
    expect_refused("delete_post_process_prompt", R"({"id":"x"})", "Prompt with id 'x' not found");

    // Deleting the selected prompt selects the first one left; deleting another keeps the selection.
    EXPECT_TRUE(call("set_post_process_selected_prompt", R"({"id":"prompt_1700000000123"})").ok);
    // Prompt 124 goes while 123 is selected, so the selection must not move. Deleting 123 next is
    // the case where it has to.
    EXPECT_TRUE(call("delete_post_process_prompt", R"({"id":"prompt_1700000000124"})").ok);
    EXPECT_EQ(stored().post_process_selected_prompt_id, "prompt_1700000000123");
    EXPECT_TRUE(call("delete_post_process_prompt", R"({"id":"prompt_1700000000123"})").ok);
    s = stored();
    // Calling front() on an empty vector is undefined, so an empty list must end the test here.
    ASSERT_FALSE(s.post_process_prompts.empty());
    EXPECT_EQ(s.post_process_selected_prompt_id, s.post_process_prompts.front().id);
    // The list never empties.
    while (stored().post_process_prompts.size() > 1)
        ASSERT_TRUE(call("delete_post_process_prompt",
                         R"({"id":")" + stored().post_process_prompts.back().id + R"("})")
                        .ok);
    // The loop above leaves exactly one prompt. It asserts each delete because a refused one would
    // not shrink the list, and the loop would run forever.
    expect_refused("delete_post_process_prompt",
                   R"({"id":")" + stored().post_process_prompts.front().id + R"("})",
                   "Cannot delete the last prompt");
    // With one prompt left, the check on the list's size comes before the lookup, so even an
    // unknown id gets this message instead of not found.
    expect_refused("delete_post_process_prompt", R"({"id":"x"})", "Cannot delete the last prompt");
}

TEST(PostProcessCommands, TheSwitchRegistersTheBindingWithTheBackEndInForce) {
    world();
    // The back end is written straight into the settings, without a command, because the effects
    // expected below must name os_shortcuts.
    ASSERT_TRUE(settings::update_settings(*world().env, [](settings::AppSettings & s) {
        s.keyboard_implementation = settings::KeyboardImplementation::os_shortcuts;
    }));
    // Taking the record also empties it, so the next take holds only what the switch did.
    world().record.take();
    EXPECT_TRUE(call("change_post_process_enabled_setting", R"({"enabled":true})").ok);
    EXPECT_TRUE(stored().post_process_enabled);
    EXPECT_EQ(world().record.take(),
              (std::vector<std::string>{"register transcribe_with_post_process os_shortcuts", "reconcile"}));
    EXPECT_TRUE(call("change_post_process_enabled_setting", R"({"enabled":false})").ok);
    EXPECT_EQ(
        world().record.take(),
        (std::vector<std::string>{"unregister transcribe_with_post_process os_shortcuts", "reconcile"}));
}

// With the keyring locked, saving a key waits for its unlock prompt; meanwhile the main thread answers
// other commands, and a dismissed prompt is an error, with no key kept anywhere.
TEST(LockedKeyring, AKeyWaitsForTheUnlockPromptOffTheMainThread) {
    // The skip comes before any setup, so an ordinary run does not touch the keyring here.
    if (std::getenv("SONVERA_KEYRING_LOCKED") == nullptr)
        GTEST_SKIP() << "needs a locked keyring: run through with_keyring.sh with SONVERA_KEYRING_LOCKED=1";
    world();
    const std::string key = "sk-locked-81c2";
    // The promise is shared with the callback, so an answer that arrives after the test has given
    // up still has a live promise to set.
    auto promise = std::make_shared<std::promise<Answered>>();
    auto answered = promise->get_future();
    desktop::Reply reply([promise](bool ok, std::string body, bool) {
        promise->set_value({ok, std::move(body)});
    });
    std::atomic<bool> main_thread_answered{false};
    // Escape dismisses the prompt once the main thread has answered meanwhile; a main thread held by the
    // prompt never does, so the prompt goes after a while anyway.
    std::thread dismisser([&] {
        // Waits up to 600 rounds of 100 ms, about a minute plus the time of the searches, for the
        // prompt to appear.
        for (int i = 0; i < 600 && !prompt_shown(); ++i)
            std::this_thread::sleep_for(100ms);
        // Leaves the prompt open for about 20 seconds at most, which is the time the main thread
        // has to answer another command.
        for (int i = 0; i < 200 && !main_thread_answered; ++i)
            std::this_thread::sleep_for(100ms);
        // One Escape can miss a window that has no focus yet, so the window is activated first and
        // the key is sent again until the prompt is gone or 50 tries are spent.
        for (int i = 0; i < 50 && prompt_shown(); ++i) {
            (void)std::system("timeout 10 xdotool search --onlyvisible --class gcr-prompter windowactivate "
                              ">/dev/null 2>&1; sleep 0.3; timeout 10 xdotool key Escape >/dev/null 2>&1");
            std::this_thread::sleep_for(200ms);
        }
    });
    // The table is invoked directly because call() hands back a finished answer, while this test
    // has to act with the answer still pending. A true result here does not mean that the key was
    // saved.
    EXPECT_TRUE(world().table.invoke(desktop::Call{"change_post_process_api_key_setting",
                                                   R"({"providerId":"groq","apiKey":")" + key + R"("})",
                                                   "main", world().app, reply}));
    // An early answer also ends the wait, so a command that never prompts fails quickly instead of
    // using up the minute.
    for (int i = 0; i < 600 && !prompt_shown() && answered.wait_for(0s) != std::future_status::ready; ++i)
        std::this_thread::sleep_for(100ms);
    const bool waiting = answered.wait_for(0s) != std::future_status::ready;
    EXPECT_TRUE(waiting) << "the key waits for the prompt while the main thread goes on";
    EXPECT_TRUE(call("change_post_process_model_setting", R"({"providerId":"groq","model":"m-1"})").ok);
    // Set before the join: the dismisser holds Escape back until it sees this flag or its own wait
    // runs out.
    main_thread_answered = true;
    // The join must come before the next ASSERT, which may return from the test; destroying a
    // thread that is still joinable terminates the program.
    dismisser.join();
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    const auto answer = answered.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("locked"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(key), std::string::npos) << answer.body;
    EXPECT_EQ(stored().post_process_api_keys.at("groq"), "");
    // The model saved during the wait is still there, so the failed key did not roll back or
    // overwrite a later change.
    EXPECT_EQ(stored().post_process_models.at("groq"), "m-1");
    EXPECT_EQ(file_text().find(key), std::string::npos);
}

// Whether the keyring holds an item for `account` of the test's service, locked or not; asking does not
// unlock anything.
bool keyring_holds(const std::string & account) {
    // Asks the Secret Service over D-Bus instead of through the store, whose lookup would bring up
    // the unlock prompt. The account goes into the shell command and the comma-separated attribute
    // list as it is, so it has to be a plain id such as openai.
    const std::string command =
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.SearchItems "
        "dict:string:string:service,org.sonvera.Sonvera.setting-commands-test,account," +
        account + " 2>/dev/null";
    std::FILE * search = ::popen(command.c_str(), "r");
    if (!search)
        return false;
    std::string out;
    char chunk[256];
    // A long line arrives in pieces of at most 255 characters; joining them first keeps a path
    // that spans two pieces searchable.
    while (std::fgets(chunk, sizeof chunk, search) != nullptr)
        out += chunk;
    ::pclose(search);
    // Item paths lie below this prefix, and a reply without items has none.
    return out.find("/org/freedesktop/secrets/collection/") != std::string::npos;
}

// A key in a keyring that is locked after it was stored: the settings that main-thread commands load
// want it, and its lookup asks for the unlock; the commands answer meanwhile, and their writes leave
// the key in the keyring.
TEST(LockedKeyring, LoadingTheSettingsLeavesTheUnlockPromptOffTheMainThread) {
    if (std::getenv("SONVERA_KEYRING_LOCK_AFTER_STORING") == nullptr)
        GTEST_SKIP() << "needs a keyring to lock: run through with_keyring.sh with "
                        "SONVERA_KEYRING_LOCK_AFTER_STORING=1";
    world();
    const std::string key = "sk-stored-4f1a";
    auto keyring = settings::make_libsecret_store("org.sonvera.Sonvera.setting-commands-test");
    // The key goes in while the keyring is open, and only then is the collection locked. Both
    // steps are asserted before the thread starts, so an early return leaves no thread to join.
    ASSERT_TRUE(keyring->put("openai", key));
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);

    std::atomic<bool> main_thread_answered{false};
    std::atomic<bool> done{false};
    // Every prompt is dismissed once the main thread has answered, or after a while anyway, so that a
    // main thread held by one fails the test instead of hanging it.
    std::thread dismisser([&] {
        // Counts sightings in a row and starts again at zero when the prompt is gone, so each new
        // prompt gets its full time.
        int shown_for = 0;
        while (!done) {
            shown_for = prompt_shown() ? shown_for + 1 : 0;
            // More than 60 rounds with a 200 ms pause is at least 12 seconds, after which the
            // prompt is dismissed even if the main thread has not answered.
            if (shown_for > 0 && (main_thread_answered || shown_for > 60))
                (void)std::system(
                    "timeout 10 xdotool search --onlyvisible --class gcr-prompter windowactivate "
                    ">/dev/null 2>&1; sleep 0.3; timeout 10 xdotool key Escape >/dev/null 2>&1");
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_TRUE(call("change_post_process_model_setting", R"({"providerId":"openai","model":"m-2"})").ok);
    // The lookup that the load started is still waiting for the prompt once the command has answered.
    for (int i = 0; i < 600 && !prompt_shown(); ++i)
        std::this_thread::sleep_for(100ms);
    // Sampled before the flag is set, because from then on the dismisser may close the prompt at
    // any moment.
    const bool seen_while_answering = prompt_shown();
    EXPECT_TRUE(call("set_post_process_provider", R"({"providerId":"openai"})").ok);
    main_thread_answered = true;
    EXPECT_TRUE(seen_while_answering) << "the main thread answered without waiting for the unlock prompt";
    EXPECT_EQ(stored().post_process_models.at("openai"), "m-2");
    EXPECT_EQ(stored().post_process_provider_id, "openai");
    EXPECT_EQ(file_text().find(key), std::string::npos);
    // The dismisser has to keep running during this wait, since it is what closes the prompts that
    // are still open.
    for (int i = 0; i < 600 && prompt_shown(); ++i)
        std::this_thread::sleep_for(100ms);
    // The dismisser loops until this flag is set, so joining it first would never return.
    done = true;
    dismisser.join();
    EXPECT_TRUE(keyring_holds("openai")) << "the commands' writes left the key in the keyring";
}

} // namespace
} // namespace sonvera::commands::testing
