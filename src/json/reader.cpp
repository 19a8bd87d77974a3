#include "json/reader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iterator>
#include <optional>

namespace sonvera::json {
namespace {

// Hands the text to nlohmann's lexer byte by byte and remembers how far it has read, so that each
// parse event can be given the line and column of its token.
class TrackedIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    TrackedIterator() = default;
    TrackedIterator(const char * at, const char ** read_end) : at_(at), read_end_(read_end) {}

    reference operator*() const { return *at_; }
    TrackedIterator & operator++() {
        ++at_;
        if (read_end_ != nullptr && at_ > *read_end_)
            *read_end_ = at_;
        return *this;
    }
    TrackedIterator operator++(int) {
        TrackedIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedIterator & other) const { return at_ == other.at_; }

private:
    const char * at_ = nullptr;
    const char ** read_end_ = nullptr;
};

// Walks forward through the text in step with the lexer, counting lines.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Skips what may stand between tokens and returns the place of the token that follows.
    Position next_token() {
        while (offset_ < text_.size()) {
            char c = text_[offset_];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ',' && c != ':')
                break;
            step();
        }
        return here();
    }

    void advance_to(std::size_t offset) {
        while (offset_ < offset && offset_ < text_.size())
            step();
    }

    // The place of the byte just before `offset` (the last byte the lexer read).
    Position place_of_last_read(std::size_t offset) {
        if (offset == 0)
            return {1, 0};
        Cursor fresh(text_);
        fresh.advance_to(offset - 1);
        return fresh.here();
    }

private:
    void step() {
        if (text_[offset_] == '\n') {
            ++line_;
            line_start_ = offset_ + 1;
        }
        ++offset_;
    }
    Position here() const {
        return {static_cast<std::uint32_t>(line_), static_cast<std::uint32_t>(offset_ - line_start_ + 1)};
    }

    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

// The parse events of nlohmann's reader, turned into our values.
class Builder {
public:
    Builder(std::string_view text, const char * const * read_end, std::size_t max_nesting)
        : text_(text), read_end_(read_end), cursor_(text), max_nesting_(max_nesting) {}

    bool null() { return place(Value::null()); }
    bool boolean(bool b) { return place(Value::boolean(b)); }
    bool number_integer(std::int64_t v) { return place(Value::integer(v)); } // "-0" becomes unsigned 0
    bool number_unsigned(std::uint64_t v) { return place(Value::integer(v)); }
    bool number_float(double v, const std::string & /*text*/) {
        if (!std::isfinite(v))
            return fail(error_of(ErrorForm::number_out_of_range, token_start()));
        return place(Value::float64(v));
    }
    bool string(std::string & s) { return place(Value::string(std::move(s))); }
    bool binary(nlohmann::json::binary_t & /*unused*/) { return false; } // JSON text has no binary values
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool key(std::string & name) {
        key_position_ = token_start();
        key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t /*position*/, const std::string & /*last_token*/,
                     const nlohmann::detail::exception & ex) {
        if (ex.id == 406) // a number beyond the range of a double
            return fail(error_of(ErrorForm::number_out_of_range, cursor_.next_token()));
        std::string_view what = ex.what();
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: ...";
        // keep the description and give the place in our own form.
        if (auto head = what.find("parse error"); head != std::string_view::npos) {
            if (auto colon = what.find(": ", head); colon != std::string_view::npos)
                what.remove_prefix(colon + 2);
        }
        std::size_t read = static_cast<std::size_t>(*read_end_ - text_.data());
        error_ = Error{std::string(what), cursor_.place_of_last_read(read)};
        return false;
    }

    std::expected<Value, Error> result(bool accepted) {
        if (!accepted || !root_)
            return std::unexpected(error_ ? *error_ : Error{"no JSON value", {1, 0}});
        return std::move(*root_);
    }

private:
    std::size_t read_offset() const { return static_cast<std::size_t>(*read_end_ - text_.data()); }

    Position token_start() {
        Position start = cursor_.next_token();
        cursor_.advance_to(read_offset());
        return start;
    }

    bool fail(Error error) {
        error_ = std::move(error);
        return false;
    }

    // Puts a value where the reader stands and returns it.
    Value * insert(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &*root_;
        }
        Value & parent = *open_.back();
        if (parent.is_array()) {
            parent.as_array().push_back(std::move(value));
            return &parent.as_array().back();
        }
        auto & members = parent.as_object().members();
        members.push_back(Member{std::move(key_), std::move(value), key_position_});
        return &members.back().value;
    }

    bool place(Value value) {
        value.set_position(token_start());
        insert(std::move(value));
        return true;
    }

    bool open(Value container) {
        Position at = token_start();
        if (open_.size() >= max_nesting_)
            return fail(error_of(ErrorForm::recursion_limit, at));
        container.set_position(at);
        open_.push_back(insert(std::move(container)));
        return true;
    }

    bool close() {
        cursor_.advance_to(read_offset());
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    const char * const * read_end_;
    Cursor cursor_;
    std::size_t max_nesting_;
    std::optional<Value> root_;
    std::vector<Value *> open_;
    std::string key_;
    Position key_position_;
    std::optional<Error> error_;
};

} // namespace

std::expected<Value, Error> parse(std::string_view text, const ReadOptions & options) {
    const char * read_end = text.data();
    Builder builder(text, &read_end, options.max_nesting);
    TrackedIterator first(text.data(), &read_end);
    TrackedIterator last(text.data() + text.size(), nullptr);
    bool accepted = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    return builder.result(accepted);
}

} // namespace sonvera::json
