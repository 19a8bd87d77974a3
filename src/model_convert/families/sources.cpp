/*
 * Supplies the steps between an open checkpoint and a GgufBuilder: functions that yield tensor
 * values on demand, checks on which tensors exist and agree, and loops that write sizes and
 * tensors. Tensor sources share ownership of the checkpoint, so they can outlive the converter
 * that made them, and the data is read when the builder calls them. The checks look at source
 * names before the renaming or at our names after it. Errors come back as text, and the writing
 * loops stop at the first one, leaving the earlier entries in the builder.
 */
#include "model_convert/families/sources.h"

#include "model_convert/config_json.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sonvera::model_convert {

TensorSource read_tensor(SharedCheckpoint checkpoint, std::size_t index) {
    return [checkpoint = std::move(checkpoint), index] { return checkpoint->read_f32(index); };
}

// The transform runs on a fresh copy at each call, and only when the read succeeded; a read error
// passes through unchanged.
TensorSource read_tensor(SharedCheckpoint checkpoint, std::size_t index,
                         std::function<void(std::vector<float> &)> transform) {
    return [checkpoint = std::move(checkpoint), index,
            transform = std::move(transform)]() -> std::expected<std::vector<float>, std::string> {
        auto values = checkpoint->read_f32(index);
        if (values) {
            transform(*values);
        }
        return values;
    };
}

// The closure owns the values and returns a copy, so the source can be called more than once.
TensorSource computed(std::vector<float> values) {
    return
        [values = std::move(values)]() -> std::expected<std::vector<float>, std::string> { return values; };
}

std::expected<void, std::string> require_tensors(const CheckpointReader & checkpoint,
                                                 const std::vector<std::string> & names) {
    std::vector<std::string> missing;
    for (const auto & name : names) {
        // Names past the twentieth are left out of the message, which keeps it short when the
        // wrong checkpoint is given.
        if (!checkpoint.find(name) && missing.size() < 20) {
            missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    return {};
}

const std::vector<std::int64_t> & shape_of(const CheckpointReader & checkpoint, std::string_view name) {
    return checkpoint.info(name)->shape;
}

std::vector<std::string> tensor_names(const CheckpointReader & checkpoint) {
    std::vector<std::string> names;
    names.reserve(checkpoint.tensors().size());
    for (const auto & t : checkpoint.tensors()) {
        names.push_back(t.name);
    }
    return names;
}

// Goes from cheap to costly: existence, shape, then the data. An error means the comparison could
// not be made; false means the tensors differ.
std::expected<bool, std::string> same_values(const CheckpointReader & checkpoint, std::string_view a,
                                             std::string_view b) {
    const auto ia = checkpoint.find(a);
    const auto ib = checkpoint.find(b);
    if (!ia || !ib) {
        return std::unexpected(fmt::format("source lacks {} or {}", a, b));
    }
    const TensorInfo & ta = checkpoint.tensors()[*ia];
    const TensorInfo & tb = checkpoint.tensors()[*ib];
    // Shapes are compared first, so {2, 3} and {3, 2} differ even with identical bytes.
    if (ta.shape != tb.shape) {
        return false;
    }
    // Equal types are compared byte by byte, so 0.0 and -0.0 differ here, while the float
    // comparison further down takes them as equal.
    if (ta.type == tb.type) {
        auto ra = checkpoint.read_raw(*ia);
        auto rb = checkpoint.read_raw(*ib);
        if (!ra || !rb) {
            return std::unexpected(ra ? rb.error() : ra.error());
        }
        return *ra == *rb;
    }
    auto fa = checkpoint.read_f32(*ia);
    auto fb = checkpoint.read_f32(*ib);
    if (!fa || !fb) {
        return std::unexpected(fa ? fb.error() : fa.error());
    }
    return *fa == *fb;
}

std::expected<void, std::string> require_tied_head(const CheckpointReader & checkpoint, std::string_view head,
                                                   std::string_view embedding) {
    // A checkpoint without a saved head has nothing to contradict the tie, so it passes. If the
    // head is there but the embedding is not, same_values returns the error.
    if (!checkpoint.find(head)) {
        return {};
    }
    auto same = same_values(checkpoint, head, embedding);
    if (!same) {
        return std::unexpected(same.error());
    }
    if (!*same) {
        return std::unexpected(
            fmt::format("{} differs from the token embedding: the head is not tied", head));
    }
    return {};
}

std::expected<void, std::string> set_sizes(GgufBuilder & builder, std::initializer_list<SizeKey> keys) {
    for (const auto & [key, value] : keys) {
        auto u = to_u32(value, key);
        if (!u) {
            return std::unexpected(u.error());
        }
        builder.u32(key, *u);
    }
    return {};
}

NameMap name_map_of(const std::vector<std::pair<std::string, std::string>> & rules,
                    std::vector<std::string_view> ignored) {
    std::vector<NameRule> views;
    // Bound by reference on purpose: the rules keep views of these strings, and a copy made by the
    // loop would leave them dangling.
    for (const auto & [source, target] : rules) {
        views.push_back({source, target});
    }
    return NameMap(std::move(views), std::move(ignored));
}

// The counterpart of require_tensors for after the renaming: it looks for our names among the
// targets, so it holds whichever source spelling the checkpoint used.
std::expected<void, std::string> require_targets(const std::vector<Renamed> & renamed,
                                                 const std::vector<std::string> & names) {
    std::vector<std::string> missing;
    for (const auto & name : names) {
        if (missing.size() < 20 &&
            std::ranges::none_of(renamed, [&](const Renamed & r) { return r.target == name; })) {
            missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(fmt::format("source lacks tensors: {}", fmt::join(missing, ", ")));
    }
    return {};
}

std::expected<void, std::string> add_renamed_tensors(GgufBuilder & builder,
                                                     const SharedCheckpoint & checkpoint,
                                                     const std::vector<Renamed> & renamed, KindOf kind_of) {
    for (const Renamed & r : renamed) {
        // Relies on the renamed list having been made from this checkpoint's own names.
        const std::size_t index = *checkpoint->find(r.source);
        std::vector<std::int64_t> shape = checkpoint->tensors()[index].shape;
        // The kind is taken before the shape is moved into the builder.
        const TensorKind kind = kind_of(r.target, shape);
        if (auto ok = builder.tensor(r.target, std::move(shape), kind, read_tensor(checkpoint, index)); !ok) {
            return ok;
        }
    }
    return {};
}

} // namespace sonvera::model_convert
