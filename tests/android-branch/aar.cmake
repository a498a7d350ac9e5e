# SPDX-License-Identifier: LGPL-2.1-or-later
# The Android archive, built by android/aar/build-aar.cmake as an Android
# build of the library builds it, here against the desktop tests' stand-ins
# of Android's and Qt's classes (held to Android 14's and every Qt's
# signatures by android_java_standins: the calls compile as against the
# real classes) before Android's API 23 classes; then its contents, and its
# way into an application's android/libs/. That the classes compile against
# API 23 itself and Qt's real Java is android_java_<suite>_api23's proof.
get_target_property(_standins_jar tidewire_android_stubs JAR_FILE)

set(_aar_dir ${CMAKE_CURRENT_BINARY_DIR}/aar-check)
add_test(NAME android_aar_build
    COMMAND ${CMAKE_COMMAND} -DJAVAC=${Java_JAVAC_EXECUTABLE} -DJAR=${Java_JAR_EXECUTABLE}
        "-DCLASSPATH=${_standins_jar}$<SEMICOLON>${_api}/android-23.jar"
        -DSOURCES=${PROJECT_SOURCE_DIR}/android/java -DMANIFEST=${PROJECT_SOURCE_DIR}/android/AndroidManifest.xml
        -DRULES=${PROJECT_SOURCE_DIR}/android/proguard-rules.pro -DWORK=${_aar_dir}/work
        -DOUTPUT=${_aar_dir}/tidewire.aar -P ${PROJECT_SOURCE_DIR}/android/aar/build-aar.cmake)
set_tests_properties(android_aar_build PROPERTIES
    TIMEOUT 300 FIXTURES_SETUP android_aar FIXTURES_REQUIRED android_api)
add_test(NAME android_aar_contents
    COMMAND ${CMAKE_COMMAND} -DAAR=${_aar_dir}/tidewire.aar -DSOURCES=${PROJECT_SOURCE_DIR}/android/java
        -DAPI=${_api} "-DAPI_CHECK=${_api_check}" -DWORK=${_aar_dir}/contents
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check-aar.cmake)
add_test(NAME android_aar_add_to_app
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_SOURCE_DIR}/aarapp -B ${_aar_dir}/app --fresh
        -DTIDEWIRE_CMAKE_DIR=${PROJECT_SOURCE_DIR}/cmake -DTidewire_ANDROID_DIR=${_aar_dir})
set_tests_properties(android_aar_contents android_aar_add_to_app PROPERTIES
    TIMEOUT 300 FIXTURES_REQUIRED "android_aar;android_api")
