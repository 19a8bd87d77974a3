#pragma once
// A torch.save checkpoint (the zip format: <name>/data.pkl, <name>/data/<key> storages, byteorder): the
// pickled object, restricted to what state dicts hold, and each tensor read alone from its storage.

#include "model_convert/checkpoint.h"
#include "model_convert/file_range.h"
#include "model_convert/pickle_value.h"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

class TorchCheckpointReader : public CheckpointReader {
public:
    // `subtree` picks a dict inside the pickled object by its dotted keys ("state_dict"); the tensors
    // under it are listed with their names below it, nested dicts joined by ".". Values that are not
    // tensors are left out.
    static std::expected<TorchCheckpointReader, std::string> open(const FileRange & archive,
                                                                  std::string_view subtree = {});

    const std::vector<TensorInfo> & tensors() const override { return tensors_; }
    // A strided or offset view is gathered into contiguous elements; every element it touches is
    // checked to lie inside its storage.
    std::expected<std::vector<std::byte>, std::string> read_raw(std::size_t index) const override;
    std::expected<void, std::string> read_raw_into(std::size_t index,
                                                   std::span<std::byte> out) const override;

    // The whole pickled object, for the values beside the tensors ({"state": ..., "settings": ...}).
    const PickleValue & root() const { return *root_; }

private:
    struct View {
        std::string storage_key;
        uint64_t offset = 0;
        std::vector<uint64_t> stride;
    };
    TorchCheckpointReader() = default;
    // The furthest element of its storage a tensor's view touches, once the view is known to lie inside it.
    std::expected<uint64_t, std::string> check_view(const TensorInfo & info, const std::string & storage_key,
                                                    uint64_t offset,
                                                    const std::vector<uint64_t> & stride) const;

    std::string label_;
    PickleRef root_;
    std::map<std::string, FileRange> storages_;
    std::vector<TensorInfo> tensors_;
    std::vector<View> views_;
};

} // namespace sonvera::model_convert
