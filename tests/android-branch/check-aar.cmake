# SPDX-License-Identifier: LGPL-2.1-or-later
# What the Android archive holds: the manifest (as aapt reads it, and linked
# against Android's framework resources), every class of the shipped Java
# sources and nothing of Android's or Qt's, Java 8 class files, and the
# keep rules as consumer rules.
#
# cmake -DAAR=tidewire.aar -DSOURCES=android/java -DAPI=android-api -DAPI_CHECK="java;-cp;x.jar;ApiCheck"
#       -DWORK=dir -P check-aar.cmake
cmake_minimum_required(VERSION 3.25)
set(_failures 0)
macro(fail message)
    message(SEND_ERROR "FAIL: ${message}")
    math(EXPR _failures "${_failures} + 1")
endmacro()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/aar" "${WORK}/classes")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${AAR}" WORKING_DIRECTORY "${WORK}/aar"
    RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "FAIL: ${AAR} is not a zip archive")
endif()
foreach(_entry AndroidManifest.xml classes.jar proguard.txt R.txt)
    if(NOT EXISTS "${WORK}/aar/${_entry}")
        fail("no ${_entry} in the archive")
    endif()
endforeach()

# The manifest as aapt reads it from a package built with it.
execute_process(COMMAND "${API}/bin/aapt" package -f -M "${WORK}/aar/AndroidManifest.xml"
        -I "${API}/framework-res.apk" -F "${WORK}/manifest.apk"
    RESULT_VARIABLE _result ERROR_VARIABLE _errors)
if(NOT _result EQUAL 0)
    fail("aapt refuses the archive's manifest: ${_errors}")
endif()
execute_process(COMMAND "${API}/bin/aapt" dump xmltree "${WORK}/manifest.apk" AndroidManifest.xml
    OUTPUT_VARIABLE _tree)
foreach(_expected
        "A: package=\"org.veltro.tidewire\""
        "android:minSdkVersion\\([^)]*\\)=\\(type 0x10\\)0x17"
        "E: queries"
        "org.unifiedpush.android.distributor.REGISTER"
        "E: receiver.*android:name\\([^)]*\\)=\"org.veltro.tidewire.MessageReceiver\""
        "org.unifiedpush.android.connector.MESSAGE"
        "E: activity.*android:name\\([^)]*\\)=\"org.veltro.tidewire.LinkActivity\""
        "E: service.*android:name\\([^)]*\\)=\"org.veltro.tidewire.RaiseToForegroundService\""
        "E: service.*android:name\\([^)]*\\)=\"org.veltro.tidewire.WakeService\"[^E]*android:enabled\\([^)]*\\)=\\(type 0x12\\)0x0[^E]*android:process\\([^)]*\\)=\":tidewire\"")
    string(REGEX MATCH "${_expected}" _found "${_tree}")
    if(NOT _found)
        fail("the archive's manifest lacks ${_expected}:\n${_tree}")
    endif()
endforeach()
# Linked by aapt2 as well, with the documentation's manifests.
execute_process(COMMAND ${API_CHECK} manifests "${API}" "${WORK}/aar/AndroidManifest.xml"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
if(NOT _result EQUAL 0)
    fail("the archive's manifest does not link:\n${_output}")
endif()

# Every shipped class, its nested ones, and nothing else.
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${WORK}/aar/classes.jar"
    WORKING_DIRECTORY "${WORK}/classes")
file(GLOB_RECURSE _sources RELATIVE "${SOURCES}" "${SOURCES}/*.java")
if(NOT _sources)
    fail("no Java sources in ${SOURCES}")
endif()
foreach(_source IN LISTS _sources)
    string(REGEX REPLACE "\\.java$" ".class" _class "${_source}")
    if(NOT EXISTS "${WORK}/classes/${_class}")
        fail("classes.jar lacks ${_class}")
    endif()
endforeach()
file(GLOB_RECURSE _classes RELATIVE "${WORK}/classes" "${WORK}/classes/*.class")
foreach(_class IN LISTS _classes)
    if(_class MATCHES "^(android|org/qtproject|java|standin)/")
        fail("classes.jar carries ${_class}")
    endif()
    if(NOT _checked_version)
        file(READ "${WORK}/classes/${_class}" _version OFFSET 6 LIMIT 2 HEX)
        if(NOT _version STREQUAL "0034")
            fail("${_class} is not a Java 8 class file (version ${_version})")
        endif()
        set(_checked_version TRUE)
    endif()
endforeach()

file(READ "${WORK}/aar/proguard.txt" _rules)
string(FIND "${_rules}" "-keep class org.veltro.tidewire.** { *; }" _keep)
if(_keep LESS 0)
    fail("the consumer rules do not keep the library's classes:\n${_rules}")
endif()

if(_failures GREATER 0)
    message(FATAL_ERROR "${_failures} problem(s) with ${AAR}")
endif()
message(STATUS "OK: ${AAR}")
