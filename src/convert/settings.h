// SPDX-License-Identifier: MIT
// The settings file, zorvane.ini: read once at start-up, its section [shortlink] with the keys
// endpoint and domain (convert/shortlink_service.h checks them). The first file found counts; no
// file is no error.
//
// win32 (settings_profile_win32.cpp): zorvane.ini beside the program file (a portable copy), else
// %APPDATA%\Zorvane\zorvane.ini, read with the profile functions (GetPrivateProfileStringW).
// linux (settings_keyfile_glib.cpp): zorvane.ini in $XDG_CONFIG_HOME/zorvane/, else in the
// zorvane/ folder of each of $XDG_CONFIG_DIRS in turn (/etc/xdg/zorvane/ for the whole machine),
// read with GLib's key files.
#pragma once

#include "convert/shortlink_service.h"

namespace zv {

ShortLinkSettings ReadShortLinkSettings();

}  // namespace zv
