# rq_add_effect(NAME SOURCES...): an effect module whose only exported symbol is
# EntryPointFunc.  For our host: build/plugins/NAME.so.  For the compositing host
# (RQ_HOST_SDK_DIR, macOS): the bundle build/bundles/NAME.plugin with its
# Info.plist and its compiled resource description, signed (ad hoc by default).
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
  if(APPLE)
    # ld64 spells the export list its own way; it refuses undefined symbols in a
    # bundle by default.
    target_link_options(${name} PRIVATE
      -Wl,-exported_symbols_list,${CMAKE_SOURCE_DIR}/cmake/effect.exp)
  else()
    target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/effect.map)
    # Every symbol resolved at link time, except in Clang's sanitized builds: there
    # the sanitizer runtime lives in the program that loads the module.
    if(NOT (RQ_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
  add_dependencies(rq_plugins ${name})
  rq_add_effect_description(${name})
  if(RQ_HOST_SDK_DIR)
    rq_make_host_bundle(${name})
  else()
    install(TARGETS ${name} LIBRARY DESTINATION ${RQ_INSTALL_PLUGINDIR} COMPONENT tools)
  endif()
endfunction()

# rq_use_host_sdk(DIR): the effects compile against the host SDK's headers in DIR
# (every folder under it that holds headers or resource includes, so that the
# SDK's own layout needs no listing here) instead of ours; host_api.h makes the
# choice.  Finds Rez, the resource compiler of Xcode's command-line tools.
function(rq_use_host_sdk dir)
  if(NOT EXISTS ${dir})
    message(FATAL_ERROR "RQ_HOST_SDK_DIR: ${dir} does not exist")
  endif()
  file(GLOB_RECURSE sdk_files LIST_DIRECTORIES false ${dir}/*.h ${dir}/*.r)
  set(sdk_dirs "")
  set(found_effect_h FALSE)
  foreach(f IN LISTS sdk_files)
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND sdk_dirs ${d})
    get_filename_component(n ${f} NAME)
    if(n STREQUAL "AE_Effect.h")
      set(found_effect_h TRUE)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES sdk_dirs)
  if(NOT found_effect_h)
    message(FATAL_ERROR "RQ_HOST_SDK_DIR: no AE_Effect.h under ${dir}; give the folder of the "
                        "host SDK's headers")
  endif()
  target_include_directories(rq_framework SYSTEM INTERFACE ${sdk_dirs})
  target_compile_definitions(rq_framework INTERFACE RQ_HOST_SDK=1)
  find_program(RQ_REZ Rez HINTS /Library/Developer/CommandLineTools/usr/bin
                                /Applications/Xcode.app/Contents/Developer/usr/bin)
  if(NOT RQ_REZ)
    message(FATAL_ERROR "Rez (Xcode command-line tools) not found: xcode-select --install")
  endif()
  set(RQ_SDK_INCLUDE_DIRS ${sdk_dirs} CACHE INTERNAL "")
endfunction()

# The identity ad-hoc signing uses; a developer or distribution identity signs
# for other machines, empty leaves the bundles unsigned.
set(RQ_CODESIGN_IDENTITY "-" CACHE STRING "codesign identity for the bundles (- : ad hoc)")

# rq_make_host_bundle(NAME): NAME becomes build/bundles/NAME.plugin: Info.plist
# (cmake/EffectInfo.plist.in), the executable, and Contents/Resources/NAME.rsrc,
# the effect's resource description compiled by Rez for both architectures.
function(rq_make_host_bundle name)
  get_target_property(description ${name} RQ_DESCRIPTION)
  set(rsrc ${CMAKE_CURRENT_BINARY_DIR}/${name}.rsrc)
  set(rez_includes "")
  foreach(d IN LISTS RQ_SDK_INCLUDE_DIRS)
    list(APPEND rez_includes -i ${d})
  endforeach()
  set(rez_arches "")
  foreach(a IN LISTS CMAKE_OSX_ARCHITECTURES)
    list(APPEND rez_arches -arch ${a})
  endforeach()
  if(CMAKE_OSX_SYSROOT)
    set(rez_sysroot -isysroot ${CMAKE_OSX_SYSROOT})
  endif()
  add_custom_command(OUTPUT ${rsrc}
    COMMAND ${RQ_REZ} -d AE_OS_MAC -d __MACH__ -useDF ${rez_arches} ${rez_sysroot} ${rez_includes}
            -o ${rsrc} ${description}
    DEPENDS ${description} ${name}_r
    COMMENT "Compiling the resource description of ${name}"
    VERBATIM)
  target_sources(${name} PRIVATE ${rsrc})
  set_source_files_properties(${rsrc} PROPERTIES GENERATED TRUE MACOSX_PACKAGE_LOCATION Resources)
  string(REGEX REPLACE "^RQ_" "" stem "${name}")
  set_target_properties(${name} PROPERTIES
    BUNDLE TRUE
    BUNDLE_EXTENSION plugin
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bundles
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_SOURCE_DIR}/cmake/EffectInfo.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME ${name}
    MACOSX_BUNDLE_GUI_IDENTIFIER org.rq-effects.${stem}
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
  if(RQ_CODESIGN_IDENTITY)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND codesign --force --sign ${RQ_CODESIGN_IDENTITY} $<TARGET_BUNDLE_DIR:${name}>
      COMMENT "Signing ${name}.plugin (${RQ_CODESIGN_IDENTITY})"
      VERBATIM)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION . COMPONENT bundles)
endfunction()

# rq_add_effect_description(NAME): build/descriptions/NAME.r, the effect's resource
# description for the host as Rez source, written at build time by a generator
# compiled with the effect's own header (RQ_Effects/framework/pipl_gen.cpp), so that
# it carries the constants the module answers with.  The header and namespace
# follow from the name: RQ_BandingReducer has banding_reducer.h and namespace
# banding_reducer.  In a cross build the generator runs under the toolchain's
# emulator.
function(rq_add_effect_description name)
  string(REGEX REPLACE "^RQ_" "" stem "${name}")
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" snake "${stem}")
  string(TOLOWER "${snake}" snake)
  set(gen ${name}_description)
  add_executable(${gen} ${CMAKE_SOURCE_DIR}/RQ_Effects/framework/pipl_gen.cpp)
  target_include_directories(${gen} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${gen} PRIVATE RQ_EFFECT_HEADER="${snake}.h"
                                            RQ_EFFECT_NAMESPACE=${snake})
  target_link_libraries(${gen} PRIVATE rq_framework)
  set_target_properties(${gen} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/generators)
  set(out ${RQ_DESCRIPTION_DIR}/${name}.r)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RQ_DESCRIPTION_DIR}
    COMMAND ${gen} ${out}
    DEPENDS ${gen}
    COMMENT "Writing the resource description of ${name}"
    VERBATIM)
  add_custom_target(${name}_r DEPENDS ${out})
  add_dependencies(${name} ${name}_r)
  set_property(TARGET ${name} PROPERTY RQ_DESCRIPTION ${out})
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

# Targets whose kernels are plain loops left to the vectoriser (BandingReducer's
# row kernels): GCC's -O2 cost model vectorises no loop of unknown length.  The
# vectoriser keeps every value's operations and their order (nothing is
# reassociated without -ffast-math), so this changes speed, never values.
function(rq_vectorise_plain_loops)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=cheap>)
    endif()
  endforeach()
endfunction()
