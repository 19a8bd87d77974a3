/*
 * Checks the secret stores through the same put, get and remove calls: against a real Secret
 * Service, without one, and purely in memory. Each libsecret test has an environment variable that
 * tells whether the session suits it, and skips without it. Results are std::expected: a missing
 * item is a success holding nullopt, while value() throws on a failed call.
 */
#include "settings/secret_store.h"

#include "settings/store.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sonvera::settings {
namespace {

// Runs only inside a private session bus with gnome-keyring (see with_keyring.sh).
TEST(Libsecret, StoresLooksUpAndDeletesOneItemPerProvider) {
    if (std::getenv("SONVERA_TEST_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "needs a Secret Service; run through with_keyring.sh";
    auto store = make_libsecret_store(std::string(secret_service_name));
    ASSERT_TRUE(store->put("openai", "sk-one").has_value());
    ASSERT_TRUE(store->put("groq", "gsk-two").has_value());
    EXPECT_EQ(store->get("openai").value(), "sk-one");
    // A second put under the same account replaces the item, and groq's item must come through
    // untouched.
    ASSERT_TRUE(store->put("openai", "sk-replaced").has_value());
    EXPECT_EQ(store->get("openai").value(), "sk-replaced");
    EXPECT_EQ(store->get("groq").value(), "gsk-two");
    ASSERT_TRUE(store->remove("openai").has_value());
    EXPECT_EQ(store->get("openai").value(), std::nullopt);
    EXPECT_EQ(store->get("anthropic").value(), std::nullopt);
    // Another service's items are not ours.
    auto other = make_libsecret_store("org.example.Other");
    EXPECT_EQ(other->get("groq").value(), std::nullopt);
}

// Runs only with the session bus pointing nowhere.
TEST(LibsecretAbsent, KeysLiveInMemoryAndEveryPutReportsIt) {
    if (std::getenv("SONVERA_TEST_NO_SECRET_SERVICE") == nullptr)
        GTEST_SKIP() << "needs a session without a Secret Service";
    auto store = make_libsecret_store(std::string(secret_service_name));
    auto put = store->put("openai", "sk-memory");
    // The put reports failure although the key is kept, so callers must take this error as not
    // stored for good, not as lost.
    ASSERT_FALSE(put.has_value());
    EXPECT_NE(put.error().find("kept in memory"), std::string::npos);
    EXPECT_EQ(store->get("openai").value(), "sk-memory");
    ASSERT_TRUE(store->remove("openai").has_value());
    EXPECT_EQ(store->get("openai").value(), std::nullopt);
}

TEST(MemorySecrets, PutGetRemove) {
    MemorySecretStore store;
    ASSERT_TRUE(store.put("a", "1").has_value());
    EXPECT_EQ(store.get("a").value(), "1");
    ASSERT_TRUE(store.remove("a").has_value());
    EXPECT_EQ(store.get("a").value(), std::nullopt);
}

} // namespace
} // namespace sonvera::settings
