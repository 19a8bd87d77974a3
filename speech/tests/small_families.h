#pragma once

// Every family's small test model: the files the suite keeps in the tree, and the Moonshine model it
// writes (its path given by the caller).

#include <string>
#include <vector>

namespace murmex_test {

struct SmallFamily {
    const char * name;
    std::string path;
};

std::vector<SmallFamily> small_families(const std::string & moonshine_path);

} // namespace murmex_test
