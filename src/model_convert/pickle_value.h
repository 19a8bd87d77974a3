#pragma once
// The values a PyTorch state-dict pickle holds, as the restricted unpickler builds them. Nothing here
// refers to code: a global is only ever one of the few names the unpickler knows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace sonvera::model_convert {

struct PickleValue;
using PickleRef = std::shared_ptr<PickleValue>;

struct PickleNone {};
struct PickleBytes {
    std::string bytes;
};
struct PickleSequence {
    std::vector<PickleRef> items;
    bool tuple = false;
};
struct PickleDict {
    std::vector<std::pair<PickleRef, PickleRef>> items; // in insertion order; a repeated key replaces
    std::unordered_map<std::string, std::size_t> text_keys; // a text key's place in `items`
};
struct PickleGlobal {
    std::string module;
    std::string name;
};
// A storage named by persistent id: its element type (the class name, "FloatStorage") and its zip key.
struct PickleStorage {
    std::string type;
    std::string key;
    uint64_t elements = 0;
};
struct PickleTensor {
    PickleStorage storage;
    uint64_t offset = 0; // in elements
    std::vector<uint64_t> shape;
    std::vector<uint64_t> stride;
};

// An omegaconf object (a DictConfig, a ListConfig, a value node or their metadata) that its BUILD has not
// yet given its state; that BUILD replaces it by the plain data it holds.
struct PickleObject {
    PickleGlobal cls;
};

struct PickleValue {
    std::variant<PickleNone, bool, int64_t, double, std::string, PickleBytes, PickleSequence, PickleDict,
                 PickleGlobal, PickleStorage, PickleTensor, PickleObject>
        value;
    int depth = 0;       // nesting below this value
    bool placed = false; // held by a container: no longer changed, so depths stay exact
};

// The value stored under a text key of a dict, or null.
const PickleValue * find_key(const PickleDict & dict, std::string_view key);

} // namespace sonvera::model_convert
