# Writes a C++ header holding one file's bytes: cmake -DINPUT=file -DOUTPUT=header -DNAME=symbol -P
# embed_file.cmake. The daemon serves its web panel and its API document from the binary, so an
# installed mirdaned needs no data files.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#pragma once\n#include <string_view>\n"
  "namespace mirdane::daemon::embedded {\ninline constexpr char ${NAME}Bytes[] = {${bytes} '\\0'};\n"
  "inline constexpr std::string_view ${NAME}(${NAME}Bytes, ${size});\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
