# SPDX-License-Identifier: LGPL-2.1-or-later
# The Java half and the manifests against Android's and Qt's real API, as
# Debian carries them (scripts/android-api.sh, scripts/qt-android-headers.sh):
#   - the shipped classes compiled against Android's API 23 classes and each
#     Qt's Java, with what newer levels have only in Api<N> classes used
#     behind a check of the level (ApiCheck.java says how);
#   - the desktop tests' stand-ins held to Android 14's API list and to
#     every Qt's Java;
#   - the shipped manifest and the manifest blocks of README.md and docs/
#     linked with aapt and aapt2 against Android 14's framework resources.
# Each check has a planted fault beside it that must fail for the stated
# reason.
find_package(Java 11 COMPONENTS Development)
if(NOT Java_JAVAC_EXECUTABLE OR NOT Java_JAVA_EXECUTABLE)
    # Said at configure time and failed at test time, never skipped.
    message(WARNING "No JDK: the Java classes are not checked against Android's and Qt's API")
    add_test(NAME android_java_needs_jdk
        COMMAND sh -c "echo 'No JDK: the Java classes were not checked against Android and Qt. Install one (scripts/setup-debian.sh does).' >&2; exit 1")
    return()
endif()
include(UseJava)

set(CMAKE_JAVA_COMPILE_FLAGS -encoding UTF-8)
add_jar(tidewire_api_check SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ApiCheck.java)
get_target_property(_api_check_jar tidewire_api_check JAR_FILE)
set(_api_check ${Java_JAVA_EXECUTABLE} -cp ${_api_check_jar} ApiCheck)

set(_api ${CMAKE_CURRENT_BINARY_DIR}/android-api)
add_test(NAME android_api_fetch COMMAND ${PROJECT_SOURCE_DIR}/scripts/android-api.sh ${_api})
set_tests_properties(android_api_fetch PROPERTIES TIMEOUT 900 FIXTURES_SETUP android_api)
# Android 14's list with what the final release made public after the beta
# whose list Debian carries.
set(_api_list "${_api}/current.txt:${CMAKE_CURRENT_SOURCE_DIR}/android-14-final.txt")
set(_planted ${CMAKE_CURRENT_SOURCE_DIR}/planted)

set(_all_qt_fixtures)
set(_all_qt_java)
foreach(_suite IN LISTS TIDEWIRE_ANDROID_QT_SUITES)
    set(_qt_java ${CMAKE_CURRENT_BINARY_DIR}/qt-${_suite}/java)
    list(APPEND _all_qt_fixtures android_qt_${_suite})
    list(APPEND _all_qt_java ${_qt_java})
    add_test(NAME android_java_${_suite}_api23
        COMMAND ${_api_check} compile ${_api}/android-23.jar ${_api_list} ${_qt_java}
            ${PROJECT_SOURCE_DIR}/android/java)
    # The check must be able to fail: a call that Android's Intent or Qt's
    # QtService does not have.
    add_test(NAME android_java_${_suite}_refuses_unknown_call
        COMMAND ${_api_check} compile ${_api}/android-23.jar ${_api_list} ${_qt_java}
            ${_planted}/unknown-call)
    add_test(NAME android_java_${_suite}_refuses_unknown_qt_call
        COMMAND ${_api_check} compile ${_api}/android-23.jar ${_api_list} ${_qt_java}
            ${_planted}/unknown-qt-call)
    set_tests_properties(android_java_${_suite}_refuses_unknown_call PROPERTIES
        PASS_REGULAR_EXPRESSION "UnknownCall.java:9: .*setPackageAndroidDoesNotHave")
    set_tests_properties(android_java_${_suite}_refuses_unknown_qt_call PROPERTIES
        PASS_REGULAR_EXPRESSION "UnknownQtCall.java:9: .*onCreateQtDoesNotHave")
    set_tests_properties(android_java_${_suite}_api23 android_java_${_suite}_refuses_unknown_call
        android_java_${_suite}_refuses_unknown_qt_call PROPERTIES
        TIMEOUT 300 FIXTURES_REQUIRED "android_api;android_qt_${_suite}")
endforeach()
list(GET TIDEWIRE_ANDROID_QT_SUITES 0 _first_suite)
add_test(NAME android_java_refuses_unguarded_newer_call
    COMMAND ${_api_check} compile ${_api}/android-23.jar ${_api_list}
        ${CMAKE_CURRENT_BINARY_DIR}/qt-${_first_suite}/java ${_planted}/unguarded)
set_tests_properties(android_java_refuses_unguarded_newer_call PROPERTIES
    TIMEOUT 300 FIXTURES_REQUIRED "android_api;android_qt_${_first_suite}"
    PASS_REGULAR_EXPRESSION "Unguarded.java:13: Api34.nothing needs API 34 .*at least 31.*Unguarded.java:15: Api33.getApplicationInfo needs API 33 but runs without a check")

# The stand-ins of the desktop tests: the Android and Qt classes of
# tests/android-java and those of the connector tests' JVM.
string(REPLACE ";" ":" _qt_java_dirs "${_all_qt_java}")
set(_standins ${PROJECT_SOURCE_DIR}/tests/android-java/stubs ${PROJECT_SOURCE_DIR}/tests/connector/java/android
    ${PROJECT_SOURCE_DIR}/tests/connector/java/store/android)
add_test(NAME android_java_standins
    COMMAND ${_api_check} standins ${_api}/android-23.jar ${_api_list} ${_qt_java_dirs} ${_standins})
add_test(NAME android_java_standins_refuse_unknown_member
    COMMAND ${_api_check} standins ${_api}/android-23.jar ${_api_list} ${_qt_java_dirs}
        ${PROJECT_SOURCE_DIR}/tests/android-java/stubs ${_planted}/standin)
set_tests_properties(android_java_standins_refuse_unknown_member PROPERTIES
    PASS_REGULAR_EXPRESSION "planted/standin: stand-in field android.content.Intent.ACTION_ANDROID_DOES_NOT_HAVE .*planted/standin: stand-in method android.content.Intent.setPackageAndroidDoesNotHave")
set_tests_properties(android_java_standins android_java_standins_refuse_unknown_member PROPERTIES
    TIMEOUT 300 FIXTURES_REQUIRED "android_api;${_all_qt_fixtures}")

# The manifests: the shipped one and the blocks in the documentation.
add_test(NAME android_manifests
    COMMAND ${_api_check} manifests ${_api} ${PROJECT_SOURCE_DIR}/android/AndroidManifest.xml
        ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs)
add_test(NAME android_manifests_refuse_misspelt_attribute
    COMMAND ${_api_check} manifests ${_api} ${_planted}/misspelt-attribute/AndroidManifest.xml)
add_test(NAME android_manifests_refuse_misspelt_element
    COMMAND ${_api_check} manifests ${_api} ${_planted}/misspelt-element/AndroidManifest.xml)
set_tests_properties(android_manifests_refuse_misspelt_attribute PROPERTIES
    PASS_REGULAR_EXPRESSION "aapt2? refuses it.*attribute .*exportd")
set_tests_properties(android_manifests_refuse_misspelt_element PROPERTIES
    PASS_REGULAR_EXPRESSION "aapt2 refuses it.*unexpected element <reciever>")
set_tests_properties(android_manifests android_manifests_refuse_misspelt_attribute
    android_manifests_refuse_misspelt_element PROPERTIES
    TIMEOUT 300 FIXTURES_REQUIRED android_api)
include(aar.cmake)
