/*
 * Wraps a secret store and remembers its answers per account. The state sits in a shared Kept
 * block, so detached lookup threads can finish after the cache is destroyed. A get that finds no
 * usable entry marks the account as reading, releases the mutex, asks the keyring and records the
 * answer, which wakes the waiting threads. put and remove go to the keyring first and then settle
 * the entry.
 */
#include "settings/keyring_cache.h"

#include "settings/log.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace sonvera::settings {
namespace {

// No entry means nobody has asked yet. A known entry without a secret means the keyring answered
// that it holds none, which is remembered like any other answer; failed means the lookup gave an
// error.
struct Entry {
    enum class State { reading, known, failed } state = State::reading;
    std::optional<std::string> secret;
};

// Shared with the lookup threads, which may outlive the store.
struct Kept {
    std::shared_ptr<SecretStore> keyring;
    std::mutex mutex;
    std::condition_variable answered;
    std::map<std::string, Entry, std::less<>> entries;

    // Records a lookup's answer unless a put or remove has settled the secret meanwhile.
    void record(const std::string & account,
                const std::expected<std::optional<std::string>, std::string> & found) {
        std::lock_guard lock(mutex);
        auto & entry = entries[account];
        // Without this check, a slow lookup begun before a put would replace the new secret with
        // the old one.
        if (entry.state == Entry::State::reading)
            entry = found ? Entry{Entry::State::known, *found} : Entry{Entry::State::failed, std::nullopt};
        answered.notify_all();
    }
};

class KeyringCache final : public SecretStore {
public:
    KeyringCache(std::shared_ptr<SecretStore> keyring, std::thread::id never_waits)
        : kept_(std::make_shared<Kept>()), never_waits_(never_waits) {
        kept_->keyring = std::move(keyring);
    }

    std::expected<void, std::string> put(std::string_view account, std::string_view secret) override {
        auto stored = kept_->keyring->put(account, secret);
        if (stored)
            settle(account, std::string(secret));
        return stored;
    }

    std::expected<std::optional<std::string>, std::string> get(std::string_view account_view) override {
        const std::string account(account_view);
        std::unique_lock lock(kept_->mutex);
        auto found = kept_->entries.find(account);
        if (std::this_thread::get_id() == never_waits_) {
            // A failed entry also reads as absent here and is not retried on this thread; a get on
            // another thread retries it.
            if (found != kept_->entries.end())
                return found->second.state == Entry::State::known ? found->second.secret : std::nullopt;
            kept_->entries.emplace(account, Entry{});
            // Needed before the call below: if no thread can be started, record locks the same
            // mutex on this thread.
            lock.unlock();
            look_up_in_background(account);
            return std::optional<std::string>{};
        }
        // The entry is looked up again on each wake, as it may have changed while the lock was
        // released. After a failure the first waiter to wake sets reading again, so the others go
        // on waiting instead of asking the keyring too.
        kept_->answered.wait(lock, [&] {
            found = kept_->entries.find(account);
            return found == kept_->entries.end() || found->second.state != Entry::State::reading;
        });
        if (found != kept_->entries.end() && found->second.state == Entry::State::known)
            return found->second.secret;
        kept_->entries.insert_or_assign(account, Entry{});
        lock.unlock();
        auto read = kept_->keyring->get(account);
        kept_->record(account, read);
        return read;
    }

    std::expected<void, std::string> remove(std::string_view account) override {
        auto removed = kept_->keyring->remove(account);
        if (removed)
            settle(account, std::nullopt);
        return removed;
    }

private:
    void settle(std::string_view account, std::optional<std::string> secret) {
        std::lock_guard lock(kept_->mutex);
        // Replaces an entry in any state, even reading; the lookup under way then finds it settled
        // and drops its answer.
        kept_->entries.insert_or_assign(std::string(account), Entry{Entry::State::known, std::move(secret)});
        kept_->answered.notify_all();
    }

    void look_up_in_background(const std::string & account) {
        try {
            // Detached: a lookup may wait for an unlock prompt that is never answered.
            std::thread([kept = kept_, account] {
                auto read = kept->keyring->get(account);
                if (!read)
                    settings_log().warn("Could not read the API key of provider '{}': {}", account,
                                        read.error());
                kept->record(account, read);
            }).detach();
        } catch (const std::system_error & e) {
            // Marks the entry failed, since threads waiting on it would otherwise never wake.
            kept_->record(account, std::unexpected(std::string("no thread for the lookup: ") + e.what()));
        }
    }

    std::shared_ptr<Kept> kept_;
    std::thread::id never_waits_;
};

} // namespace

std::unique_ptr<SecretStore> make_keyring_cache(std::shared_ptr<SecretStore> keyring,
                                                std::thread::id never_waits) {
    return std::make_unique<KeyringCache>(std::move(keyring), never_waits);
}

} // namespace sonvera::settings
