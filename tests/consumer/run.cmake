# The consumer test: installs the build tree into a fresh prefix, then builds the consumers (of the
# emulator library and of the ILDA library) against that prefix alone, once through the CMake
# package and once with the flags that pkg-config gives, and runs them in a private network
# namespace. Fails if a header, a library or a package file
# that a user needs is missing from the install.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=...
#         -DMAKE_PROGRAM=... -DPKG_CONFIG=... -DNETNS_EXEC=... -P run.cmake

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed: ${result}")
    endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

run("installing the build tree" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
# The package must be the one just installed, not one found elsewhere on the system.
file(STRINGS ${WORK_DIR}/build/CMakeCache.txt found REGEX "^quorvane_DIR:")
if(NOT found STREQUAL "quorvane_DIR:PATH=${prefix}/lib/cmake/quorvane")
    message(FATAL_ERROR "the consumer found another quorvane package: ${found}")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("the consumer built with CMake" ${NETNS_EXEC} ${WORK_DIR}/build/consumer)
run("the ILDA consumer built with CMake" ${WORK_DIR}/build/ilda_consumer)

file(GLOB_RECURSE pc_files ${prefix}/*/quorvane_dac_emulator.pc)
list(LENGTH pc_files count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one quorvane_dac_emulator.pc under ${prefix}, found ${count}")
endif()
cmake_path(GET pc_files PARENT_PATH pc_dir)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})

# pkg_config_flags(PACKAGE OUT_VAR) sets OUT_VAR to the compiler and linker flags of PACKAGE.
function(pkg_config_flags package out_var)
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${package}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "pkg-config knows no ${package} under ${pc_dir}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

pkg_config_flags(quorvane_dac_emulator flags)
run("building the consumer with pkg-config's flags" ${CXX} -std=c++23 -Wall -Wextra -Werror
    ${SOURCE_DIR}/main.cpp ${flags} -o ${WORK_DIR}/consumer-pkg-config)
run("the consumer built with pkg-config" ${NETNS_EXEC} ${WORK_DIR}/consumer-pkg-config)

pkg_config_flags(quorvane_ilda flags)
run("building the ILDA consumer with pkg-config's flags" ${CXX} -std=c++23 -Wall -Wextra -Werror
    ${SOURCE_DIR}/ilda_consumer.cpp ${flags} -o ${WORK_DIR}/ilda-consumer-pkg-config)
run("the ILDA consumer built with pkg-config" ${WORK_DIR}/ilda-consumer-pkg-config)
