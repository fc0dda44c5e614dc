// SPDX-License-Identifier: MIT
// Whether the tests run under Wine, whose national-language services lack some mappings of
// Windows (LCMapStringA leaves traditional Chinese as it is): tests of those skip there.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace zv::testing {

inline bool UnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace zv::testing

// Skips the current test under Wine, naming what Wine lacks.
#define ZV_SKIP_UNDER_WINE(what)                                                 \
    do {                                                                         \
        if (::zv::testing::UnderWine()) GTEST_SKIP() << "Wine lacks " << (what); \
    } while (false)
