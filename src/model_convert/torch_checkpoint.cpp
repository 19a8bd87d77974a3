/*
 * Opens a PyTorch checkpoint, which is a zip holding a pickle and one member per tensor storage,
 * and delivers the bytes of its tensors. Opening finds the pickle, records where each storage
 * lies, reads the pickle into a tree, collects the tensors below the chosen subtree and checks
 * each against its storage. Reading then takes a tensor by index, checks its view again and copies
 * its elements out in row-major order. Sizes, offsets and strides come from the file, so they are
 * bounded before memory is reserved for them.
 */
#include "model_convert/torch_checkpoint.h"

#include "model_convert/pickle_reader.h"
#include "model_convert/zip_directory.h"

#include <cstring>

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// Real state dicts pickle to well under a megabyte.
constexpr uint64_t max_pickle_bytes = 32ull << 20;
// 256 GiB. It bounds the size of a tensor by its shape and, separately, the stretch of storage a
// strided view may read.
constexpr uint64_t max_tensor_bytes = 1ull << 38;
// A pickle may share one dict under many keys, so a walk of its tree can be far longer than the pickle;
// a state dict's tree has a few thousand entries and names of a few dozen bytes.
constexpr uint64_t max_walked_entries = 1'000'000;
// 64 MiB for all names of a walk together, because long keys in nested dicts are repeated in every
// name below them.
constexpr uint64_t max_name_bytes = 64ull << 20;

// Maps the storage class named in the pickle to an element type. A class outside this table makes
// the whole checkpoint fail to open instead of leaving its tensor out.
std::expected<ElementType, std::string> type_of_storage(std::string_view type) {
    static const std::map<std::string_view, ElementType> types{
        {"FloatStorage", ElementType::F32},     {"HalfStorage", ElementType::F16},
        {"BFloat16Storage", ElementType::BF16}, {"DoubleStorage", ElementType::F64},
        {"LongStorage", ElementType::I64},      {"IntStorage", ElementType::I32},
        {"CharStorage", ElementType::I8},       {"ByteStorage", ElementType::U8},
        {"BoolStorage", ElementType::BOOL}};
    auto it = types.find(type);
    if (it == types.end())
        return std::unexpected(fmt::format("storage type {} is not read", type));
    return it->second;
}

// A tensor as the pickle describes it, before its storage has been looked up. Offset and strides
// count elements, not bytes.
struct Found {
    TensorInfo info;
    std::string storage_key;
    uint64_t offset = 0;
    std::vector<uint64_t> stride;
};

struct Walk {
    std::vector<Found> found;
    uint64_t entries = 0;
    uint64_t name_bytes = 0;
};

// Walks the tree depth first and appends tensors in dict order, joining the keys with dots:
// "layer" holding "weight" gives "layer.weight". Only dicts are entered, so a tensor inside a list
// is not collected, and other values are passed over. The totals in `walk` run across the whole
// recursion.
std::expected<void, std::string> collect(const PickleValue & value, const std::string & name, Walk & walk) {
    if (auto * t = std::get_if<PickleTensor>(&value.value)) {
        auto type = type_of_storage(t->storage.type);
        if (!type)
            return std::unexpected(fmt::format("tensor {}: {}", name, type.error()));
        TensorInfo info{name, *type, {}};
        uint64_t bytes = element_size(*type);
        for (uint64_t n : t->shape) {
            // The byte count grows one dimension at a time: 4-byte elements in shape {1000, 80}
            // give 4, 4000, then 320000. The overflow test comes before the limit, because a
            // wrapped product could look small. The INT64_MAX test makes the cast below exact.
            if (n > static_cast<uint64_t>(INT64_MAX) || __builtin_mul_overflow(bytes, n, &bytes) ||
                bytes > max_tensor_bytes)
                return std::unexpected(fmt::format("tensor {}: too large", name));
            info.shape.push_back(static_cast<int64_t>(n));
        }
        walk.found.push_back({std::move(info), t->storage.key, t->offset, t->stride});
        return {};
    }
    if (auto * dict = std::get_if<PickleDict>(&value.value)) {
        for (const auto & [key, child] : dict->items) {
            auto * text = std::get_if<std::string>(&key->value);
            // Entries whose key is not a text have no name to offer, so they are skipped with
            // everything under them.
            if (!text)
                continue;
            std::string child_name = name.empty() ? *text : name + "." + *text;
            walk.name_bytes += child_name.size();
            // Counted before going down, so the walk stops at the limit even when shared dicts
            // would make it far longer.
            if (++walk.entries > max_walked_entries || walk.name_bytes > max_name_bytes)
                return std::unexpected("its dicts hold more entries than a state dict has");
            if (auto ok = collect(*child, child_name, walk); !ok)
                return ok;
        }
    }
    return {};
}

// Follows a dotted path one key at a time, and an empty path gives the root itself. It returns
// null when a key is missing or when a value on the way is not a dict. As every dot separates, a
// key that contains a dot cannot be reached.
const PickleValue * find_subtree(const PickleValue & root, std::string_view path) {
    const PickleValue * at = &root;
    while (!path.empty()) {
        size_t dot = path.find('.');
        auto * dict = std::get_if<PickleDict>(&at->value);
        if (!dict)
            return nullptr;
        at = find_key(*dict, path.substr(0, dot));
        if (!at)
            return nullptr;
        path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    }
    return at;
}

} // namespace

std::expected<TorchCheckpointReader, std::string> TorchCheckpointReader::open(const FileRange & archive,
                                                                              std::string_view subtree) {
    auto members = read_zip_directory(archive);
    if (!members)
        return std::unexpected(members.error());
    const ZipMember * pickle = nullptr;
    // The pickle must lie exactly one folder deep: the first slash has to be the one in front of
    // "data.pkl". For "archive/data.pkl", 16 characters long, that is position 7.
    for (const auto & m : *members)
        if (m.name.ends_with("/data.pkl") && m.name.find('/') == m.name.size() - 9)
            pickle = &m;
    if (!pickle)
        return std::unexpected(fmt::format("{}: not a torch checkpoint (no data.pkl)", archive.label()));
    // Drops the 8 characters of "data.pkl" and keeps the slash, so "archive/data.pkl" gives
    // "archive/".
    std::string prefix = pickle->name.substr(0, pickle->name.size() - 8);

    TorchCheckpointReader reader;
    reader.label_ = archive.label();
    for (const auto & m : *members) {
        // A checkpoint without this member is taken as little-endian. One that has it must say
        // exactly "little", since the elements are copied without swapping bytes.
        if (m.name == prefix + "byteorder") {
            auto range = archive.sub(m.data_offset, m.size);
            auto text = range ? range->read_all(16) : std::unexpected(range.error());
            if (!text)
                return std::unexpected(text.error());
            if (std::string(reinterpret_cast<const char *>(text->data()), text->size()) != "little")
                return std::unexpected(
                    fmt::format("{}: big-endian checkpoints are not read", archive.label()));
        } else if (m.name.starts_with(prefix + "data/")) {
            auto range = archive.sub(m.data_offset, m.size);
            if (!range)
                return std::unexpected(range.error());
            // The key is what follows "data/", 5 characters: "archive/data/0" is stored under "0",
            // the form in which the pickle names its storages.
            reader.storages_.emplace(m.name.substr(prefix.size() + 5), *range);
        }
    }
    auto range = archive.sub(pickle->data_offset, pickle->size);
    auto bytes = range ? range->read_all(max_pickle_bytes) : std::unexpected(range.error());
    if (!bytes)
        return std::unexpected(bytes.error());
    auto root = read_pickle(*bytes);
    if (!root)
        return std::unexpected(fmt::format("{}: {}", archive.label(), root.error()));
    // The tree moves into the reader before the search, because `top` below points into it.
    reader.root_ = std::move(*root);

    const PickleValue * top = find_subtree(*reader.root_, subtree);
    if (!top)
        return std::unexpected(fmt::format("{}: no dict under '{}'", archive.label(), subtree));
    Walk walk;
    if (auto ok = collect(*top, "", walk); !ok)
        return std::unexpected(fmt::format("{}: {}", archive.label(), ok.error()));
    // All views are checked before the next loop, which moves names, keys and strides out of the
    // found entries. That loop fills tensors_ and views_ in step, so one index serves both.
    for (const auto & f : walk.found)
        if (auto ok = reader.check_view(f.info, f.storage_key, f.offset, f.stride); !ok)
            return std::unexpected(ok.error());
    for (auto & f : walk.found) {
        reader.tensors_.push_back(std::move(f.info));
        reader.views_.push_back({std::move(f.storage_key), f.offset, std::move(f.stride)});
    }
    return reader;
}

// Returns the index of the last storage element the view touches, or an error if it does not fit.
// With offset 4, shape {2, 3} and strides {3, 1} this is 4 + 1*3 + 2*1 = 9, so the storage needs
// at least 10 elements. There must be one stride for each dimension.
std::expected<uint64_t, std::string>
TorchCheckpointReader::check_view(const TensorInfo & info, const std::string & storage_key, uint64_t offset,
                                  const std::vector<uint64_t> & stride) const {
    auto storage = storages_.find(storage_key);
    if (storage == storages_.end())
        return std::unexpected(fmt::format("{}: tensor {}: storage {} is not in the checkpoint", label_,
                                           info.name, storage_key));
    const size_t es = element_size(info.type);
    // The division rounds down, so a partial element at the end of a storage does not count: 10
    // bytes hold two 4-byte elements.
    const uint64_t storage_elements = storage->second.size() / es;
    const uint64_t count = info.element_count();
    // An empty tensor touches no element. It has to leave before the loop, where a dimension of 0
    // minus 1 would wrap to a huge number.
    if (count == 0)
        return offset;
    uint64_t last = offset; // the furthest element the view touches
    for (size_t d = 0; d < info.shape.size(); ++d) {
        uint64_t reach;
        if (__builtin_mul_overflow(static_cast<uint64_t>(info.shape[d]) - 1, stride[d], &reach) ||
            __builtin_add_overflow(last, reach, &last))
            return std::unexpected(fmt::format("{}: tensor {}: strides overflow", label_, info.name));
    }
    if (last >= storage_elements)
        return std::unexpected(fmt::format("{}: tensor {}: its view reaches past its storage ({} elements)",
                                           label_, info.name, storage_elements));
    // Nor does it hold more elements than its storage: one that repeats elements (a zero stride) would have
    // the converter write far more than the checkpoint holds.
    if (count > storage_elements)
        return std::unexpected(
            fmt::format("{}: tensor {}: its {} elements are more than its storage holds ({})", label_,
                        info.name, count, storage_elements));
    return last;
}

std::expected<std::vector<std::byte>, std::string> TorchCheckpointReader::read_raw(std::size_t index) const {
    // Checked here as well as in read_raw_into, because the buffer size on the next line already
    // needs the entry.
    if (index >= tensors_.size())
        return std::unexpected(fmt::format("{}: no tensor {}", label_, index));
    std::vector<std::byte> out(static_cast<size_t>(tensors_[index].byte_length()));
    if (auto ok = read_raw_into(index, out); !ok)
        return std::unexpected(ok.error());
    return out;
}

std::expected<void, std::string> TorchCheckpointReader::read_raw_into(std::size_t index,
                                                                      std::span<std::byte> out) const {
    if (index >= tensors_.size())
        return std::unexpected(fmt::format("{}: no tensor {}", label_, index));
    const TensorInfo & info = tensors_[index];
    const View & view = views_[index];
    const uint64_t count = info.element_count();
    const size_t es = element_size(info.type);
    // The buffer has to match exactly: a smaller one would be overrun by the copy below, and a
    // larger one would keep bytes that nobody filled.
    if (out.size() != count * es)
        return std::unexpected(fmt::format("{}: tensor {}: {} bytes asked for, {} held", label_, info.name,
                                           out.size(), count * es));
    auto checked = check_view(info, view.storage_key, view.offset, view.stride);
    if (!checked)
        return std::unexpected(checked.error());
    if (count == 0)
        return {};
    const uint64_t last = *checked;
    auto storage = storages_.find(view.storage_key);
    bool contiguous = true;
    uint64_t expected_stride = 1;
    // From the innermost dimension outwards, a packed tensor has as stride the product of the
    // sizes inside it: shape {2, 3} needs strides {3, 1}. A dimension of size 1 is never stepped
    // along, so its stride does not matter.
    for (size_t d = info.shape.size(); d-- > 0;) {
        if (info.shape[d] != 1 && view.stride[d] != expected_stride)
            contiguous = false;
        expected_stride *= static_cast<uint64_t>(info.shape[d]);
    }
    if (contiguous) // read in place
        return storage->second.read(view.offset * es, out);

    // Covers everything from the first to the last touched element, gaps included. Shape {2, 3}
    // with strides {1, 2} and offset 0 ends at element 5 and so spans 6 elements. A view with wide
    // strides can span far more than it holds, hence the separate limit.
    const uint64_t span_bytes = (last - view.offset + 1) * es;
    if (span_bytes > max_tensor_bytes)
        return std::unexpected(
            fmt::format("{}: tensor {}: its view spans too much storage", label_, info.name));
    std::vector<std::byte> raw(static_cast<size_t>(span_bytes));
    if (auto ok = storage->second.read(view.offset * es, raw); !ok)
        return std::unexpected(ok.error());
    const size_t dims = info.shape.size();
    std::vector<uint64_t> position_in(dims, 0);
    uint64_t position = 0;
    // Counts through the indices like an odometer, the last dimension fastest, while `position`
    // follows relative to the view's offset, where `raw` begins. A dimension that is full takes
    // back its steps and carries to the next one out. With shape {2, 3} and strides {1, 2} the
    // positions are 0, 2, 4, then 4 - 4 + 1 = 1, 3, 5.
    for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(out.data() + i * es, raw.data() + position * es, es);
        for (size_t d = dims; d-- > 0;) {
            if (++position_in[d] < static_cast<uint64_t>(info.shape[d])) {
                position += view.stride[d];
                break;
            }
            position -= (static_cast<uint64_t>(info.shape[d]) - 1) * view.stride[d];
            position_in[d] = 0;
        }
    }
    return {};
}

} // namespace sonvera::model_convert
