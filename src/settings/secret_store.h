#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::settings {

// The platform's store for secrets: one item per account (a provider id) under one service name.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::expected<void, std::string> put(std::string_view account, std::string_view secret) = 0;
    virtual std::expected<std::optional<std::string>, std::string> get(std::string_view account) = 0;
    virtual std::expected<void, std::string> remove(std::string_view account) = 0;
};

// Secrets held in this process only: the test double, and the fallback when no Secret Service answers.
class MemorySecretStore final : public SecretStore {
public:
    std::expected<void, std::string> put(std::string_view account, std::string_view secret) override;
    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override;
    std::expected<void, std::string> remove(std::string_view account) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> secrets_;
};

// The Secret Service through libsecret: items with the attributes "service" (the application's
// identifier) and "account". When no Secret Service answers on the session bus, secrets are kept in
// memory for the rest of the session and every put reports that it did not reach the secret store.
std::unique_ptr<SecretStore> make_libsecret_store(std::string service);

} // namespace sonvera::settings
