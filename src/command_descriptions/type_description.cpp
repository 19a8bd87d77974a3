/*
 * Builds type descriptions from small constructors and joins the named types of three modules into
 * one table, which the lookup searches from the front.
 */
#include "command_descriptions/type_description.h"

#include <utility>

namespace sonvera::command_descriptions {

Type prim(Primitive p) {
    Type t;
    t.kind = Type::Kind::primitive;
    t.primitive = p;
    return t;
}

Type ref(std::string name) {
    Type t;
    t.kind = Type::Kind::reference;
    t.name = std::move(name);
    return t;
}

Type list_of(Type element) {
    Type t;
    t.kind = Type::Kind::list;
    t.inner.push_back(std::move(element));
    return t;
}

Type map_of(Type key, Type value) {
    Type t;
    t.kind = Type::Kind::map;
    t.inner.push_back(std::move(key));
    t.inner.push_back(std::move(value));
    return t;
}

Type nullable(Type inner) {
    Type t;
    t.kind = Type::Kind::nullable;
    t.inner.push_back(std::move(inner));
    return t;
}

Type empty_tuple() {
    return Type{};
}

const std::vector<NamedType>& named_types() {
    // Built once, on the first call, and const afterwards, so the references and pointers handed
    // out stay valid until static objects are destroyed at exit.
    static const std::vector<NamedType> all = [] {
        std::vector<NamedType> out = settings_types();
        for (auto part : {record_types(), event_payload_types()}) {
            // `part` is already a copy, since the elements of a braced list are const, so its
            // types can be moved out.
            for (auto& t : part) out.push_back(std::move(t));
        }
        return out;
    }();
    return all;
}

const NamedType* find_named_type(const std::string& name) {
    for (const auto& t : named_types()) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace sonvera::command_descriptions
