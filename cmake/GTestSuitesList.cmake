# Run by ctest (through the include file pelmor_add_gtest_suites writes): lists the binary's
# suites when the binary changed since the last listing, then registers one entry per suite, or
# one per case for the suites named in `per_case_suites`.

# ctest reads this with no policies set; the functions keep the ones they are defined under.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

function(_pelmor_json_name out name)
    string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" name "${name}")
    set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(_pelmor_list_suites)
    set(list_json "${listing}.json")
    file(REMOVE "${list_json}")
    execute_process(
        COMMAND "${binary}" --gtest_list_tests "--gtest_output=json:${list_json}"
        WORKING_DIRECTORY "${working_dir}"
        TIMEOUT ${discovery_timeout}
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output)
    if(NOT result EQUAL 0 OR NOT EXISTS "${list_json}")
        # Leave a listing that registers one failing entry, so the run reports the broken binary
        # instead of silently running none of its tests; the next run lists again.
        string(REPLACE "\n" "\n    " output "${output}")
        message(WARNING "Listing the tests of ${binary} failed (${result}):\n    ${output}")
        file(WRITE "${listing}" "add_test(\"${prefix}:LISTING_FAILED\" \"${binary}\" --gtest_list_tests)\n")
        file(WRITE "${entries_file}" "${prefix}:LISTING_FAILED\t\t1\n")
        set(listing_failed TRUE PARENT_SCOPE)
        return()
    endif()

    file(READ "${list_json}" json)
    string(JSON suite_count LENGTH "${json}" testsuites)
    set(script "")
    set(entries "")
    set(seen_per_case "")
    if(suite_count GREATER 0)
        math(EXPR last "${suite_count} - 1")
        foreach(i RANGE ${last})
            string(JSON suite GET "${json}" testsuites ${i} name)
            string(JSON case_count LENGTH "${json}" testsuites ${i} testsuite)
            # A parameterised suite is listed as "<Instantiation>/<Suite>": isolation is asked
            # for by the suite's own name.
            string(REGEX REPLACE "^.*/" "" bare_suite "${suite}")
            if(bare_suite IN_LIST per_case_suites)
                list(APPEND seen_per_case ${bare_suite})
                math(EXPR last_case "${case_count} - 1")
                foreach(j RANGE ${last_case})
                    string(JSON case GET "${json}" testsuites ${i} testsuite ${j} name)
                    list(APPEND names "${prefix}:${suite}.${case}")
                    list(APPEND filters "${suite}.${case}")
                    list(APPEND counts 1)
                endforeach()
            else()
                list(APPEND names "${prefix}:${suite}")
                list(APPEND filters "${suite}.*")
                list(APPEND counts ${case_count})
            endif()
        endforeach()
    endif()
    foreach(wanted IN LISTS per_case_suites)
        if(NOT wanted IN_LIST seen_per_case)
            message(WARNING "${binary} has no suite ${wanted}, named for one process per case")
        endif()
    endforeach()

    foreach(name filter count IN ZIP_LISTS names filters counts)
        _pelmor_json_name(json_name "${name}")
        set(report "${results_dir}/${json_name}.json")
        string(APPEND script
            "add_test(\"${name}\" \"${binary}\" \"--gtest_filter=${filter}\" \"--gtest_output=json:${report}\")\n"
            "set_tests_properties(\"${name}\" PROPERTIES WORKING_DIRECTORY \"${working_dir}\"")
        if(entry_timeout)
            string(APPEND script " TIMEOUT ${entry_timeout}")
        endif()
        string(APPEND script ")\n")
        string(APPEND entries "${name}\t${report}\t${count}\n")
    endforeach()
    file(WRITE "${listing}" "${script}")
    file(WRITE "${entries_file}" "${entries}")
endfunction()

function(_pelmor_register_suites)
    if(NOT EXISTS "${binary}")
        add_test("${prefix}:NOT_BUILT" "${binary}")
        return()
    endif()
    set(listing_failed FALSE)
    if(NOT EXISTS "${listing}" OR "${binary}" IS_NEWER_THAN "${listing}")
        file(MAKE_DIRECTORY "${results_dir}")
        _pelmor_list_suites()
    endif()
    include("${listing}")
    if(listing_failed)
        file(REMOVE "${listing}")
    endif()
endfunction()

_pelmor_register_suites()
cmake_policy(POP)
