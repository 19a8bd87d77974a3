#pragma once

// Writes one model file: metadata keys, the token list and tensors stored by kind, as the Python
// converters' writer does (same key types, same type rules, same layout, so both write the same bytes).
// Tensors are declared with a source that produces their float32 values; `write` puts the header with
// every tensor's info first and then asks each source in turn, so only one tensor's data is held at a
// time. The file is written as `<output>.partial` and renamed into place when complete.

#include "model_convert/file_type.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

// A tensor's float32 values, outermost dimension first; asked for once, when its data is written.
using TensorSource = std::function<std::expected<std::vector<float>, std::string>()>;

// A tensor's bytes exactly as stored (a tensor copied from another model file); asked for once.
using RawTensorSource = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;

// Called after each tensor's data is written.
using WriteProgress = std::function<void(std::size_t tensors_done, std::size_t tensors_total)>;

class GgufBuilder {
public:
    explicit GgufBuilder(FileType file_type);
    GgufBuilder(GgufBuilder &&) noexcept;
    GgufBuilder & operator=(GgufBuilder &&) noexcept;
    ~GgufBuilder();

    FileType file_type() const;

    // Metadata, in the order first set; setting a key again replaces its value in place. Sizes are
    // UINT32 unless a signed value is asked for; integer arrays are INT32 unless named otherwise.
    void u32(std::string_view key, std::uint32_t value);
    void i32(std::string_view key, std::int32_t value);
    void f32(std::string_view key, float value);
    void string(std::string_view key, std::string_view value);
    void boolean(std::string_view key, bool value);
    void u32_array(std::string_view key, std::vector<std::uint32_t> values);
    void i32_array(std::string_view key, std::vector<std::int32_t> values);
    void f32_array(std::string_view key, std::vector<float> values);
    void string_array(std::string_view key, std::vector<std::string> values);

    // "tokenizer.ggml.model", "tokenizer.ggml.tokens" and, when given, the token types and scores.
    void tokens(std::vector<std::string> pieces,
                std::optional<std::vector<std::int32_t>> types = std::nullopt,
                std::optional<std::vector<float>> scores = std::nullopt, std::string_view model = "unigram");

    // Declares a tensor of `shape` (outermost first) stored by `kind` in this file's type (see
    // storage_type). Refused: a name given twice, a name longer than a model file allows, a shape
    // with a dimension below 1 or more than four dimensions.
    std::expected<void, std::string> tensor(std::string_view name, std::vector<std::int64_t> shape,
                                            TensorKind kind, TensorSource source);
    // The same with an explicit stored type, for the few tensors a family stores outside the rules.
    std::expected<void, std::string> tensor_as(std::string_view name, std::vector<std::int64_t> shape,
                                               StoredType stored, TensorSource source);

    // The same with the stored bytes given as they are; their length is checked when written.
    std::expected<void, std::string> tensor_raw(std::string_view name, std::vector<std::int64_t> shape,
                                                StoredType stored, RawTensorSource source);

    std::size_t tensor_count() const;
    bool has_key(std::string_view key) const;

    // Writes `<output>.partial` and renames it to `output`. On any error, or when `cancelled` answers
    // true (asked before each tensor), neither file is left behind. A source that gives the wrong
    // number of values fails the write.
    std::expected<void, std::string> write(const std::filesystem::path & output,
                                           const WriteProgress & progress = {},
                                           const std::function<bool()> & cancelled = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The kind a tensor gets by default: vectors for fewer than two dimensions, matrices otherwise.
TensorKind default_kind(const std::vector<std::int64_t> & shape);

} // namespace sonvera::model_convert
