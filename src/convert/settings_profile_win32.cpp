// SPDX-License-Identifier: MIT
// zorvane.ini on win32: beside the program file, else in the user's roaming application data,
// read with the profile functions.
#include <shlobj.h>
#include <windows.h>

#include <string>
#include <vector>

#include "convert/settings.h"

namespace zv {
namespace {

constexpr wchar_t kSection[] = L"shortlink";

std::string Utf8(const std::wstring& wide)
{
    if (wide.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool IsFile(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// zorvane.ini in the program file's directory; empty when the program's path cannot be had.
std::wstring BesideProgram()
{
    std::vector<wchar_t> path(32768);
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return {};
    std::wstring file(path.data(), n);
    const std::size_t slash = file.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    return file.substr(0, slash + 1) + L"zorvane.ini";
}

// %APPDATA%\Zorvane\zorvane.ini: the roaming application data folder as the shell knows it.
std::wstring InAppData()
{
    PWSTR folder = nullptr;
    std::wstring file;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder)) && folder) {
        file = std::wstring(folder) + L"\\Zorvane\\zorvane.ini";
    }
    CoTaskMemFree(folder);
    return file;
}

// The names of the section's keys (each zero-terminated, as GetPrivateProfileStringW lists them
// for a null key), in lower case: the profile functions compare names ignoring case.
std::vector<std::wstring> KeyNames(const std::wstring& file)
{
    std::vector<wchar_t> buffer(4096);
    while (true) {
        const DWORD n = GetPrivateProfileStringW(kSection, nullptr, L"", buffer.data(),
                                                 static_cast<DWORD>(buffer.size()), file.c_str());
        if (n + 2 < buffer.size() || buffer.size() >= (1u << 20)) {
            std::vector<std::wstring> names;
            for (const wchar_t* p = buffer.data(); p < buffer.data() + n && *p; p += wcslen(p) + 1) {
                std::wstring name(p);
                CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
                names.push_back(name);
            }
            return names;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> Value(const std::wstring& file, const std::vector<std::wstring>& names, const wchar_t* key)
{
    bool present = false;
    for (const std::wstring& name : names) present = present || name == key;
    if (!present) return std::nullopt;
    std::vector<wchar_t> buffer(4096);
    while (true) {
        const DWORD n = GetPrivateProfileStringW(kSection, key, L"", buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 file.c_str());
        if (n + 1 < buffer.size() || buffer.size() >= (1u << 20)) return Utf8(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

ShortLinkSettings ReadShortLinkSettings()
{
    ShortLinkSettings settings;
    std::wstring file;
    for (const std::wstring& candidate : {BesideProgram(), InAppData()}) {
        if (!candidate.empty() && IsFile(candidate)) {
            file = candidate;
            break;
        }
    }
    if (file.empty()) return settings;
    settings.file = Utf8(file);
    const std::vector<std::wstring> names = KeyNames(file);
    settings.endpoint = Value(file, names, L"endpoint");
    settings.domain = Value(file, names, L"domain");
    return settings;
}

}  // namespace zv
