#pragma once

// The text of an exception caught where the library stops one: its message when it carries text.

#include <exception>
#include <string>

namespace recorder {

inline std::string panic_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception & ex) {
        return ex.what();
    } catch (const std::string & s) {
        return s;
    } catch (const char * s) {
        return s != nullptr ? s : "non-string panic payload";
    } catch (...) {
        return "non-string panic payload";
    }
}

} // namespace recorder
