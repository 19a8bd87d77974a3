#pragma once

#include <string>

namespace sonvera::json {

// The shortest decimal text that reads back to the same value, with ".0" added to a whole number so that
// it still reads as a float ("300.0", "0.1", "1e+20"). A 32-bit value is printed from the float itself,
// so 0.85f stays "0.85". Not finite: "NaN", "inf" or "-inf" (the writers put null instead).
std::string shortest_f64(double value);
std::string shortest_f32(float value);

} // namespace sonvera::json
