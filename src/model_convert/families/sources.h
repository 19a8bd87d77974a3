#pragma once

// Pieces the family converters share: tensor sources over an open checkpoint, and checks on it.

#include "model_convert/checkpoint.h"
#include "model_convert/gguf_builder.h"
#include "model_convert/name_map.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

using SharedCheckpoint = std::shared_ptr<const CheckpointReader>;

// The tensor's float32 values, read when the builder asks for them.
TensorSource read_tensor(SharedCheckpoint checkpoint, std::size_t index);
// The same with `transform` applied to the values.
TensorSource read_tensor(SharedCheckpoint checkpoint, std::size_t index,
                         std::function<void(std::vector<float> &)> transform);
// Values computed by the converter itself.
TensorSource computed(std::vector<float> values);

// A tensor to declare once a converter has them all (in our names' order, as the Python writer sorts them).
struct PlannedTensor {
    std::string name;
    std::vector<std::int64_t> shape;
    TensorKind kind;
    TensorSource source;
};

// "source lacks tensors: ..." for the first twenty of `names` the checkpoint does not have.
std::expected<void, std::string> require_tensors(const CheckpointReader & checkpoint,
                                                 const std::vector<std::string> & names);

// The shape of a tensor the caller has required.
const std::vector<std::int64_t> & shape_of(const CheckpointReader & checkpoint, std::string_view name);

// Every tensor name, in the checkpoint's order.
std::vector<std::string> tensor_names(const CheckpointReader & checkpoint);

// Whether two tensors hold the same values (same shape; bytes compared when the types agree).
std::expected<bool, std::string> same_values(const CheckpointReader & checkpoint, std::string_view a,
                                             std::string_view b);

// Refuses a checkpoint whose saved output head differs from its token embedding (the model file ties them).
std::expected<void, std::string> require_tied_head(const CheckpointReader & checkpoint, std::string_view head,
                                                   std::string_view embedding);

struct SizeKey {
    std::string key;
    std::int64_t value;
};

// Sets each key as UINT32, in order; a value outside uint32 fails naming its key.
std::expected<void, std::string> set_sizes(GgufBuilder & builder, std::initializer_list<SizeKey> keys);

// A name map over rule texts (source, ours) that the caller keeps alive, and patterns to ignore.
NameMap name_map_of(const std::vector<std::pair<std::string, std::string>> & rules,
                    std::vector<std::string_view> ignored);

// "source lacks tensors: ..." for the first twenty of `names` that no renamed tensor is called.
std::expected<void, std::string> require_targets(const std::vector<Renamed> & renamed,
                                                 const std::vector<std::string> & names);

// Declares each renamed tensor with its checkpoint shape, stored by the kind `kind_of` gives it.
using KindOf = TensorKind (*)(std::string_view name, const std::vector<std::int64_t> & shape);
std::expected<void, std::string> add_renamed_tensors(GgufBuilder & builder,
                                                     const SharedCheckpoint & checkpoint,
                                                     const std::vector<Renamed> & renamed, KindOf kind_of);

} // namespace sonvera::model_convert
