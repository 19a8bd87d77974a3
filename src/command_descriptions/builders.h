/*
 * Builds the description values so that a table entry reads as one nested expression. The
 * primitive constants go into the field helpers, and those into the record and enumeration
 * helpers, each of which fills only the members its kind uses. Arguments come by value and are
 * moved on, so temporaries aren't copied again.
 */
#pragma once
// Short spellings for writing the description tables.

#include "command_descriptions/type_description.h"

#include <initializer_list>
#include <string>

namespace sonvera::command_descriptions::build {

inline const Type str = prim(Primitive::string);
inline const Type boolean = prim(Primitive::boolean);
inline const Type i32 = prim(Primitive::i32);
inline const Type i64 = prim(Primitive::i64);
inline const Type u8 = prim(Primitive::u8);
inline const Type u16 = prim(Primitive::u16);
inline const Type u32 = prim(Primitive::u32);
inline const Type u64 = prim(Primitive::u64);
inline const Type usize = prim(Primitive::usize);
inline const Type f32 = prim(Primitive::f32);
inline const Type f64 = prim(Primitive::f64);

inline Field field(std::string name, Type type, std::string doc = {}) {
    return Field{std::move(name), std::move(type), false, std::move(doc)};
}

// Differs from `field` only in the third member: the key itself may be absent. That is separate
// from a nullable type, where the key is there and holds null.
inline Field optional_field(std::string name, Type type, std::string doc = {}) {
    return Field{std::move(name), std::move(type), true, std::move(doc)};
}

inline NamedType record(std::string name, std::vector<Field> fields, std::string doc = {}) {
    NamedType t;
    t.name = std::move(name);
    t.kind = NamedType::Kind::record;
    t.fields = std::move(fields);
    t.doc = std::move(doc);
    return t;
}

// `doc` comes before `tag`, so an enumeration with a tag but no text needs `{}` in between;
// otherwise the tag would become the doc.
inline NamedType enumeration(std::string name, std::vector<Variant> variants, std::string doc = {},
                             std::optional<std::string> tag = std::nullopt) {
    NamedType t;
    t.name = std::move(name);
    t.kind = NamedType::Kind::enumeration;
    t.variants = std::move(variants);
    t.doc = std::move(doc);
    t.tag = std::move(tag);
    return t;
}

// An externally tagged enumeration of unit variants: each value is the bare variant name.
inline NamedType unit_enumeration(std::string name, std::initializer_list<const char*> names, std::string doc = {}) {
    std::vector<Variant> variants;
    // Name only: variants that need fields or their own text go through `enumeration`.
    for (const char* n : names) variants.push_back(Variant{n, {}, {}});
    return enumeration(std::move(name), std::move(variants), std::move(doc));
}

inline NamedType alias(std::string name, Type aliased, std::string doc = {}) {
    NamedType t;
    t.name = std::move(name);
    t.kind = NamedType::Kind::alias;
    t.aliased = std::move(aliased);
    t.doc = std::move(doc);
    return t;
}

}  // namespace sonvera::command_descriptions::build
