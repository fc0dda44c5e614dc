# Modules and test programs made of the .cpp files of one folder.
#
# A platform implementation file is named by what it uses; its suffix says which build takes it:
# win32 the files ending in _nls, _com, _wininet, _user32 or _win32, linux those ending in _icu,
# _iconv, _pcre2, _curl, _x11, _gtk or _linux. Every other file goes into both builds.
set(ZV_WIN32_SUFFIXES "_nls|_com|_wininet|_user32|_win32")
set(ZV_LINUX_SUFFIXES "_icu|_iconv|_pcre2|_curl|_x11|_gtk|_linux")

# zv_folder_sources(<out> [INCLUDE <regex>] [EXCLUDE <regex>]): the .cpp files of the current
# folder for this build whose stem matches INCLUDE (when given) and not EXCLUDE.
function(zv_folder_sources out)
  cmake_parse_arguments(ARG "" "INCLUDE;EXCLUDE" "" ${ARGN})
  if(ZV_PLATFORM STREQUAL "win32")
    set(other "${ZV_LINUX_SUFFIXES}")
  else()
    set(other "${ZV_WIN32_SUFFIXES}")
  endif()
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  foreach(f IN LISTS all)
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "(${other})$"
       OR (ARG_EXCLUDE AND stem MATCHES "${ARG_EXCLUDE}")
       OR (ARG_INCLUDE AND NOT stem MATCHES "${ARG_INCLUDE}"))
      continue()
    endif()
    list(APPEND sources ${f})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "no sources for this build in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# zv_add_module(<target> [INCLUDE <regex>] [EXCLUDE <regex>] LIBS ... WIN32_LIBS ... LINUX_LIBS ...):
# a static library of the folder's sources.
function(zv_add_module target)
  cmake_parse_arguments(ARG "" "INCLUDE;EXCLUDE" "LIBS;WIN32_LIBS;LINUX_LIBS" ${ARGN})
  zv_folder_sources(sources INCLUDE "${ARG_INCLUDE}" EXCLUDE "${ARG_EXCLUDE}")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  if(ZV_PLATFORM STREQUAL "win32")
    target_link_libraries(${target} PUBLIC ${ARG_WIN32_LIBS})
  else()
    target_link_libraries(${target} PUBLIC ${ARG_LINUX_LIBS})
  endif()
endfunction()

# zv_add_test(<name> [INCLUDE <regex>] [EXCLUDE <regex>] LABELS <labels...> LIBS <targets...>):
# a GoogleTest program of the folder's sources, each test registered with ctest. It runs through
# tests/support/test-env.sh (under Wine for the Windows builds) and requires the fixture of what
# its labels need: "gui" a display, "web" the loopback services, "endpoint" the test endpoint's port.
function(zv_add_test name)
  cmake_parse_arguments(ARG "" "INCLUDE;EXCLUDE" "LABELS;LIBS" ${ARGN})
  zv_folder_sources(sources INCLUDE "${ARG_INCLUDE}" EXCLUDE "${ARG_EXCLUDE}")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(runner ${ZV_TEST_ENV})
  if(NOT ZV_WINE_ENV STREQUAL "none")
    list(APPEND runner --loader)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
  # Tests with windows share one desktop (under Wine one Windows desktop): one at a time. The
  # tests that serve the test endpoint's port take the same lock (one lock: gtest_discover_tests
  # cannot hand on a list).
  set(extra "")
  if("gui" IN_LIST ARG_LABELS OR "endpoint" IN_LIST ARG_LABELS)
    list(APPEND extra RESOURCE_LOCK desktop)
  endif()
  zv_test_fixture(fixture ${ARG_LABELS})
  if(fixture)
    list(APPEND extra FIXTURES_REQUIRED ${fixture})
  endif()
  # gtest_discover_tests splits a list of labels into separate properties: several labels go as
  # one, "web+gui", which ctest -L web and -L gui both match.
  list(JOIN ARG_LABELS "+" labels)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS "${labels}" TIMEOUT 120 ${extra})
endfunction()
