# Registers a GoogleTest binary with CTest as one entry per test suite instead of one per
# test case. Under the sanitizers a test process costs seconds to start while most test bodies
# take microseconds, so a process per case would spend nearly all of the run starting up.
#
#   pelmor_add_gtest_suites(<target>
#       [PREFIX <text>]              entry names are "<prefix>:<Suite>" (default: the target name)
#       [PER_CASE <suite>...]        suites whose cases each get their own process and entry
#                                    "<prefix>:<Suite>.<Case>" (signals, fork, process-wide state)
#       [RESULTS_DIR <dir>]          where each entry writes its GoogleTest JSON report
#       [TIMEOUT <seconds>]          per entry (default: ctest's --timeout)
#       [DISCOVERY_TIMEOUT <seconds>])
#
# The suites are listed when ctest runs (the binary's --gtest_list_tests), and listed again only
# when the binary is newer than the last listing. Next to the listing, "<target>.entries" holds
# one line per entry, "<name>\t<json report>\t<number of cases>", so the cases can be counted
# even for an entry whose process died before writing its report.

set(_pelmor_gtest_suites_script ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

function(pelmor_add_gtest_suites target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;RESULTS_DIR;TIMEOUT;DISCOVERY_TIMEOUT" "PER_CASE")
    if(NOT arg_PREFIX)
        set(arg_PREFIX ${target})
    endif()
    if(NOT arg_RESULTS_DIR)
        set(arg_RESULTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/results)
    endif()
    if(NOT arg_DISCOVERY_TIMEOUT)
        set(arg_DISCOVERY_TIMEOUT 60)
    endif()

    set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(binary \"$<TARGET_FILE:${target}>\")
set(prefix \"${arg_PREFIX}\")
set(per_case_suites \"${arg_PER_CASE}\")
set(results_dir \"${arg_RESULTS_DIR}\")
set(entry_timeout \"${arg_TIMEOUT}\")
set(discovery_timeout \"${arg_DISCOVERY_TIMEOUT}\")
set(listing \"${listing}\")
set(entries_file \"${CMAKE_CURRENT_BINARY_DIR}/${target}.entries\")
set(working_dir \"${CMAKE_CURRENT_BINARY_DIR}\")
include(\"${_pelmor_gtest_suites_script}\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
