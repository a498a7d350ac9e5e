# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build tree into a fresh prefix, then configures, builds and
# runs a consumer project against that prefix alone. The consumer gets the
# build's compiler flags, so that a sanitizer build links its runtime.
# With QML on, the consumer also builds and runs its QML application.
file(REMOVE_RECURSE "${WORK_DIR}")
set(qml_step "")
if(QML)
    set(qml_step "${WORK_DIR}/build/consumer_qml")
endif()
foreach(step
        "${CMAKE_COMMAND};--install;${BUILD_DIR};--prefix;${WORK_DIR}/prefix"
        "${CMAKE_COMMAND};-S;${SOURCE_DIR};-B;${WORK_DIR}/build;-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix;-DCMAKE_BUILD_TYPE=Release;-DCMAKE_CXX_FLAGS=${CXX_FLAGS};-DCONSUMER_QML=${QML};-DTIDEWIRE_CMAKE_MINIMUM=${CMAKE_MINIMUM}"
        "${CMAKE_COMMAND};--build;${WORK_DIR}/build"
        "${WORK_DIR}/build/consumer"
        "${qml_step}")
    if(step STREQUAL "")
        continue()
    endif()
    execute_process(COMMAND ${step} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Failed (${result}): ${step}")
    endif()
endforeach()

# An unknown component fails, and the message names the ones there are.
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-unknown
        -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix "-DCONSUMER_COMPONENTS=Core;Nonexistent"
        -DTIDEWIRE_CMAKE_MINIMUM=${CMAKE_MINIMUM}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(result EQUAL 0 OR NOT output MATCHES "Tidewire has no component \"Nonexistent\": its components are Core and Qml")
    message(FATAL_ERROR "An unknown component was not refused as it should be (${result}): ${output}")
endif()
