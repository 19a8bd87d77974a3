/*
 * Searches an object's members from the back, so the last of a repeated name is found, and
 * compares objects in member order and values by kind and content.
 */
#include "json/value.h"

namespace sonvera::json {

const Value * Object::find(std::string_view name) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->name == name)
            return &it->value;
    return nullptr;
}

Value * Object::find(std::string_view name) {
    return const_cast<Value *>(static_cast<const Object &>(*this).find(name));
}

bool operator==(const Object & a, const Object & b) {
    return a.members_ == b.members_;
}

bool operator==(const Value & a, const Value & b) {
    return a.data_ == b.data_;
}

} // namespace sonvera::json
