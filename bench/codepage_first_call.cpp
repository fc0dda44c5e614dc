// SPDX-License-Identifier: MIT
// One code-page conversion as the first of its process, timed inside the process: the helper of
// the first-call benchmarks of codepage_bench.cpp, which start it once per round.
//
// usage: codepage_first_call CASE INPUT-FILE
// CASE: utf8-to-ansi, big5-to-gbk, gbk-to-utf8 (the system's conversions), or the same with
// "iconv-" before it (iconv(3) from iconv_open to iconv_close, into a buffer of the size that
// bounds its result). Prints the nanoseconds of the conversion, wall and processor time of the
// process, and the size of its result.
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "text/text.h"
#include "web/charset.h"

namespace {

long long ProcessNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::size_t IconvOnce(const char* to, const char* from, const std::string& in)
{
    iconv_t cd = iconv_open(to, from);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv's failure value
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    const std::size_t room = in.size() * 2 + 16;  // UTF-8 from GBK takes at most 3 bytes for 2
    char* out = static_cast<char*>(std::malloc(room));
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out;
    std::size_t dstLeft = room;
    const std::size_t result = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    const std::size_t written = result == static_cast<std::size_t>(-1) || srcLeft != 0 ? 0 : room - dstLeft;
    std::free(out);
    iconv_close(cd);
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string which = argv[1];
    std::ifstream file(argv[2], std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (input.empty()) return 2;
    const zv::Text text(input);  // made before the clock starts: the caller's text

    const auto start = std::chrono::steady_clock::now();
    const long long cpuStart = ProcessNs();
    std::size_t size = 0;
    if (which == "utf8-to-ansi") {
        size = zv::Utf8ToAnsi(text).View().size();
    } else if (which == "big5-to-gbk") {
        size = zv::Big5CodePageToGbk(text).View().size();
    } else if (which == "gbk-to-utf8") {
        size = zv::UnicodeToMultiByte(zv::MultiByteToUnicode(text, 936), 65001).View().size();
    } else if (which == "iconv-utf8-to-ansi") {
        size = IconvOnce("CP936", "UTF-8", input);
    } else if (which == "iconv-big5-to-gbk") {
        size = IconvOnce("CP936", "CP950", input);
    } else if (which == "iconv-gbk-to-utf8") {
        size = IconvOnce("UTF-8", "CP936", input);
    } else {
        return 2;
    }
    const long long cpu = ProcessNs() - cpuStart;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%lld %lld %zu\n", static_cast<long long>(ns.count()), cpu, size);
    return size ? 0 : 1;
}
