#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sonvera::json {

// Where a value or member name began in the text it was read from; line 0 means it was built in code.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool known() const { return line != 0; }
    friend bool operator==(const Position &, const Position &) = default;
};

// The number kinds keep what the text said: an integer stays an integer, a number with a fraction or an
// exponent is a float. `float32` is never produced by the reader; it marks a 32-bit value for the writer,
// which then prints the shortest text of the float itself.
enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer, // every integer >= 0
    signed_integer,   // every integer < 0
    float64,
    float32,
    string,
    array,
    object,
};

class Value;
struct Member;
using Array = std::vector<Value>;

// Members in the order they were read or added. Repeated names are kept as they came, so that a record
// reader can refuse them and a map reader can let the last one win.
class Object {
public:
    // Declared here and defaulted below, where Member is complete.
    Object();
    // Members by name and value, in the order given.
    Object(std::initializer_list<std::pair<std::string, Value>> members);
    ~Object();
    Object(const Object &);
    Object(Object &&) noexcept;
    Object & operator=(const Object &);
    Object & operator=(Object &&) noexcept;

    void add(std::string name, Value value);
    // The last member with this name, or nullptr.
    const Value * find(std::string_view name) const;
    Value * find(std::string_view name);

    std::size_t size() const;
    bool empty() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;
    std::vector<Member> & members() { return members_; }
    const std::vector<Member> & members() const { return members_; }

    friend bool operator==(const Object &, const Object &);

private:
    std::vector<Member> members_;
};

class Value {
public:
    Value() = default; // null

    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value(std::in_place_index<1>, b); }
    template <std::integral T>
    requires(!std::same_as<T, bool>) static Value integer(T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0)
                return Value(std::in_place_index<3>, static_cast<std::int64_t>(v));
        }
        return Value(std::in_place_index<2>, static_cast<std::uint64_t>(v));
    }
    static Value float64(double d) { return Value(std::in_place_index<4>, d); }
    static Value float32(float f) { return Value(std::in_place_index<5>, f); }
    static Value string(std::string s) { return Value(std::in_place_index<6>, std::move(s)); }
    static Value array();
    static Value array(Array a);
    static Value object();
    static Value object(Object o);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_integer() const { return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer; }
    bool is_float() const { return kind() == Kind::float64 || kind() == Kind::float32; }
    bool is_number() const { return is_integer() || is_float(); }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Unchecked accessors: the kind must match.
    bool as_bool() const { return std::get<1>(data_); }
    std::uint64_t as_unsigned() const { return std::get<2>(data_); }
    std::int64_t as_signed() const { return std::get<3>(data_); }
    double as_float64() const { return std::get<4>(data_); }
    float as_float32() const { return std::get<5>(data_); }
    const std::string & as_string() const { return std::get<6>(data_); }
    std::string & as_string() { return std::get<6>(data_); }
    const Array & as_array() const { return std::get<7>(data_); }
    Array & as_array() { return std::get<7>(data_); }
    const Object & as_object() const { return std::get<8>(data_); }
    Object & as_object() { return std::get<8>(data_); }

    Position position() const { return position_; }
    void set_position(Position p) { position_ = p; }

    // Equal kinds and contents; positions are not compared.
    friend bool operator==(const Value &, const Value &);

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, float,
                                 std::string, Array, Object>;
    // Built in place: moving a whole variant here trips a false uninitialised warning of gcc 12.
    template <std::size_t I, typename... Args>
    explicit Value(std::in_place_index_t<I> index, Args &&... args)
        : data_(index, std::forward<Args>(args)...) {}

    Storage data_;
    Position position_;
};

struct Member {
    std::string name;
    Value value;
    Position name_position;

    friend bool operator==(const Member & a, const Member & b) {
        return a.name == b.name && a.value == b.value;
    }
};

// Defined here, where Member is complete.
inline Object::Object() = default;
inline Object::Object(std::initializer_list<std::pair<std::string, Value>> members) {
    members_.reserve(members.size());
    for (const auto & [name, value] : members)
        members_.push_back(Member{name, value, {}});
}
inline Object::~Object() = default;
inline Object::Object(const Object &) = default;
inline Object::Object(Object &&) noexcept = default;
inline Object & Object::operator=(const Object &) = default;
inline Object & Object::operator=(Object &&) noexcept = default;
inline std::size_t Object::size() const {
    return members_.size();
}
inline bool Object::empty() const {
    return members_.empty();
}
inline Value Value::array() {
    return Value(std::in_place_index<7>);
}
inline Value Value::array(Array a) {
    return Value(std::in_place_index<7>, std::move(a));
}
inline Value Value::object() {
    return Value(std::in_place_index<8>);
}
inline Value Value::object(Object o) {
    return Value(std::in_place_index<8>, std::move(o));
}
inline void Object::add(std::string name, Value value) {
    members_.push_back(Member{std::move(name), std::move(value), {}});
}
inline std::vector<Member>::const_iterator Object::begin() const {
    return members_.begin();
}
inline std::vector<Member>::const_iterator Object::end() const {
    return members_.end();
}

} // namespace sonvera::json
