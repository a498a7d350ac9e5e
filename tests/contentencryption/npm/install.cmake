# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the pinned npm packages of package-lock.json into DESTINATION
# with `npm ci`, unless the same lockfile was installed there before.
#   cmake -DNPM=npm -DSOURCE_DIR=<this folder> -DDESTINATION=<folder> [-DCMAKE_MINIMUM=<version>] -P install.cmake
# The build hands down its minimum CMake version; the benchmark and long-run
# scripts, which run it outside a build, need not.
foreach(var NPM SOURCE_DIR DESTINATION)
    if(NOT ${var})
        message(FATAL_ERROR "install.cmake: ${var} is not set")
    endif()
endforeach()
if(CMAKE_MINIMUM)
    cmake_minimum_required(VERSION ${CMAKE_MINIMUM})
endif()

file(MAKE_DIRECTORY "${DESTINATION}")
foreach(name package.json package-lock.json)
    file(COPY_FILE "${SOURCE_DIR}/${name}" "${DESTINATION}/${name}" ONLY_IF_DIFFERENT)
endforeach()

file(SHA256 "${DESTINATION}/package-lock.json" wanted)
set(stamp "${DESTINATION}/node_modules/.tidewire-lock-sha256")
if(EXISTS "${stamp}")
    file(READ "${stamp}" installed)
    if(installed STREQUAL wanted)
        message(STATUS "npm packages in ${DESTINATION} are up to date")
        return()
    endif()
endif()

execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${DESTINATION}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DESTINATION} (${result})")
endif()
file(WRITE "${stamp}" "${wanted}")
