# Script mode: writes OUTPUT, a C++ source whose function SYMBOL() returns the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace vantrel::embedded {\nnamespace {\nconst unsigned char kData[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view ${SYMBOL}() {\n  return {reinterpret_cast<const char*>(kData), ${size}};\n}\n\n}  // namespace vantrel::embedded\n")
