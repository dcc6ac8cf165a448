# Helpers that keep every folder's CMakeLists.txt short.

include(GoogleTest)

set(QV_WARNINGS -Wall -Wextra)

# qv_library(<target> [DEPS ...])
# The library of one subsystem or facility folder: every .cpp in the folder. Headers are included from the src/ root
# ("platform/base/Json.h"). A folder that has only headers so far becomes an interface library.
function(qv_library target)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(sources)
        add_library(${target} STATIC ${sources})
        qv_library_headers(${target} PUBLIC)
        target_compile_options(${target} PRIVATE ${QV_WARNINGS})
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        qv_library_headers(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# qv_library_headers(<target> PUBLIC|INTERFACE)
# Gives the library of the current folder of src/ an include folder of its own in the build tree, holding one
# link named by the folder's path under src/: <build>/qv_include/<target>/core/model -> src/core/model. The
# library and whatever links it see its headers, and of the other libraries only those it links, so an include
# of a library a target does not depend on fails to compile. Includes stay written from the src/ root
# ("core/model/Project.h"). A folder that holds other libraries' folders (widget/teleprompter holds
# widget/teleprompter/views) becomes a folder of links to its entries, leaving theirs out.
function(qv_library_headers target scope)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    set(root ${CMAKE_BINARY_DIR}/qv_include/${target})
    set(link ${root}/${folder})
    # Made afresh at every configure, so a link of a renamed folder or file does not stay behind. Removing it
    # removes the links, never what they point to.
    file(REMOVE_RECURSE ${root})
    file(GLOB nested ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    if(nested)
        file(MAKE_DIRECTORY ${link})
        # Listed again at every build, so a header added to the folder gets its link.
        file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
        foreach(entry IN LISTS entries)
            if(NOT EXISTS ${entry}/CMakeLists.txt)
                get_filename_component(name ${entry} NAME)
                file(CREATE_LINK ${entry} ${link}/${name} SYMBOLIC)
            endif()
        endforeach()
    else()
        get_filename_component(parent ${link} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${link} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
endfunction()

# qv_test(<name> LABELS unit|integration|gui [...] SOURCES ... [DEPS ...] [ENV VAR=value ...] [TIMEOUT s] [COST n])
# One executable, run whole as one CTest entry named <name> with the labels, environment and time-out (default
# 900 s; COST, about the seconds it takes, has the long ones start first): its cases run one after another in
# one process, as they would for a user, so state one case leaves behind meets the next, and a process is
# started once rather than once per case (over a second each in a sanitizer build). gtest's output names a
# failing or hanging case. Configure with -DQV_TEST_EACH_CASE=ON to have each case as its own entry
# "<name>.<Suite>.<Case>" instead (one at a time per executable), to pick cases by name.
option(QV_TEST_EACH_CASE "One CTest entry per test case instead of per test executable" OFF)
function(qv_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;COST" "LABELS;SOURCES;DEPS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    # The headers of src/ come with the libraries the test links.
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE ${QV_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 900)
    endif()
    set(environment "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_BINARY_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
    if(NOT QV_TEST_EACH_CASE)
        add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
            ENVIRONMENT "${environment}")
        if(ARG_COST)
            set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
        endif()
        return()
    endif()
    # Listed when ctest starts rather than after the build: listing a sanitizer build can take longer than a
    # post-build step allows.
    gtest_discover_tests(${name} TEST_PREFIX "${name}." EXTRA_ARGS --gtest_brief=1 DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 300 TEST_LIST ${name}_TESTS)
    # List-valued properties do not survive gtest_discover_tests' PROPERTIES: set them on the listed cases in a
    # script ctest reads after the listing.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE ${script} "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==] TIMEOUT ${ARG_TIMEOUT}\n"
        "    RESOURCE_LOCK ${name} ENVIRONMENT [==[${environment}]==])\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# qv_folder_tests(<prefix> [DEPS ...] [EXCLUDE file ...])
# The tests of one folder: *Tests.cpp files become <prefix>_tests (label unit); *IntegrationTests.cpp files become
# <prefix>_integration_tests (label integration). Other .cpp files in the folder are shared fixtures of both.
function(qv_folder_tests prefix)
    cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(file IN LISTS ARG_EXCLUDE)
        list(REMOVE_ITEM all ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
    set(unit ${all})
    list(FILTER unit INCLUDE REGEX "Tests\\.cpp$")
    list(FILTER unit EXCLUDE REGEX "IntegrationTests\\.cpp$")
    set(integration ${all})
    list(FILTER integration INCLUDE REGEX "IntegrationTests\\.cpp$")
    set(shared ${all})
    list(FILTER shared EXCLUDE REGEX "Tests\\.cpp$")
    if(unit)
        qv_test(${prefix}_tests LABELS unit SOURCES ${unit} ${shared} DEPS ${ARG_DEPS})
    endif()
    if(integration)
        qv_test(${prefix}_integration_tests LABELS integration SOURCES ${integration} ${shared} DEPS ${ARG_DEPS})
    endif()
endfunction()

# qv_write_target_map(<file>)
# Writes every target of the build as JSON for the include check (tools/check-layering): its folder, the files it
# compiles, the libraries it links (directly, and those it passes on to its users) and its include folders. Call
# it once at the end of the top-level CMakeLists.txt, when every target has all its sources.
function(qv_write_target_map file)
    set(targets "")
    set(dirs ${CMAKE_SOURCE_DIR})
    while(dirs)
        list(POP_FRONT dirs dir)
        get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        list(APPEND targets ${own})
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
    endwhile()
    set(entries "")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(folder ${target} SOURCE_DIR)
        set(fields "")
        foreach(property SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INCLUDE_DIRECTORIES
                INTERFACE_INCLUDE_DIRECTORIES)
            get_target_property(values ${target} ${property})
            if(NOT values)
                set(values "")
            endif()
            set(items "")
            foreach(value IN LISTS values)
                if(property STREQUAL "SOURCES" AND NOT IS_ABSOLUTE "${value}")
                    set(value "${folder}/${value}")
                endif()
                string(REPLACE "\\" "\\\\" value "${value}")
                string(REPLACE "\"" "\\\"" value "${value}")
                list(APPEND items "\"${value}\"")
            endforeach()
            list(JOIN items ", " items)
            list(APPEND fields "\"${property}\": [${items}]")
        endforeach()
        list(JOIN fields ",\n     " fields)
        list(APPEND entries
            "    {\"name\": \"${target}\", \"type\": \"${type}\", \"folder\": \"${folder}\",\n     ${fields}}")
    endforeach()
    list(JOIN entries ",\n" entries)
    file(WRITE ${file} "{\"source_dir\": \"${CMAKE_SOURCE_DIR}\",\n \"targets\": [\n${entries}\n]}\n")
endfunction()
