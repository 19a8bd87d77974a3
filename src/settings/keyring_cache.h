#pragma once

#include "settings/secret_store.h"

#include <memory>
#include <thread>

namespace sonvera::settings {

// A secret store that keeps what it has read, so that a locked keyring asks to be unlocked once and not
// on every load of the settings. The thread `never_waits` (the window's) never waits for the keyring:
// a secret it asks for that has not been read yet is looked up on a thread of its own and reads as
// absent until that lookup has answered. Other threads wait for a lookup under way, and retry one that
// failed. A successful put or remove updates what is kept.
std::unique_ptr<SecretStore> make_keyring_cache(std::shared_ptr<SecretStore> keyring,
                                                std::thread::id never_waits);

} // namespace sonvera::settings
