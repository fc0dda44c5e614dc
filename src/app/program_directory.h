// SPDX-License-Identifier: MIT
// The directory of the program file, taken once at start.
#pragma once

#include "text/text.h"

namespace zv {

// The program file's full path as the platform gives it (GetModuleFileNameA into 260 bytes on
// win32; /proc/self/exe in GBK on linux); the empty Text when it cannot be had.
Text ProgramFilePath();

// The separator of the platform's paths: '\\' on win32, '/' on linux.
char PathSeparator();

// Makes dir the process's current directory (SetCurrentDirectoryA / chdir); false on failure.
bool SetCurrentDirectoryTo(const Text& dir);

// The program file's path cut at its last separator: the directory without a trailing separator.
// A program at the root gives the bare root: "C:" for C:\zorvane.exe, "" for /zorvane.
Text ProgramDirectoryOf(const Text& programFile, char separator);

// Takes the program directory once (later calls change nothing) and makes it the current
// directory. False when the program file's path cannot be had.
bool TakeProgramDirectory();

// A new copy of the program directory taken at start.
Text ProgramDirectory();

}  // namespace zv
