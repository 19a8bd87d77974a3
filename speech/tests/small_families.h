#pragma once

// Every family's small test model: the files the suite keeps in the tree, and the Moonshine model it
// writes (its path given by the caller).

#include "murmex.h"

#include <string>
#include <vector>

namespace murmex_test {

struct SmallFamily {
    const char * name;
    std::string path;
};

std::vector<SmallFamily> small_families(const std::string & moonshine_path);

// Loads a model on the CPU with the library's log silenced, for a child process's body; null (having
// said so on standard error) when it does not load.
murmex_model * load_quietly_on_cpu(const std::string & path);

} // namespace murmex_test
