include(GoogleTest)

# Network tests bind the protocol's fixed ports (TCP 7765, UDP 9001 and 7654). Each runs in a
# private network namespace whose only interface is loopback, so that tests can run in parallel and
# no datagram leaves the machine. Where no namespace can be made, they share the host's loopback and
# take turns through a resource lock.
# netns-exec runs the command either way and says which it did through QUORVANE_NO_NETNS, or fails
# with one line when a tool it needs is missing. Configuring and building never depend on it: only
# running the network tests does.
execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/netns-exec sh -c "test -z \"\$QUORVANE_NO_NETNS\""
    RESULT_VARIABLE quorvane_netns_result
    OUTPUT_QUIET
    ERROR_VARIABLE quorvane_netns_error
    ERROR_STRIP_TRAILING_WHITESPACE)
if(quorvane_netns_result EQUAL 0)
    set(QUORVANE_HAVE_NETNS ON)
else()
    set(QUORVANE_HAVE_NETNS OFF)
    if(quorvane_netns_error)
        message(STATUS "Network tests cannot run until this is mended: ${quorvane_netns_error}")
    else()
        message(STATUS "No private network namespace available: network tests will run one at a time")
    endif()
endif()

# quorvane_add_test(NAME name SOURCES ... LIBRARIES ... [NETWORK])
function(quorvane_add_test)
    cmake_parse_arguments(ARG "NETWORK" "NAME" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
    set(properties "")
    if(ARG_NETWORK)
        set_target_properties(${ARG_NAME} PROPERTIES
            CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/netns-exec)
        if(NOT QUORVANE_HAVE_NETNS)
            set(properties PROPERTIES RESOURCE_LOCK quorvane_fixed_ports)
        endif()
    endif()
    # Listed when ctest runs rather than after linking, since listing a network test goes through
    # netns-exec, and building must not need what only running the tests does.
    gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 ${properties})
endfunction()
