# Writes a C++ source whose function `FUNCTION` returns the bytes of INPUT, so the text is part of the
# executable and never read from a file at run time.
#   cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=... -DNAMESPACE=... -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char bytes[${byte_count} + 1] = {
${bytes}'\\0'};
} // namespace

std::string_view ${FUNCTION}() {
    return std::string_view(bytes, ${byte_count});
}

} // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
