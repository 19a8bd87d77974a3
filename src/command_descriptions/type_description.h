#pragma once
// The typed contract between the core and the web front end: commands, the named types they and the
// typed events reach, as plain data. The front end's bindings are generated from it.

#include <optional>
#include <string>
#include <vector>

namespace sonvera::command_descriptions {

enum class Primitive { string, boolean, i32, i64, u8, u16, u32, u64, usize, f32, f64 };

// One type description. Lists and nullables hold their element in `inner[0]`; maps hold key and value.
struct Type {
    enum class Kind { primitive, list, map, nullable, empty, reference };
    Kind kind = Kind::empty;
    Primitive primitive = Primitive::string;
    std::string name;  // the named type a reference points to
    std::vector<Type> inner;
};

Type prim(Primitive p);
Type ref(std::string name);
Type list_of(Type element);
Type map_of(Type key, Type value);
Type nullable(Type inner);
Type empty_tuple();

struct Field {
    std::string name;
    Type type;
    bool optional = false;  // the member may be missing from the object
    std::string doc;
};

struct Variant {
    std::string name;
    std::vector<Field> fields;
    std::string doc;
};

struct NamedType {
    enum class Kind { record, enumeration, alias };
    std::string name;
    Kind kind = Kind::record;
    std::string doc;
    std::vector<Field> fields;       // record
    std::vector<Variant> variants;   // enumeration
    std::optional<std::string> tag;  // internal tagging with this member; external when empty
    std::optional<Type> aliased;     // alias
};

struct Argument {
    std::string name;  // the core's snake-case parameter name
    Type type;
};

enum class ResultForm { value, fallible, none };

struct CommandDescription {
    std::string name;
    std::vector<Argument> arguments;
    ResultForm result = ResultForm::none;
    Type value;  // the value, or the success value of a fallible command; the error is always a string
    bool asynchronous = false;
    std::string doc;
};

struct EventDescription {
    std::string name;     // kebab-case wire name
    std::string payload;  // named payload type
};

// The 129 commands in signature order.
const std::vector<CommandDescription>& command_descriptions();
// The six typed events in byte order of their names.
const std::vector<EventDescription>& event_descriptions();
// Every named type reached by the commands and events, each once, in declaration order of its module.
const std::vector<NamedType>& named_types();

const NamedType* find_named_type(const std::string& name);

// Used by the table's parts; each returns its module's types.
std::vector<NamedType> settings_types();
std::vector<NamedType> record_types();
std::vector<NamedType> event_payload_types();

}  // namespace sonvera::command_descriptions
