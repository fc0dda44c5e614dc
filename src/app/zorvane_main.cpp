// SPDX-License-Identifier: MIT
// Zorvane's entry routine: start-up, the one message loop, and the end.
#include <functional>
#include <string>

#include "app/gui.h"
#include "app/handlers.h"
#include "app/program_directory.h"
#include "app/window_definition.h"
#include "convert/settings.h"
#include "convert/shortlink_service.h"
#include "text/pending.h"
#include "web/charset.h"
#include "winlist/winlist.h"

namespace {

// The exit routine's slot: at most one routine, run at most once.
std::function<void()> exitRoutine;

void RunExitRoutine()
{
    std::function<void()> routine = std::move(exitRoutine);
    exitRoutine = nullptr;
    if (routine) routine();
}

// What the settings file held that could not be used, for the notice once the window is shown.
std::string settingsProblems;

// The start-up hook: work that must happen before the main window exists. The short-link service
// is chosen here, once: the built-in one, or the one zorvane.ini names.
int StartupHook()
{
    zv::ServiceChoice choice = zv::ChooseShortLinkService(zv::BuiltInShortLinkService(), zv::ReadShortLinkSettings());
    for (const std::string& problem : choice.problems) {
        if (!settingsProblems.empty()) settingsProblems += "\n";
        settingsProblems += problem;
    }
    zv::UseShortLinkService(std::move(choice.service));
    return 0;
}

// A fatal error of start-up: the user is told, the exit routine is dropped without running, the
// GUI layer shuts down, and the program ends with -1.
int FailStartup(std::string_view message, bool guiStarted)
{
    zv::gui::ShowFatalError(message);
    exitRoutine = nullptr;
    if (guiStarted) zv::gui::ShutdownGuiLayer();
    return -1;
}

}  // namespace

int main()
{
    if (!zv::gui::InitGuiLayer())
        return FailStartup("Zorvane: the window system cannot be started (no display?)", false);
    if (!zv::TakeProgramDirectory()) return FailStartup("Zorvane: the program's own directory cannot be found", true);

    zv::gWindowList.Clear();
    exitRoutine = [] { zv::gWindowList.Clear(); };
    StartupHook();

    if (!zv::gui::LoadMainWindow(zv::MainWindowDefinition(), zv::MainWindowEvents())) {
        return FailStartup("Zorvane: the main window cannot be created", true);
    }
    // A settings file that named no usable service is said once, in front of the window.
    if (!settingsProblems.empty()) zv::NoticeBox(zv::Utf8ToAnsi(zv::Text(settingsProblems)));
    zv::RunMessageLoop();

    RunExitRoutine();
    zv::gui::ShutdownGuiLayer();
    return 0;
}
