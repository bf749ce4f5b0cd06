# cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DSYMBOL=<name> -P embed_bytes.cmake
# Writes the file's bytes as `extern const std::span<const std::uint8_t> hourglade::<SYMBOL>`.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n#include <cstdint>\n#include <span>\n"
  "namespace hourglade {\nnamespace {\nconstexpr std::uint8_t kBytes[] = {${bytes}};\n}\n"
  "extern const std::span<const std::uint8_t> ${SYMBOL}{kBytes, sizeof(kBytes)};\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
