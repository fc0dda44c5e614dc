# cmake -DIN=<file> -DOUT=<file.cpp> -P EmbedBytes.cmake: the bytes of IN as the body of
# zv::BannerJpeg() in OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include \"app/banner.h\"\n\nnamespace zv {\nnamespace {\nconst uint8_t kBanner[] = {\n${bytes}\n};\n}  // namespace\n\nstd::span<const uint8_t> BannerJpeg()\n{\n    return kBanner;\n}\n\n}  // namespace zv\n")
