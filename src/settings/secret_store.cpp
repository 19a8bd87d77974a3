/*
 * Stores, reads and deletes one secret per account, either in a map inside the process or in the
 * desktop's Secret Service through libsecret. The libsecret-backed store starts out talking to the
 * service and turns to its own embedded map the first time an error tells it that no service is
 * there. That switch is one way, so later calls go straight to the map without touching the bus.
 * Both kinds report failure through std::expected, and reading an account that has no secret is a
 * success with an empty optional.
 */
#include "settings/secret_store.h"

#include "settings/log.h"

#include <libsecret/secret.h>

namespace sonvera::settings {

std::expected<void, std::string> MemorySecretStore::put(std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    secrets_.insert_or_assign(std::string(account), std::string(secret));
    return {};
}

std::expected<std::optional<std::string>, std::string> MemorySecretStore::get(std::string_view account) {
    std::lock_guard lock(mutex_);
    auto found = secrets_.find(account);
    if (found == secrets_.end())
        return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
}

std::expected<void, std::string> MemorySecretStore::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    // An account without a secret is left alone and still answered as success.
    if (auto found = secrets_.find(account); found != secrets_.end())
        secrets_.erase(found);
    return {};
}

namespace {

const SecretSchema * api_key_schema() {
    // Being static, the schema outlives the calls that use it. Its attribute names must match
    // those passed to the store, lookup and clear calls. With SECRET_SCHEMA_NONE the schema name
    // takes part in matching too, so renaming it would leave saved items unfindable.
    static const SecretSchema schema = {"org.sonvera.Sonvera.ApiKey",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, {}}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// unique_ptr skips its deleter for null, so a GError pointer that libsecret left null can be
// wrapped without a check.
struct ErrorDeleter {
    void operator()(GError * e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct PasswordDeleter {
    void operator()(gchar * p) const { secret_password_free(p); }
};

// No Secret Service on the bus at all (as opposed to a refused or failed request).
bool service_missing(const GError * e) {
    return (e->domain == G_DBUS_ERROR &&
            (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
             e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_NO_SERVER ||
             e->code == G_DBUS_ERROR_FILE_NOT_FOUND)) ||
           (e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_NOT_FOUND ||
                                        e->code == G_IO_ERROR_NOT_SUPPORTED || e->code == G_IO_ERROR_FAILED));
}

class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

    std::expected<void, std::string> put(std::string_view account_view, std::string_view secret) override {
        // libsecret takes null-terminated strings, which a string_view does not promise, hence the
        // copies.
        std::string account(account_view);
        if (in_memory())
            return keep_in_memory(account, secret);
        std::string label = "Sonvera API key (" + account + ")";
        std::string value(secret);
        GError * raw = nullptr;
        // The attributes are variadic name and value pairs and must end with nullptr. The call
        // blocks, and mutex_ is not held meanwhile, so other threads can still check in_memory().
        const gboolean stored = secret_password_store_sync(
            api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &raw,
            "service", service_.c_str(), "account", account.c_str(), nullptr);
        ErrorPtr error(raw);
        if (stored && !error)
            return {};
        // A store that fails without an error of its own is still a failure, never a saved key.
        if (!error)
            return std::unexpected(std::string("secret store: the key was not stored"));
        if (service_missing(error.get())) {
            switch_to_memory(error->message);
            return keep_in_memory(account, secret);
        }
        return std::unexpected(std::string("secret store: ") + error->message);
    }

    std::expected<std::optional<std::string>, std::string> get(std::string_view account_view) override {
        std::string account(account_view);
        if (in_memory())
            return memory_.get(account);
        GError * raw = nullptr;
        std::unique_ptr<gchar, PasswordDeleter> found(
            secret_password_lookup_sync(api_key_schema(), nullptr, &raw, "service", service_.c_str(),
                                        "account", account.c_str(), nullptr));
        ErrorPtr error(raw);
        // A null result stands for both a missing item and a failed lookup, so the error has to be
        // examined first.
        if (error) {
            if (service_missing(error.get())) {
                switch_to_memory(error->message);
                return memory_.get(account);
            }
            return std::unexpected(std::string("secret store: ") + error->message);
        }
        if (!found)
            return std::optional<std::string>{};
        return std::optional<std::string>{std::string(found.get())};
    }

    std::expected<void, std::string> remove(std::string_view account_view) override {
        std::string account(account_view);
        if (in_memory())
            return memory_.remove(account);
        GError * raw = nullptr;
        // The boolean result is ignored because false without an error only means that nothing
        // matched, which counts as success here as it does in the map.
        secret_password_clear_sync(api_key_schema(), nullptr, &raw, "service", service_.c_str(), "account",
                                   account.c_str(), nullptr);
        ErrorPtr error(raw);
        if (!error)
            return {};
        if (service_missing(error.get())) {
            switch_to_memory(error->message);
            return memory_.remove(account);
        }
        return std::unexpected(std::string("secret store: ") + error->message);
    }

private:
    bool in_memory() {
        std::lock_guard lock(mutex_);
        return in_memory_;
    }

    void switch_to_memory(const char * why) {
        std::lock_guard lock(mutex_);
        // Two threads can both find the service missing; testing the flag under the lock lets only
        // the first one log the warning.
        if (!in_memory_)
            settings_log().warn(
                "No secret service available ({}); API keys are kept in memory for this session", why);
        in_memory_ = true;
    }

    // Answers with an error although the secret was kept and get will return it. The caller
    // thereby learns that it will not outlast the process and can hold on to a durable copy, as
    // migrate does with keys from the settings file.
    std::expected<void, std::string> keep_in_memory(const std::string & account, std::string_view secret) {
        (void)memory_.put(account, secret);
        return std::unexpected(
            std::string("no secret service available: the API key is kept in memory for this session only"));
    }

    std::string service_;
    std::mutex mutex_;
    bool in_memory_ = false;
    MemorySecretStore memory_;
};

} // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string service) {
    // Nothing contacts the bus here; a missing service shows only at the first put, get or remove.
    return std::make_unique<LibsecretStore>(std::move(service));
}

} // namespace sonvera::settings
