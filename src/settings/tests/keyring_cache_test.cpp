// The cache in front of the keyring: the main thread never waits for a lookup, other threads do, and
// a lookup is made once.
#include "settings/keyring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace sonvera::settings {
namespace {

using namespace std::chrono_literals;

// A keyring whose lookups wait until the test opens it, as a locked one waits for its unlock prompt.
class GatedKeyring final : public SecretStore {
public:
    std::expected<void, std::string> put(std::string_view account, std::string_view secret) override {
        if (refuse_puts)
            return std::unexpected(std::string("refused"));
        return held.put(account, secret);
    }
    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
        ++lookups;
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
        if (fail_lookups)
            return std::unexpected(std::string("dismissed"));
        return held.get(account);
    }
    std::expected<void, std::string> remove(std::string_view account) override {
        return held.remove(account);
    }

    void open_now() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }

    MemorySecretStore held;
    std::atomic<int> lookups{0};
    std::atomic<bool> refuse_puts{false};
    std::atomic<bool> fail_lookups{false};

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

// Polls on the main thread until `done`, for at most a minute.
template <typename F> bool eventually(F done) {
    for (int i = 0; i < 6000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(KeyringCache, TheMainThreadReadsAbsentUntilTheLookupAnswersAndOtherThreadsWait) {
    auto keyring = std::make_shared<GatedKeyring>();
    ASSERT_TRUE(keyring->held.put("groq", "gsk-1"));
    auto cache = make_keyring_cache(keyring, std::this_thread::get_id());

    // The keyring is still shut: the main thread is answered at once, twice, with one lookup under way.
    EXPECT_EQ(cache->get("groq").value(), std::nullopt);
    EXPECT_EQ(cache->get("groq").value(), std::nullopt);
    auto other = std::async(std::launch::async, [&] { return cache->get("groq"); });
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout) << "another thread waits for the lookup";

    keyring->open_now();
    EXPECT_EQ(other.get().value(), "gsk-1");
    EXPECT_TRUE(eventually([&] { return cache->get("groq").value() == "gsk-1"; }));
    EXPECT_EQ(keyring->lookups, 1) << "the waiting thread took the lookup's answer";
}

TEST(KeyringCache, PutsAndRemovesSettleTheSecretAndARefusedPutKeepsTheOldOne) {
    auto keyring = std::make_shared<GatedKeyring>();
    keyring->open_now();
    auto cache = make_keyring_cache(keyring, std::this_thread::get_id());

    ASSERT_TRUE(cache->put("openai", "sk-new"));
    EXPECT_EQ(cache->get("openai").value(), "sk-new");
    keyring->refuse_puts = true;
    EXPECT_FALSE(cache->put("openai", "sk-refused"));
    EXPECT_EQ(cache->get("openai").value(), "sk-new");
    ASSERT_TRUE(cache->remove("openai"));
    EXPECT_EQ(cache->get("openai").value(), std::nullopt);
    EXPECT_EQ(keyring->lookups, 0) << "what was put or removed is known without a lookup";
}

TEST(KeyringCache, AFailedLookupIsNotRepeatedOnTheMainThreadButAnotherThreadRetries) {
    auto keyring = std::make_shared<GatedKeyring>();
    ASSERT_TRUE(keyring->held.put("groq", "gsk-1"));
    keyring->fail_lookups = true;
    keyring->open_now();
    auto cache = make_keyring_cache(keyring, std::this_thread::get_id());

    EXPECT_EQ(cache->get("groq").value(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return keyring->lookups == 1; }));
    EXPECT_EQ(cache->get("groq").value(), std::nullopt);
    EXPECT_EQ(keyring->lookups, 1);

    keyring->fail_lookups = false;
    auto retried = std::async(std::launch::async, [&] { return cache->get("groq"); }).get();
    EXPECT_EQ(retried.value(), "gsk-1");
    EXPECT_EQ(cache->get("groq").value(), "gsk-1");
}

} // namespace
} // namespace sonvera::settings
