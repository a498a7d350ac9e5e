# SPDX-License-Identifier: LGPL-2.1-or-later
# The Android side of the build (android/CMakeLists.txt) configured against
# each Qt's real CMake packages (qtcmake/ says how). What it proves: the Qt
# targets it links exist in that Qt as it finds them (Qt6::CorePrivate from
# Qt Core's package up to 6.9, from its own package from 6.10 on). What it
# cannot: the Android toolchain's part (Qt for Android's own settings, the
# NDK's compile and link), which only an Android build runs.
foreach(_suite IN LISTS TIDEWIRE_ANDROID_QT_SUITES)
    set(_qt ${CMAKE_CURRENT_BINARY_DIR}/qt-${_suite})
    add_test(NAME android_qt_cmake_${_suite}
        COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_SOURCE_DIR}/qtcmake
            -B ${CMAKE_CURRENT_BINARY_DIR}/qtcmake-${_suite} --fresh
            -DCMAKE_PREFIX_PATH=${_qt}/root/usr -DTIDEWIRE_ANDROID_DIR=${PROJECT_SOURCE_DIR}/android)
    set_tests_properties(android_qt_cmake_${_suite} PROPERTIES
        TIMEOUT 300 FIXTURES_REQUIRED android_qt_${_suite})
endforeach()
# The check must be able to fail: linking the private target without asking
# for it, as the library once did below Qt 6.11, fails from Qt 6.10 on. Of
# the suites, only sid brings such a Qt; a build tree configured with an
# older list (a cached one, say) has no Qt to prove it with.
if("sid" IN_LIST TIDEWIRE_ANDROID_QT_SUITES)
    add_test(NAME android_qt_cmake_sid_refuses_unrequested_private_target
        COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_SOURCE_DIR}/qtcmake
            -B ${CMAKE_CURRENT_BINARY_DIR}/qtcmake-sid-planted --fresh
            -DCMAKE_PREFIX_PATH=${CMAKE_CURRENT_BINARY_DIR}/qt-sid/root/usr
            -DTIDEWIRE_ANDROID_DIR=${CMAKE_CURRENT_SOURCE_DIR}/planted/qt-detection)
    set_tests_properties(android_qt_cmake_sid_refuses_unrequested_private_target PROPERTIES
        TIMEOUT 300 FIXTURES_REQUIRED android_qt_sid
        PASS_REGULAR_EXPRESSION "Qt6::CorePrivate.*(not found|was not found)|not found.*Qt6::CorePrivate")
else()
    message(STATUS "TIDEWIRE_ANDROID_QT_SUITES has no sid: the check that a missing "
                   "CorePrivate lookup fails is left out")
endif()
