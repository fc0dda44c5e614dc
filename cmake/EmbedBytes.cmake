# SPDX-License-Identifier: MIT
# cmake -DIN=<file> -DOUT=<file.cpp> [-DHEADER=app/x.h -DFUNCTION=Name] -P EmbedBytes.cmake: the
# bytes of IN as the body of zv::FUNCTION() (default: BannerJpeg of app/banner.h) in OUT. An IN
# that is not given or does not exist gives the empty span.
if(NOT HEADER)
  set(HEADER "app/banner.h")
endif()
if(NOT FUNCTION)
  set(FUNCTION "BannerJpeg")
endif()
set(hex "")
if(IN AND EXISTS "${IN}")
  file(READ "${IN}" hex HEX)
endif()
if(hex STREQUAL "")
  file(WRITE "${OUT}" "// Generated; do not edit.\n#include \"${HEADER}\"\n\nnamespace zv {\n\nstd::span<const uint8_t> ${FUNCTION}()\n{\n    return {};\n}\n\n}  // namespace zv\n")
  return()
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include \"${HEADER}\"\n\nnamespace zv {\nnamespace {\nconst uint8_t kBytes[] = {\n${bytes}\n};\n}  // namespace\n\nstd::span<const uint8_t> ${FUNCTION}()\n{\n    return kBytes;\n}\n\n}  // namespace zv\n")
