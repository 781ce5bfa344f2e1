# rq_add_effect(NAME SOURCES...): an effect module build/plugins/NAME.so whose only
# exported dynamic symbol is EntryPointFunc.
# A folder still being written may list sources that are not there yet; its target
# is then left out with a warning (the modules test insists on the whole set).
function(rq_sources_present out)
  set(${out} TRUE PARENT_SCOPE)
  foreach(f ${ARGN})
    if(NOT IS_ABSOLUTE ${f})
      set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(NOT EXISTS ${f})
      message(WARNING "${f} is missing: target left out")
      set(${out} FALSE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

function(rq_add_effect name)
  rq_sources_present(ok ${ARGN})
  if(NOT ok)
    return()
  endif()
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE rq_framework)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${RQ_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/effect.map -Wl,--no-undefined)
  add_dependencies(rq_plugins ${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${RQ_INSTALL_PLUGINDIR} COMPONENT tools)
endfunction()

# rq_add_test(NAME SOURCES...): a GoogleTest executable run by ctest, with the
# host library and the plug-in folder at hand.
function(rq_add_test name)
  if(NOT RQ_BUILD_TESTS)
    return()
  endif()
  rq_sources_present(ok ${ARGN})
  if(NOT ok OR "${ARGN}" STREQUAL "")
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE rqhost rq_framework rq_test_support GTest::gtest GTest::gtest_main)
  add_dependencies(${name} rq_plugins)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(RQ_SANITIZE MATCHES "address")
    # Leaks inside third-party libraries, each suppressed with its reason; the
    # environment reaches the programs a test starts as well.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
endfunction()
