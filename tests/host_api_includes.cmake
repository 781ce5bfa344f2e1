# Effect code (the framework and the effects under RQ_Effects/, their tests aside)
# reaches the host API through host_api.h alone, so that a build against the host
# SDK's headers replaces all of it, and uses nothing of our host (host/).  Fails
# with the offending lines.
#
#   cmake -DRQ_SOURCE_DIR=<tree> -P host_api_includes.cmake
cmake_minimum_required(VERSION 3.20)
file(GLOB_RECURSE files ${RQ_SOURCE_DIR}/RQ_Effects/*.h ${RQ_SOURCE_DIR}/RQ_Effects/*.cpp
                        ${RQ_SOURCE_DIR}/RQ_Effects/*.inc)
file(GLOB host_files RELATIVE ${RQ_SOURCE_DIR}/host ${RQ_SOURCE_DIR}/host/*.h)
set(bad "")
set(checked 0)
foreach(f IN LISTS files)
  get_filename_component(name ${f} NAME)
  if(name MATCHES "_test\\.cpp$" OR name STREQUAL "ae_api.h" OR name STREQUAL "host_api.h")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[\"<]([^\">]+)[\">]" _ "${line}")
    set(inc ${CMAKE_MATCH_1})
    get_filename_component(inc_name "${inc}" NAME)
    if(inc_name STREQUAL "ae_api.h" OR inc_name IN_LIST host_files OR inc MATCHES "^gtest/")
      file(RELATIVE_PATH rel ${RQ_SOURCE_DIR} ${f})
      list(APPEND bad "${rel}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "effect code must reach the host API through host_api.h only and use "
                      "nothing of host/:\n  ${text}")
endif()
message(STATUS "${checked} files of effect code checked")
