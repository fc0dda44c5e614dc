// SPDX-License-Identifier: MIT
// The program file and the current directory on win32: GetModuleFileNameA, SetCurrentDirectoryA.
#include <windows.h>

#include "app/program_directory.h"

namespace zv {

Text ProgramFilePath()
{
    char path[260] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit is cut by the system; it names no file, so it counts as none.
    if (n == 0 || n >= sizeof path) return Text();
    return Text(path);
}

char PathSeparator() { return '\\'; }

bool SetCurrentDirectoryTo(const Text& dir)
{
    // "C:" alone would mean the current directory of drive C, not its root.
    const Text path = (dir.View().size() == 2 && dir.View()[1] == ':') ? TextConcat(dir, Text("\\")) : dir;
    return SetCurrentDirectoryA(path.CStr()) != 0;
}

}  // namespace zv
