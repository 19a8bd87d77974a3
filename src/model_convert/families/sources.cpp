#include "model_convert/families/sources.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sonvera::model_convert {

TensorSource read_tensor(SharedCheckpoint checkpoint, std::size_t index) {
    return [checkpoint = std::move(checkpoint), index] { return checkpoint->read_f32(index); };
}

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

TensorSource computed(std::vector<float> values) {
    return
        [values = std::move(values)]() -> std::expected<std::vector<float>, std::string> { return values; };
}

std::expected<void, std::string> require_tensors(const CheckpointReader & checkpoint,
                                                 const std::vector<std::string> & names) {
    std::vector<std::string> missing;
    for (const auto & name : names) {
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

std::expected<bool, std::string> same_values(const CheckpointReader & checkpoint, std::string_view a,
                                             std::string_view b) {
    const auto ia = checkpoint.find(a);
    const auto ib = checkpoint.find(b);
    if (!ia || !ib) {
        return std::unexpected(fmt::format("source lacks {} or {}", a, b));
    }
    const TensorInfo & ta = checkpoint.tensors()[*ia];
    const TensorInfo & tb = checkpoint.tensors()[*ib];
    if (ta.shape != tb.shape) {
        return false;
    }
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

} // namespace sonvera::model_convert
