#include "model_convert/pickle_reader.h"

#include "model_convert/little_endian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace sonvera::model_convert {

const PickleValue * find_key(const PickleDict & dict, std::string_view key) {
    auto it = dict.text_keys.find(std::string(key));
    return it == dict.text_keys.end() ? nullptr : dict.items[it->second].second.get();
}

namespace {

constexpr int max_depth = 64;
constexpr size_t pickle_max_values = 50'000'000;
constexpr size_t max_memo = 50'000'000;
constexpr size_t pickle_max_dims = 16;
// What the values built may take in memory. The largest state dicts converted (a few thousand tensors,
// some twenty values each) take a few tens of megabytes.
constexpr uint64_t max_value_bytes = 128ull << 20;
// What a value, a container's slot and a memo entry cost beyond their payload: the value, its shared
// pointer's control block, the allocator's overhead and the stack slot.
constexpr uint64_t value_overhead = sizeof(PickleValue) + 48;
constexpr uint64_t slot_cost = 2 * sizeof(PickleRef);
constexpr uint64_t key_index_cost = 64;
constexpr uint64_t memo_entry_cost = 64;

using Result = std::expected<void, std::string>;

std::unexpected<std::string> pickle_fail(size_t at, std::string_view what) {
    return std::unexpected(fmt::format("checkpoint pickle, byte {}: {}", at, what));
}

bool is_storage_class(std::string_view name) {
    static constexpr std::array names{"FloatStorage", "HalfStorage", "BFloat16Storage", "DoubleStorage",
                                      "LongStorage",  "IntStorage",  "ShortStorage",    "CharStorage",
                                      "ByteStorage",  "BoolStorage"};
    for (auto n : names)
        if (name == n)
            return true;
    return false;
}

// omegaconf's classes whose pickled state is plain data: containers, value nodes, metadata.
enum class OmegaKind { none, container, node, metadata };

OmegaKind omega_kind(const PickleGlobal & g) {
    if ((g.module == "omegaconf.dictconfig" && g.name == "DictConfig") ||
        (g.module == "omegaconf.listconfig" && g.name == "ListConfig"))
        return OmegaKind::container;
    if (g.module == "omegaconf.nodes" &&
        (g.name == "AnyNode" || g.name == "StringNode" || g.name == "IntegerNode" || g.name == "FloatNode" ||
         g.name == "BooleanNode"))
        return OmegaKind::node;
    if (g.module == "omegaconf.base" && (g.name == "Metadata" || g.name == "ContainerMetadata"))
        return OmegaKind::metadata;
    return OmegaKind::none;
}

// Names an omegaconf metadata record holds as values (its key and element types); never called.
bool is_type_name(const PickleGlobal & g) {
    static constexpr std::array builtin_types{"dict", "list", "tuple", "int", "long", "float", "str", "bool"};
    if (g.module == "builtins" || g.module == "__builtin__")
        return std::find(builtin_types.begin(), builtin_types.end(), g.name) != builtin_types.end();
    return g.module == "typing" && g.name == "Any";
}

bool is_known_global(const PickleGlobal & g) {
    if (g.module == "collections" && (g.name == "OrderedDict" || g.name == "defaultdict"))
        return true;
    if (omega_kind(g) != OmegaKind::none || is_type_name(g))
        return true;
    if (g.module == "torch._utils" && (g.name == "_rebuild_tensor_v2" || g.name == "_rebuild_parameter" ||
                                       g.name == "_rebuild_parameter_with_state"))
        return true;
    return g.module == "torch" && is_storage_class(g.name);
}

// The memory a value takes beyond `value_overhead`, its children not counted.
uint64_t payload_bytes(const PickleValue & value) {
    if (auto * text = std::get_if<std::string>(&value.value))
        return text->size();
    if (auto * bytes = std::get_if<PickleBytes>(&value.value))
        return bytes->bytes.size();
    if (auto * seq = std::get_if<PickleSequence>(&value.value))
        return seq->items.size() * slot_cost;
    if (auto * dict = std::get_if<PickleDict>(&value.value)) {
        uint64_t bytes = dict->items.size() * 2 * slot_cost;
        for (const auto & [key, index] : dict->text_keys)
            bytes += key.size() + key_index_cost;
        return bytes;
    }
    if (auto * tensor = std::get_if<PickleTensor>(&value.value))
        return tensor->storage.key.size() + tensor->storage.type.size() + 16 * tensor->shape.size();
    return 0;
}

class Unpickler {
public:
    explicit Unpickler(std::span<const std::byte> bytes) : bytes_(bytes) {}

    std::expected<PickleRef, std::string> run() {
        while (true) {
            if (at_ >= bytes_.size())
                return pickle_fail(at_, "pickle ends without STOP");
            op_at_ = at_;
            auto op = static_cast<uint8_t>(bytes_[at_++]);
            if (op == '.') {
                if (stack_.size() != 1 || !marks_.empty())
                    return pickle_fail(op_at_, "STOP with an unbalanced stack");
                return stack_.back();
            }
            if (auto ok = step(op); !ok)
                return std::unexpected(ok.error());
        }
    }

private:
    std::span<const std::byte> bytes_;
    size_t at_ = 0;
    size_t op_at_ = 0;
    size_t made_ = 0;
    std::vector<PickleRef> stack_;
    std::vector<size_t> marks_;
    std::unordered_map<uint64_t, PickleRef> memo_;
    uint64_t spent_ = 0; // bytes the values built so far take, as `max_value_bytes` counts them

    Result charge(uint64_t bytes) {
        spent_ += bytes;
        if (spent_ > max_value_bytes)
            return pickle_fail(op_at_, fmt::format("its values need more than the {} MiB a checkpoint's may take",
                                            max_value_bytes >> 20));
        return {};
    }

    std::expected<std::span<const std::byte>, std::string> take(uint64_t n) {
        if (n > bytes_.size() - at_)
            return pickle_fail(op_at_, "argument reaches past the end of the pickle");
        auto out = bytes_.subspan(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return out;
    }
    template <typename T> std::expected<T, std::string> take_le() {
        auto raw = take(sizeof(T));
        if (!raw)
            return std::unexpected(raw.error());
        return load_le<T>(raw->data());
    }
    std::expected<std::string, std::string> take_line() {
        size_t start = at_;
        while (at_ < bytes_.size() && bytes_[at_] != std::byte{'\n'})
            ++at_;
        if (at_ >= bytes_.size())
            return pickle_fail(op_at_, "unterminated line");
        std::string line(reinterpret_cast<const char *>(bytes_.data() + start), at_ - start);
        ++at_;
        return line;
    }

    Result push(PickleValue value) {
        if (++made_ > pickle_max_values)
            return pickle_fail(op_at_, "too many values");
        if (auto ok = charge(value_overhead + payload_bytes(value)); !ok)
            return ok;
        stack_.push_back(std::make_shared<PickleValue>(std::move(value)));
        return {};
    }
    std::expected<PickleRef, std::string> pop() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back()))
            return pickle_fail(op_at_, "stack underflow");
        auto v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    std::expected<std::vector<PickleRef>, std::string> pop_to_mark() {
        if (marks_.empty())
            return pickle_fail(op_at_, "no MARK on the stack");
        size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<PickleRef> items(std::make_move_iterator(stack_.begin() + static_cast<ptrdiff_t>(mark)),
                                     std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        return items;
    }
    // A value node's state names its parent config before that config is built; the reference is not
    // kept (the plain data has no parents), so an object is only ever stored once built.
    static PickleRef unless_unbuilt(PickleRef value) {
        if (std::holds_alternative<PickleObject>(value->value))
            return std::make_shared<PickleValue>(PickleValue{PickleNone{}});
        return value;
    }
    // Puts `child` inside `parent`; a parent already inside another container is not changed any more.
    // Keys count as children too, so nesting through keys meets the same depth limit; a container placed
    // in itself would make every walk of the tree endless.
    Result place(PickleValue & parent, PickleValue & child) {
        if (parent.placed)
            return pickle_fail(op_at_, "a container is changed after being stored in another");
        if (&parent == &child)
            return pickle_fail(op_at_, "a container holds itself");
        if (child.depth + 1 > max_depth)
            return pickle_fail(op_at_, "values nested too deeply");
        child.placed = true;
        parent.depth = std::max(parent.depth, child.depth + 1);
        return charge(slot_cost);
    }
    Result push_sequence(std::vector<PickleRef> items, bool tuple) {
        PickleValue seq{PickleSequence{{}, tuple}};
        for (auto & item : items)
            item = unless_unbuilt(std::move(item));
        for (auto & item : items)
            if (auto ok = place(seq, *item); !ok)
                return ok;
        std::get<PickleSequence>(seq.value).items = std::move(items);
        return push(std::move(seq));
    }
    Result append(std::vector<PickleRef> items) {
        auto target = pop();
        if (!target)
            return std::unexpected(target.error());
        auto * seq = std::get_if<PickleSequence>(&(*target)->value);
        if (!seq || seq->tuple)
            return pickle_fail(op_at_, "APPEND to something other than a list");
        for (auto & item : items) {
            item = unless_unbuilt(std::move(item));
            if (auto ok = place(**target, *item); !ok)
                return ok;
            seq->items.push_back(item);
        }
        stack_.push_back(std::move(*target));
        return {};
    }
    Result set_items(std::vector<PickleRef> items) {
        if (items.size() % 2 != 0)
            return pickle_fail(op_at_, "SETITEMS with an odd number of values");
        auto target = pop();
        if (!target)
            return std::unexpected(target.error());
        auto * dict = std::get_if<PickleDict>(&(*target)->value);
        if (!dict)
            return pickle_fail(op_at_, "SETITEM on something other than a dict");
        for (size_t i = 0; i < items.size(); i += 2) {
            items[i] = unless_unbuilt(std::move(items[i]));
            items[i + 1] = unless_unbuilt(std::move(items[i + 1]));
            if (auto ok = place(**target, *items[i]); !ok)
                return ok;
            if (auto ok = place(**target, *items[i + 1]); !ok)
                return ok;
            if (auto * text = std::get_if<std::string>(&items[i]->value)) {
                auto [at, added] = dict->text_keys.try_emplace(*text, dict->items.size());
                if (!added) {
                    dict->items[at->second].second = items[i + 1];
                    continue;
                }
                if (auto ok = charge(text->size() + key_index_cost); !ok)
                    return ok;
            }
            dict->items.emplace_back(items[i], items[i + 1]);
        }
        stack_.push_back(std::move(*target));
        return {};
    }
    Result push_global(std::string module, std::string name) {
        PickleGlobal g{std::move(module), std::move(name)};
        if (!is_known_global(g))
            return pickle_fail(op_at_, fmt::format("refers to {}.{}, which a checkpoint reader does not load",
                                            g.module, g.name));
        return push(PickleValue{std::move(g)});
    }
    Result memo_put(uint64_t index) {
        if (stack_.empty())
            return pickle_fail(op_at_, "memo store from an empty stack");
        if (memo_.size() >= max_memo)
            return pickle_fail(op_at_, "memo too large");
        auto [at, added] = memo_.insert_or_assign(index, stack_.back());
        return added ? charge(memo_entry_cost) : Result{};
    }
    Result memo_get(uint64_t index) {
        auto it = memo_.find(index);
        if (it == memo_.end())
            return pickle_fail(op_at_, fmt::format("memo entry {} is not set", index));
        stack_.push_back(it->second);
        return {};
    }
    Result persistent_load() {
        auto pid = pop();
        if (!pid)
            return std::unexpected(pid.error());
        auto * seq = std::get_if<PickleSequence>(&(*pid)->value);
        if (!seq || !seq->tuple || seq->items.size() != 5)
            return pickle_fail(op_at_, "persistent id is not a storage tuple");
        auto * tag = std::get_if<std::string>(&seq->items[0]->value);
        auto * type = std::get_if<PickleGlobal>(&seq->items[1]->value);
        auto * key = std::get_if<std::string>(&seq->items[2]->value);
        auto * elements = std::get_if<int64_t>(&seq->items[4]->value);
        if (!tag || *tag != "storage" || !type || type->module != "torch" || !key || !elements ||
            *elements < 0)
            return pickle_fail(op_at_, "persistent id is not a storage tuple");
        return push(PickleValue{PickleStorage{type->name, *key, static_cast<uint64_t>(*elements)}});
    }
    static std::expected<std::vector<uint64_t>, std::string> sizes_of(const PickleValue & v) {
        auto * seq = std::get_if<PickleSequence>(&v.value);
        if (!seq || seq->items.size() > pickle_max_dims)
            return std::unexpected("tensor sizes are not a tuple of at most 16 integers");
        std::vector<uint64_t> out;
        for (auto & item : seq->items) {
            auto * n = std::get_if<int64_t>(&item->value);
            if (!n || *n < 0)
                return std::unexpected("tensor sizes are not a tuple of non-negative integers");
            out.push_back(static_cast<uint64_t>(*n));
        }
        return out;
    }
    Result reduce() {
        auto args_ref = pop();
        if (!args_ref)
            return std::unexpected(args_ref.error());
        auto callable = pop();
        if (!callable)
            return std::unexpected(callable.error());
        auto * g = std::get_if<PickleGlobal>(&(*callable)->value);
        auto * args = std::get_if<PickleSequence>(&(*args_ref)->value);
        if (!g || !args || !args->tuple)
            return pickle_fail(op_at_, "REDUCE needs a known global and an argument tuple");
        auto & a = args->items;
        if (g->module == "collections" && g->name == "OrderedDict") {
            if (!a.empty())
                return pickle_fail(op_at_, "OrderedDict with arguments");
            return push(PickleValue{PickleDict{}});
        }
        if (g->module == "collections" && g->name == "defaultdict") {
            // An empty cache of omegaconf's metadata; its factory is a type name, never called.
            if (a.size() != 1 || !std::holds_alternative<PickleGlobal>(a[0]->value))
                return pickle_fail(op_at_, "defaultdict with arguments other than its factory");
            return push(PickleValue{PickleDict{}});
        }
        if (g->name == "_rebuild_tensor_v2") {
            if (a.size() < 4)
                return pickle_fail(op_at_, "_rebuild_tensor_v2 with too few arguments");
            auto * storage = std::get_if<PickleStorage>(&a[0]->value);
            auto * offset = std::get_if<int64_t>(&a[1]->value);
            auto shape = sizes_of(*a[2]);
            auto stride = sizes_of(*a[3]);
            if (!storage || !offset || *offset < 0 || !shape || !stride || shape->size() != stride->size())
                return pickle_fail(op_at_, "_rebuild_tensor_v2 with arguments that do not describe a tensor");
            return push(PickleValue{PickleTensor{*storage, static_cast<uint64_t>(*offset), *shape, *stride}});
        }
        if (g->name == "_rebuild_parameter" || g->name == "_rebuild_parameter_with_state") {
            if (a.empty() || !std::holds_alternative<PickleTensor>(a[0]->value))
                return pickle_fail(op_at_, "a parameter without its tensor");
            return push(PickleValue{a[0]->value});
        }
        return pickle_fail(op_at_, fmt::format("{}.{} cannot be called", g->module, g->name));
    }
    Result new_object() {
        auto args_ref = pop();
        if (!args_ref)
            return std::unexpected(args_ref.error());
        auto cls = pop();
        if (!cls)
            return std::unexpected(cls.error());
        auto * g = std::get_if<PickleGlobal>(&(*cls)->value);
        auto * args = std::get_if<PickleSequence>(&(*args_ref)->value);
        if (!g || omega_kind(*g) == OmegaKind::none)
            return pickle_fail(op_at_, "NEWOBJ of something other than an omegaconf config");
        if (!args || !args->tuple || !args->items.empty())
            return pickle_fail(op_at_, "NEWOBJ with arguments");
        return push(PickleValue{PickleObject{*g}});
    }
    // The plain data an omegaconf object's state holds: a container's content, a node's value, nothing
    // for metadata.
    Result build_object(PickleValue & object, const PickleValue & state) {
        const OmegaKind kind = omega_kind(std::get<PickleObject>(object.value).cls);
        auto * fields = std::get_if<PickleDict>(&state.value);
        if (!fields)
            return pickle_fail(op_at_, "an omegaconf object's state is not a dict");
        if (kind == OmegaKind::metadata) {
            object.value = PickleNone{};
            object.depth = 0;
            return {};
        }
        const PickleValue * content = find_key(*fields, kind == OmegaKind::container ? "_content" : "_val");
        if (!content)
            return pickle_fail(op_at_, "an omegaconf object's state lacks its content");
        if (std::holds_alternative<PickleObject>(content->value))
            return pickle_fail(op_at_, "an omegaconf object holds itself");
        if (auto ok = charge(payload_bytes(*content)); !ok)
            return ok;
        object.value = content->value;
        object.depth = content->depth;
        return {};
    }
    Result build() {
        auto state = pop();
        if (!state)
            return std::unexpected(state.error());
        if (!stack_.empty() && std::holds_alternative<PickleObject>(stack_.back()->value)) {
            if (stack_.back()->placed)
                return pickle_fail(op_at_, "a container is changed after being stored in another");
            return build_object(*stack_.back(), **state);
        }
        if (stack_.empty() || !std::holds_alternative<PickleDict>(stack_.back()->value))
            return pickle_fail(op_at_, "BUILD on something other than an OrderedDict");
        return {}; // an OrderedDict's attributes (a state dict's _metadata) are not needed
    }
    Result push_text(uint64_t n) {
        auto raw = take(n);
        if (!raw)
            return std::unexpected(raw.error());
        return push(PickleValue{std::string(reinterpret_cast<const char *>(raw->data()), raw->size())});
    }
    Result push_bytes(uint64_t n) {
        auto raw = take(n);
        if (!raw)
            return std::unexpected(raw.error());
        return push(
            PickleValue{PickleBytes{std::string(reinterpret_cast<const char *>(raw->data()), raw->size())}});
    }
    Result push_long(uint64_t n) {
        auto raw = take(n);
        if (!raw)
            return std::unexpected(raw.error());
        if (n > 8)
            return pickle_fail(op_at_, "integer wider than 64 bits");
        uint64_t u = 0;
        for (size_t i = 0; i < n; ++i)
            u |= static_cast<uint64_t>(static_cast<uint8_t>((*raw)[i])) << (8 * i);
        if (n > 0 && n < 8 && (static_cast<uint8_t>((*raw)[n - 1]) & 0x80))
            u |= ~0ull << (8 * n);
        return push(PickleValue{static_cast<int64_t>(u)});
    }

    template <typename T> Result with(std::expected<T, std::string> arg, auto && then) {
        if (!arg)
            return std::unexpected(arg.error());
        return then(*arg);
    }

    Result step(uint8_t op) {
        switch (op) {
        case 0x80: // PROTO
            return with(take_le<uint8_t>(), [&](uint8_t v) -> Result {
                if (v < 2 || v > 5)
                    return pickle_fail(op_at_, fmt::format("pickle protocol {} is not read", v));
                return {};
            });
        case 0x95: // FRAME: a length hint only
            return with(take_le<uint64_t>(), [](uint64_t) -> Result { return {}; });
        case '(':
            marks_.push_back(stack_.size());
            return {};
        case '}':
            return push(PickleValue{PickleDict{}});
        case ']':
            return push(PickleValue{PickleSequence{}});
        case ')':
            return push(PickleValue{PickleSequence{{}, true}});
        case 'N':
            return push(PickleValue{PickleNone{}});
        case 0x88:
            return push(PickleValue{true});
        case 0x89:
            return push(PickleValue{false});
        case 'K':
            return with(take_le<uint8_t>(), [&](uint8_t v) { return push(PickleValue{int64_t{v}}); });
        case 'M':
            return with(take_le<uint16_t>(), [&](uint16_t v) { return push(PickleValue{int64_t{v}}); });
        case 'J':
            return with(take_le<int32_t>(), [&](int32_t v) { return push(PickleValue{int64_t{v}}); });
        case 0x8a: // LONG1
            return with(take_le<uint8_t>(), [&](uint8_t n) { return push_long(n); });
        case 'G':
            return with(take_le<uint64_t>(), [&](uint64_t bits) {
                bits = __builtin_bswap64(bits); // big-endian on the wire
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return push(PickleValue{d});
            });
        case 0x8c:
            return with(take_le<uint8_t>(), [&](uint8_t n) { return push_text(n); });
        case 'X':
            return with(take_le<uint32_t>(), [&](uint32_t n) { return push_text(n); });
        case 0x8d:
            return with(take_le<uint64_t>(), [&](uint64_t n) { return push_text(n); });
        case 'C':
            return with(take_le<uint8_t>(), [&](uint8_t n) { return push_bytes(n); });
        case 'B':
            return with(take_le<uint32_t>(), [&](uint32_t n) { return push_bytes(n); });
        case 0x8e:
            return with(take_le<uint64_t>(), [&](uint64_t n) { return push_bytes(n); });
        case 'q':
            return with(take_le<uint8_t>(), [&](uint8_t i) { return memo_put(i); });
        case 'r':
            return with(take_le<uint32_t>(), [&](uint32_t i) { return memo_put(i); });
        case 0x94:
            return memo_put(memo_.size());
        case 'h':
            return with(take_le<uint8_t>(), [&](uint8_t i) { return memo_get(i); });
        case 'j':
            return with(take_le<uint32_t>(), [&](uint32_t i) { return memo_get(i); });
        case 't':
            return with(pop_to_mark(), [&](std::vector<PickleRef> & items) {
                return push_sequence(std::move(items), true);
            });
        case 0x85:
        case 0x86:
        case 0x87: {
            size_t n = op - 0x84u;
            if (stack_.size() < n + (marks_.empty() ? 0 : marks_.back()))
                return pickle_fail(op_at_, "stack underflow");
            std::vector<PickleRef> items(stack_.end() - static_cast<ptrdiff_t>(n), stack_.end());
            stack_.resize(stack_.size() - n);
            return push_sequence(std::move(items), true);
        }
        case 'l':
            return with(pop_to_mark(), [&](std::vector<PickleRef> & items) {
                return push_sequence(std::move(items), false);
            });
        case 'd':
            return with(pop_to_mark(), [&](std::vector<PickleRef> & items) -> Result {
                if (auto ok = push(PickleValue{PickleDict{}}); !ok)
                    return ok;
                return set_items(std::move(items));
            });
        case 'a':
            return with(pop(), [&](PickleRef & item) { return append({item}); });
        case 'e':
            return with(pop_to_mark(),
                        [&](std::vector<PickleRef> & items) { return append(std::move(items)); });
        case 's':
            return with(pop(), [&](PickleRef & value) {
                return with(pop(), [&](PickleRef & key) { return set_items({key, value}); });
            });
        case 'u':
            return with(pop_to_mark(),
                        [&](std::vector<PickleRef> & items) { return set_items(std::move(items)); });
        case 'c':
            return with(take_line(), [&](std::string & module) {
                return with(take_line(), [&](std::string & name) { return push_global(module, name); });
            });
        case 0x93: // STACK_GLOBAL
            return with(pop(), [&](PickleRef & name) {
                return with(pop(), [&](PickleRef & module) -> Result {
                    auto * m = std::get_if<std::string>(&module->value);
                    auto * n = std::get_if<std::string>(&name->value);
                    if (!m || !n)
                        return pickle_fail(op_at_, "STACK_GLOBAL without module and name texts");
                    return push_global(*m, *n);
                });
            });
        case 'Q':
            return persistent_load();
        case 'R':
            return reduce();
        case 0x81: // NEWOBJ
            return new_object();
        case 'b':
            return build();
        case '0':
            return with(pop(), [](PickleRef &) -> Result { return {}; });
        default:
            return pickle_fail(op_at_, fmt::format("opcode 0x{:02x} is not read in a checkpoint", op));
        }
    }
};

} // namespace

std::expected<PickleRef, std::string> read_pickle(std::span<const std::byte> bytes) {
    return Unpickler(bytes).run();
}

} // namespace sonvera::model_convert
