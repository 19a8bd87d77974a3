/*
 * Runs one conversion from request to written model file. The request's family and quantisation
 * are resolved first, the family then builds the model's contents from the source folder, and the
 * builder writes them out. convert_checkpoint wraps that whole run so that running out of memory
 * ends as an error text.
 */
#include "model_convert/convert.h"

#include "model_convert/family.h"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace sonvera::model_convert {
namespace {

std::expected<void, std::string>
convert_unguarded(const ConvertRequest & request,
                  const std::function<void(const ConvertProgress &)> & progress,
                  const std::function<bool()> & cancelled) {
    const Family * family = find_family(request.converter);
    if (family == nullptr) {
        return std::unexpected(fmt::format("no converter for the model family {:?}", request.converter));
    }
    const auto file_type = file_type_from_key(request.quantisation);
    if (!file_type) {
        return std::unexpected(fmt::format("unknown quantisation {:?}", request.quantisation));
    }
    std::error_code ec;
    // With an error code this does not throw; a folder that cannot be examined is reported as
    // missing too.
    if (!std::filesystem::is_directory(request.source_dir, ec)) {
        return std::unexpected(
            fmt::format("the checkpoint folder {} does not exist", request.source_dir.string()));
    }
    auto builder = family->build(request.source_dir, *file_type);
    if (!builder) {
        return std::unexpected(builder.error());
    }
    for (const auto & [key, value] : request.metadata) {
        builder->string(key, value);
    }
    // build() is not given the callback, so a cancel made while it runs is noticed here. Both
    // callbacks may be empty, and calling an empty std::function would throw.
    if (cancelled && cancelled()) {
        return std::unexpected("cancelled");
    }
    const std::size_t total = builder->tensor_count();
    if (progress) {
        progress({0, total});
    }
    return builder->write(
        request.output,
        [&](std::size_t done, std::size_t all) {
            if (progress) {
                progress({done, all});
            }
        },
        cancelled);
}

} // namespace

// The readers bound what a file may ask for, but a checkpoint too large for this machine still ends as an
// error rather than taking the process down.
std::expected<void, std::string>
convert_checkpoint(const ConvertRequest & request,
                   const std::function<void(const ConvertProgress &)> & progress,
                   const std::function<bool()> & cancelled) {
    // Called from the handlers, after unwinding has destroyed the builder. For "a.bin" it removes
    // "a.bin.partial", and the error code keeps a failed removal from throwing.
    const auto out_of_memory = [&request] {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(request.output.string() + ".partial"), ec);
        return std::unexpected("the conversion needs more memory than it could have");
    };
    try {
        return convert_unguarded(request, progress, cancelled);
    } catch (const std::bad_alloc &) {
        return out_of_memory();
    } catch (const std::length_error &) {
        // Standard containers throw this, not bad_alloc, when asked for more than max_size()
        // elements.
        return out_of_memory();
    }
}

bool has_converter(std::string_view converter) {
    return find_family(converter) != nullptr;
}

std::vector<SourceFile> source_files(std::string_view converter) {
    const Family * family = find_family(converter);
    if (family == nullptr) {
        return {};
    }
    return {family->files.begin(), family->files.end()};
}

} // namespace sonvera::model_convert
