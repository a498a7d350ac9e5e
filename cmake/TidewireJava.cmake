# SPDX-License-Identifier: LGPL-2.1-or-later
# Locates the JDK. The library needs only jni.h; tests and the desktop demo
# also link libjvm and compile Java. On Debian FindJNI does not look where
# the default JDK lives and other JDKs may sit beside it, so derive JAVA_HOME
# from the javac on PATH unless the user set one.
if(ANDROID)
    # The NDK's sysroot has jni.h; Java is compiled by the Android build.
    return()
endif()
if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
    find_program(TIDEWIRE_JAVAC_PROGRAM javac)
    if(TIDEWIRE_JAVAC_PROGRAM)
        file(REAL_PATH "${TIDEWIRE_JAVAC_PROGRAM}" _tidewire_javac)
        get_filename_component(_tidewire_jdk "${_tidewire_javac}" DIRECTORY)
        get_filename_component(JAVA_HOME "${_tidewire_jdk}" DIRECTORY)
        set(JAVA_HOME "${JAVA_HOME}" CACHE PATH "JDK used for JNI headers and Java sources")
    endif()
endif()
if(JAVA_HOME)
    set(ENV{JAVA_HOME} "${JAVA_HOME}")
endif()
# The library needs only jni.h. FindJNI asks for AWT and libjvm unless told
# otherwise, and a headless JDK has no AWT.
find_package(JNI REQUIRED OPTIONAL_COMPONENTS JVM)
find_package(Java 11 COMPONENTS Development)
include(UseJava)

# tidewire_add_jar(<name> [RELEASE <version>] <add_jar arguments>...)
# The build's one javac policy, for every jar: sources read as UTF-8 (javac
# otherwise takes the locale's encoding, ASCII where none is set), every
# lint warning an error, and the notice of newer JDKs that an old release
# is old silenced. RELEASE holds classes to the Java version they run on.
function(tidewire_add_jar name)
    cmake_parse_arguments(ARG "" "RELEASE" "" ${ARGN})
    set(CMAKE_JAVA_COMPILE_FLAGS -encoding UTF-8 -Xlint:all -Xlint:-options -Werror)
    if(ARG_RELEASE)
        list(APPEND CMAKE_JAVA_COMPILE_FLAGS --release ${ARG_RELEASE})
    endif()
    add_jar(${name} ${ARG_UNPARSED_ARGUMENTS})
endfunction()
