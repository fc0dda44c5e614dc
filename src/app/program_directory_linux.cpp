// SPDX-License-Identifier: MIT
// The program file and the current directory on linux: /proc/self/exe, chdir. Paths are bytes
// of the file system (UTF-8); the program's Text is GBK.
#include <unistd.h>

#include <string>

#include "app/program_directory.h"
#include "web/charset.h"

namespace zv {

Text ProgramFilePath()
{
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return Text();
    path.resize(static_cast<std::size_t>(n));
    return Utf8ToAnsi(Text(path));
}

char PathSeparator() { return '/'; }

bool SetCurrentDirectoryTo(const Text& dir)
{
    // The root's directory is the empty text: "/" + "index.html" still names the page there.
    const Text utf8 = UnicodeToMultiByte(MultiByteToUnicode(dir, 936), 65001);
    return chdir(utf8.Empty() ? "/" : utf8.CStr()) == 0;
}

}  // namespace zv
