// SPDX-License-Identifier: MIT
// zorvane.ini on linux: the XDG configuration folders, read with GLib's GKeyFile.
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "convert/settings.h"

namespace zv {
namespace {

// The GKeyFile group name, which corresponds to the [shortlink] section of zorvane.ini.
constexpr char kGroup[] = "shortlink";

// A deleter for std::unique_ptr, so the key file is freed on each return path of
// ReadShortLinkSettings.
struct KeyFileFree {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

// The key's value, or nullopt when the file has no such key (or group).
std::optional<std::string> Value(GKeyFile* file, const char* key)
{
    // A missing group or key makes g_key_file_get_string return null and fill error. Clearing it
    // here keeps the GError from leaking, and absence turns into nullopt.
    GError* error = nullptr;
    gchar* value = g_key_file_get_string(file, kGroup, key, &error);
    if (!value) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out(value);
    g_free(value);
    return out;
}

}  // namespace

ShortLinkSettings ReadShortLinkSettings()
{
    // The user's folder is searched first, then each system folder in the order GLib gives. That
    // null-terminated list is copied until its terminating null.
    std::vector<std::string> places{g_get_user_config_dir()};
    for (const gchar* const* dir = g_get_system_config_dirs(); *dir; ++dir) places.emplace_back(*dir);

    ShortLinkSettings settings;
    for (const std::string& dir : places) {
        // path is freed before the break, so a match is first copied into settings.file.
        gchar* path = g_build_filename(dir.c_str(), "zorvane", "zorvane.ini", nullptr);
        const bool exists = g_file_test(path, G_FILE_TEST_EXISTS);
        if (exists) settings.file = path;
        g_free(path);
        if (exists) break;
    }
    if (settings.file.empty()) return settings;

    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    GError* error = nullptr;
    // On a load failure only file and readError are set; endpoint and domain stay nullopt.
    if (!g_key_file_load_from_file(file.get(), settings.file.c_str(), G_KEY_FILE_NONE, &error)) {
        settings.readError = error ? error->message : "unknown error";
        g_clear_error(&error);
        return settings;
    }
    settings.endpoint = Value(file.get(), "endpoint");
    settings.domain = Value(file.get(), "domain");
    return settings;
}

}  // namespace zv
