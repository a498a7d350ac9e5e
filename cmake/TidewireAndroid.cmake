# SPDX-License-Identifier: LGPL-2.1-or-later
# tidewire_android_add_aar(TARGET [DESTINATION FOLDER])
#
# Puts the library's Android archive (tidewire.aar) into the application's
# android/libs/ folder: the folder that TARGET's QT_ANDROID_PACKAGE_SOURCE_DIR
# names, plus libs/, or FOLDER. Qt's Gradle template takes every .aar there
# as a dependency, with its classes, manifest and keep rules. The copy is
# made when CMake configures and renewed when the archive changes.
function(tidewire_android_add_aar target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "")
    set(_aar "${Tidewire_ANDROID_DIR}/tidewire.aar")
    if(NOT EXISTS "${_aar}")
        message(FATAL_ERROR "tidewire_android_add_aar: this Tidewire was installed without its Android "
            "archive (${_aar}); build the library for Android, or set TIDEWIRE_ANDROID_JAR and "
            "TIDEWIRE_QT_ANDROID_JAR when configuring it")
    endif()
    if(arg_DESTINATION)
        set(_dir "${arg_DESTINATION}")
    else()
        get_target_property(_package_dir ${target} QT_ANDROID_PACKAGE_SOURCE_DIR)
        if(NOT _package_dir)
            message(FATAL_ERROR "tidewire_android_add_aar: ${target} has no QT_ANDROID_PACKAGE_SOURCE_DIR; "
                "set it to the application's android/ folder first, or give DESTINATION")
        endif()
        set(_dir "${_package_dir}/libs")
    endif()
    get_filename_component(_dir "${_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    configure_file("${_aar}" "${_dir}/tidewire.aar" COPYONLY)
endfunction()
