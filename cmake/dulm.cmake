# Helpers shared by the package CMakeLists files.

# Headers are included as "package/unit.h" from src/.
add_library(dulm_includes INTERFACE)
target_include_directories(dulm_includes INTERFACE ${PROJECT_SOURCE_DIR}/src)

# dulm_library(NAME SOURCES a.cc b.cc DEPS x y)
# A static library dulm_NAME whose headers are included as "NAME/unit.h" from src/.
function(dulm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dulm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dulm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dulm_${name} PUBLIC dulm_includes dulm_sync Threads::Threads ${ARG_DEPS})
endfunction()

# dulm_test(NAME SOURCES a_test.cc DEPS x y [LABELS l1 l2])
# One GoogleTest binary, registered with CTest test by test.
function(dulm_test name)
  if(NOT DULM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  # gtest_discover_tests flattens a list-valued property (LABELS "unit;tsan" would become
  # LABELS unit plus a stray "tsan"), so the full label list is set by a script that CTest runs
  # after the discovered tests are known.
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY DULM_TSAN_TARGETS ${name})
  endif()
  if(ARG_LABELS)
    set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_labels_file}
         "foreach(_t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"unit;${ARG_LABELS}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
  endif()
endfunction()

include(GoogleTest)
