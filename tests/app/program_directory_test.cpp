// SPDX-License-Identifier: MIT
#include "app/program_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

TEST(ProgramDirectoryOf, CutsAtTheLastSeparator)
{
    struct Case {
        std::string file;
        char separator;
        std::string directory;
    } const cases[] = {
        {"C:\\Tools\\zorvane.exe", '\\', "C:\\Tools"},
        {"C:\\zorvane.exe", '\\', "C:"},  // the root of a drive: the bare drive
        {"C:\\a\\b\\c\\zorvane.exe", '\\', "C:\\a\\b\\c"},
        // 0x95 0x5C is one double-byte character: its trail byte is no backslash.
        {"C:\\\x95\x5C\\zorvane.exe", '\\', "C:\\\x95\x5C"},
        {"C:\\\x95\x5Czorvane.exe", '\\', "C:"},
        {"/opt/zorvane/zorvane", '/', "/opt/zorvane"},
        {"/zorvane", '/', ""},
        {"zorvane.exe", '\\', ""},
        {"", '\\', ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(ProgramDirectoryOf(Text(c.file), c.separator).Str(), c.directory);
    }
}

}  // namespace
}  // namespace zv
