#pragma once
// The names of the hooks a manager was built without, so that a start-up that forgets to connect one
// is caught by a test rather than by a user.

#include <string>
#include <string_view>
#include <vector>

namespace sonvera {

struct UnconnectedHooks {
    std::vector<std::string> names;

    // A hook is anything that tests false while it is not connected (a function, a shared handle).
    template <class Hook> void check(const Hook & hook, std::string_view name) {
        if (!hook)
            names.emplace_back(name);
    }
};

} // namespace sonvera
