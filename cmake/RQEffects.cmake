# rq_add_effect(NAME SOURCES...): an effect module build/plugins/NAME.so whose only
# exported dynamic symbol is EntryPointFunc.
function(rq_add_effect name)
  add_library(${name} MODULE ${ARGN})
  # The folder itself is an include directory: simd_paths.inc includes the
  # effect's lanes file by name.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE rq_framework)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${RQ_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/effect.map)
  # Every symbol resolved at link time, except in Clang's sanitized builds: there
  # the sanitizer runtime lives in the program that loads the module.
  if(NOT (RQ_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  add_dependencies(rq_plugins ${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${RQ_INSTALL_PLUGINDIR} COMPONENT tools)
endfunction()

# rq_add_test(NAME SOURCES...): a GoogleTest executable run by ctest, with the
# host library and the plug-in folder at hand.
function(rq_add_test name)
  if(NOT RQ_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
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
