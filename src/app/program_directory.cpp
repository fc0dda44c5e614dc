#include "app/program_directory.h"

#include <optional>

namespace zv {
namespace {

std::optional<Text> programDirectory;

}  // namespace

Text ProgramDirectoryOf(const Text& programFile, char separator)
{
    // Stepping by characters: the trail byte of a double-byte character may be 0x5C, "\\".
    const std::string_view path = programFile.View();
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (static_cast<unsigned char>(path[i]) >= 0x80 && i + 1 < path.size()) {
            ++i;
        } else if (path[i] == separator) {
            cut = i;
        }
    }
    if (cut == std::string_view::npos) return Text();
    return Text(path.substr(0, cut));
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
