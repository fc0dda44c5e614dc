# SPDX-License-Identifier: MIT
# Modules and test programs, each made of .cpp files of one folder that its call lists by build:
# SOURCES the files of both builds, WIN32_SOURCES those of the win32 build only, LINUX_SOURCES
# those of the linux build only.
#
# A platform implementation file is named by what it uses, and its name's suffix agrees with the
# list it is in: the files of the win32 build end in one of ZV_WIN32_SUFFIXES, those of the linux
# build in one of ZV_LINUX_SUFFIXES, and the files of both builds in none of them. A file listed
# against its name, or for one build under a suffix that neither list knows, is an error: add a new
# technology's suffix to its build's list. So is a .cpp file of a folder that no call or target of
# that folder takes (one named for the other build only excepted, whose call may sit in a block
# this build skips): a file is never left out, nor built where it does not belong, unnoticed.
set(ZV_WIN32_SUFFIXES "_nls|_com|_wininet|_user32|_win32")
set(ZV_LINUX_SUFFIXES "_glib|_icu|_iconv|_pcre2|_curl|_x11|_gtk|_cairo|_pixbuf|_webkit|_linux")

# zv_build_sources(<out> <caller> SOURCES ... WIN32_SOURCES ... LINUX_SOURCES ...): the files of
# the current folder for this build, as absolute paths, after the checks above.
function(zv_build_sources out caller)
  cmake_parse_arguments(ARG "" "" "SOURCES;WIN32_SOURCES;LINUX_SOURCES" ${ARGN})
  set(problems "")
  foreach(list_name IN ITEMS SOURCES WIN32_SOURCES LINUX_SOURCES)
    foreach(f IN LISTS ARG_${list_name})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
        list(APPEND problems "${f} is listed in ${list_name} but does not exist")
        continue()
      endif()
      get_filename_component(stem ${f} NAME_WE)
      set(win32_named OFF)
      set(linux_named OFF)
      if(stem MATCHES "(${ZV_WIN32_SUFFIXES})$")
        set(win32_named ON)
      endif()
      if(stem MATCHES "(${ZV_LINUX_SUFFIXES})$")
        set(linux_named ON)
      endif()
      if(list_name STREQUAL "SOURCES" AND (win32_named OR linux_named))
        list(APPEND problems "${f} is listed for both builds but its name ends in a platform suffix")
      elseif(list_name STREQUAL "WIN32_SOURCES" AND NOT win32_named)
        list(APPEND problems "${f} is listed for win32 but its name ends in none of ${ZV_WIN32_SUFFIXES}")
      elseif(list_name STREQUAL "LINUX_SOURCES" AND NOT linux_named)
        list(APPEND problems "${f} is listed for linux but its name ends in none of ${ZV_LINUX_SUFFIXES}")
      endif()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "${caller} in ${CMAKE_CURRENT_SOURCE_DIR}:\n  ${text}")
  endif()

  set(sources ${ARG_SOURCES})
  if(ZV_PLATFORM STREQUAL "win32")
    list(APPEND sources ${ARG_WIN32_SOURCES})
  else()
    list(APPEND sources ${ARG_LINUX_SOURCES})
  endif()
  if(NOT sources)
    message(FATAL_ERROR "${caller} in ${CMAKE_CURRENT_SOURCE_DIR}: no sources for this build")
  endif()
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

  set_property(DIRECTORY APPEND PROPERTY ZV_LISTED_SOURCES
               ${ARG_SOURCES} ${ARG_WIN32_SOURCES} ${ARG_LINUX_SOURCES})
  get_property(check_deferred DIRECTORY PROPERTY ZV_SOURCE_CHECK_DEFERRED)
  if(NOT check_deferred)
    set_property(DIRECTORY PROPERTY ZV_SOURCE_CHECK_DEFERRED ON)
    cmake_language(DEFER CALL zv_check_folder_sources)
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Run at the end of a folder that has modules or test programs: every .cpp file of the folder is
# listed by one of its calls or compiled by one of its targets, unless it is named for the other
# build only.
function(zv_check_folder_sources)
  get_property(taken DIRECTORY PROPERTY ZV_LISTED_SOURCES)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(target_sources ${target} SOURCES)
    if(target_sources)
      foreach(s IN LISTS target_sources)
        get_filename_component(name "${s}" NAME)
        list(APPEND taken ${name})
      endforeach()
    endif()
  endforeach()
  if(ZV_PLATFORM STREQUAL "win32")
    set(other "${ZV_LINUX_SUFFIXES}")
  else()
    set(other "${ZV_WIN32_SUFFIXES}")
  endif()
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(untaken "")
  foreach(f IN LISTS all)
    get_filename_component(name ${f} NAME)
    get_filename_component(stem ${f} NAME_WE)
    if(NOT name IN_LIST taken AND NOT stem MATCHES "(${other})$")
      list(APPEND untaken ${name})
    endif()
  endforeach()
  if(untaken)
    list(JOIN untaken " " text)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: no module, test program or target takes ${text}: "
                        "list each file in SOURCES, WIN32_SOURCES or LINUX_SOURCES of its call")
  endif()
endfunction()

# zv_add_module(<target> SOURCES ... WIN32_SOURCES ... LINUX_SOURCES ... LIBS ... WIN32_LIBS ...
# LINUX_LIBS ...): a static library of the listed files of the folder.
function(zv_add_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;WIN32_SOURCES;LINUX_SOURCES;LIBS;WIN32_LIBS;LINUX_LIBS" ${ARGN})
  zv_build_sources(sources "zv_add_module(${target})" SOURCES ${ARG_SOURCES} WIN32_SOURCES ${ARG_WIN32_SOURCES}
                   LINUX_SOURCES ${ARG_LINUX_SOURCES})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  if(ZV_PLATFORM STREQUAL "win32")
    target_link_libraries(${target} PUBLIC ${ARG_WIN32_LIBS})
  else()
    target_link_libraries(${target} PUBLIC ${ARG_LINUX_LIBS})
  endif()
endfunction()

# zv_add_test(<name> SOURCES ... WIN32_SOURCES ... LINUX_SOURCES ... LABELS <labels...>
# LIBS <targets...>): a GoogleTest program of the listed files of the folder, each test registered
# with ctest. It runs through tests/support/test-env.sh (under Wine for the Windows builds) and
# requires the fixture of what its labels need: "gui" a display, "web" the loopback services,
# "endpoint" the test endpoint's port.
function(zv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;WIN32_SOURCES;LINUX_SOURCES;LABELS;LIBS" ${ARGN})
  zv_build_sources(sources "zv_add_test(${name})" SOURCES ${ARG_SOURCES} WIN32_SOURCES ${ARG_WIN32_SOURCES}
                   LINUX_SOURCES ${ARG_LINUX_SOURCES})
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
  if(ZV_WINE_ENV STREQUAL "none")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS "${labels}" TIMEOUT 120 ${extra})
  else()
    # Under Wine, and more so under QEMU user mode, starting a process costs more than most tests
    # (a Wine process with COM up takes seconds emulated): the program runs as one test, all its
    # cases in one process, and its output names each case that failed. The supervisor ends it a
    # little before ctest would, keeping what it was doing.
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300 ENVIRONMENT ZV_TEST_DEADLINE=280 ${extra})
  endif()
endfunction()
