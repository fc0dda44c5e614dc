// SPDX-License-Identifier: MIT
#include "app/program_directory.h"

#include <optional>

namespace zv {
namespace {

std::optional<Text> programDirectory;

}  // namespace

Text ProgramDirectoryOf(const Text& programFile, char separator)
{
    // TextFind matches at character starts only: the trail byte of a double-byte character may
    // be 0x5C, "\\", and is no separator.
    const Text sep = CharFromCode(static_cast<unsigned char>(separator));
    int32_t cut = -1;
    for (int32_t p = TextFind(programFile, sep, 1, false); p != -1; p = TextFind(programFile, sep, p + 1, false)) {
        cut = p;
    }
    return cut == -1 ? Text() : TextLeft(programFile, cut - 1);
}

bool TakeProgramDirectory()
{
    if (programDirectory) return true;
    const Text file = ProgramFilePath();
    if (file.Empty()) return false;
    programDirectory = ProgramDirectoryOf(file, PathSeparator());
    SetCurrentDirectoryTo(*programDirectory);
    return true;
}

Text ProgramDirectory() { return programDirectory ? *programDirectory : Text(); }

}  // namespace zv
