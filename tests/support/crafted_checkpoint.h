#pragma once
// Checkpoint files as an attacker would craft them, for the tests that prove a stranger's file cannot
// take the application down.

#include <string>

namespace test_support {

// A zip that stores one entry uncompressed, as torch saves a checkpoint.
std::string stored_zip(const std::string & name, const std::string & data);

// A torch checkpoint whose pickle is a dict that holds itself through the memo (12 bytes).
std::string self_referencing_torch_checkpoint();

} // namespace test_support
