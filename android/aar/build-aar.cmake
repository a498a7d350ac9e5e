# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the library's Android archive (AAR): its Java classes, a manifest
# with the components and queries the library needs, and its keep rules as
# consumer rules, which an application's Gradle build merges by itself.
#
# cmake -DJAVAC=... -DJAR=... -DCLASSPATH=a.jar;b.jar
#       -DSOURCES=android/java -DMANIFEST=android/AndroidManifest.xml
#       -DRULES=android/proguard-rules.pro -DWORK=dir -DOUTPUT=tidewire.aar -P build-aar.cmake
#
# CLASSPATH: Android's classes (an SDK's android.jar) and Qt's (Qt for
# Android's jar). Qt's and Android's classes are not put in the archive.
cmake_minimum_required(VERSION 3.25)
foreach(_var JAVAC JAR CLASSPATH SOURCES MANIFEST RULES WORK OUTPUT)
    if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
        message(FATAL_ERROR "build-aar.cmake: ${_var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/classes" "${WORK}/aar")
file(GLOB_RECURSE _sources "${SOURCES}/*.java")
if(NOT _sources)
    message(FATAL_ERROR "build-aar.cmake: no Java sources in ${SOURCES}")
endif()
if(CMAKE_HOST_WIN32)
    set(_sep ";")
else()
    set(_sep ":")
endif()
string(REPLACE ";" "${_sep}" _classpath "${CLASSPATH}")
# Java 8 class files, as Android's build tools take from every Qt release
# the library supports.
execute_process(
    COMMAND "${JAVAC}" --release 8 -encoding UTF-8 -Xlint:-options -proc:none -nowarn
        -classpath "${_classpath}" -d "${WORK}/classes" ${_sources}
    RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "build-aar.cmake: the Java classes do not compile against ${CLASSPATH}")
endif()
execute_process(COMMAND "${JAR}" cf "${WORK}/aar/classes.jar" -C "${WORK}/classes" .
    RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "build-aar.cmake: could not pack classes.jar")
endif()

# The manifest: the shipped fragment's elements, as a library's manifest
# (package, minimum API level), and the wake service, off until the
# application turns it on and names its library (the Android guide).
file(READ "${MANIFEST}" _fragment)
string(FIND "${_fragment}" "<manifest " _start)
if(_start LESS 0)
    message(FATAL_ERROR "build-aar.cmake: no <manifest> in ${MANIFEST}")
endif()
string(SUBSTRING "${_fragment}" ${_start} -1 _manifest)
string(REGEX REPLACE "^<manifest ([^>]*)>"
    "<manifest \\1 package=\"org.veltro.tidewire\">\n    <uses-sdk android:minSdkVersion=\"23\" />\n"
    _manifest "${_manifest}")
string(REPLACE "    </application>" "        <!-- The wake process (see the Android guide): off until the application
             turns it on and gives it its library's name. -->
        <service
            android:name=\"org.veltro.tidewire.WakeService\"
            android:enabled=\"false\"
            android:exported=\"false\"
            android:process=\":tidewire\">
            <meta-data android:name=\"android.app.arguments\" android:value=\"-tidewire-wake\" />
        </service>
    </application>" _manifest "${_manifest}")
file(WRITE "${WORK}/aar/AndroidManifest.xml"
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- SPDX-License-Identifier: LGPL-2.1-or-later -->\n${_manifest}")
file(COPY_FILE "${RULES}" "${WORK}/aar/proguard.txt")
# No resources of its own.
file(WRITE "${WORK}/aar/R.txt" "")

get_filename_component(_output "${OUTPUT}" ABSOLUTE)
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${_output}.tmp" --format=zip
        AndroidManifest.xml classes.jar proguard.txt R.txt
    WORKING_DIRECTORY "${WORK}/aar" RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "build-aar.cmake: could not pack ${OUTPUT}")
endif()
file(RENAME "${_output}.tmp" "${_output}")
