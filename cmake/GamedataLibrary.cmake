# SPDX-License-Identifier: MIT
# gamedata_library(NAME [INCLUDE_AS FOLDER] SOURCES source... [LINKS library...]
#                  [PUBLIC_HEADERS header...])
#
# A static library whose headers are included as "FOLDER/header.h" (FOLDER
# is NAME unless given). Each
# library sees only its own headers and those of the libraries it links:
# its include directory is a folder of the build tree holding one link,
# FOLDER -> this source folder, so an #include of a library it does not link
# finds nothing and fails to compile. Where the host cannot make the link
# (Windows without the right to), the folder of all the sources is used
# instead: the build works, without the check.
#
# With PUBLIC_HEADERS the library is installed for other programs to use:
# as libgamedata_NAME.a, its public headers under include/gamedata/FOLDER/,
# in the CMake package's export set (target gamedata::NAME). Headers not
# named stay internal.
function(gamedata_library name)
  cmake_parse_arguments(LIB "" "INCLUDE_AS" "SOURCES;LINKS;PUBLIC_HEADERS" ${ARGN})
  if(NOT LIB_INCLUDE_AS)
    set(LIB_INCLUDE_AS ${name})
  endif()
  add_library(${name} STATIC ${LIB_SOURCES})
  # Position-independent, so the Python module can take them in.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(include_root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${include_root})
  if(NOT EXISTS ${include_root}/${LIB_INCLUDE_AS})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${LIB_INCLUDE_AS}
         SYMBOLIC RESULT link_result)
  endif()
  if(EXISTS ${include_root}/${LIB_INCLUDE_AS})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${include_root}>)
  else()
    get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${parent}>)
  endif()
  if(LIB_LINKS)
    target_link_libraries(${name} PUBLIC ${LIB_LINKS})
  endif()
  if(LIB_PUBLIC_HEADERS AND NOT BUILD_FUZZERS)
    include(GNUInstallDirs)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME gamedata_${name})
    target_include_directories(${name} PUBLIC
                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/gamedata>)
    install(TARGETS ${name} EXPORT gamedataTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${LIB_PUBLIC_HEADERS}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gamedata/${LIB_INCLUDE_AS})
    set_property(GLOBAL APPEND PROPERTY GAMEDATA_INSTALLED_LIBRARIES ${name})
  endif()
endfunction()

# gamedata_program(NAME LINKS library...): the program NAME from main.cc
# of the current folder, linked with its libraries.
function(gamedata_program name)
  cmake_parse_arguments(PROG "" "" "LINKS" ${ARGN})
  add_executable(${name} main.cc)
  target_link_libraries(${name} PRIVATE ${PROG_LINKS})
  # Every program lands at the top of the build folder (build/kelp).
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  # On Linux the programs link statically: they start in a fraction of the
  # time dynamic linking of the C++ runtime takes.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ENABLE_SANITIZERS AND NOT BUILD_FUZZERS)
    target_link_options(${name} PRIVATE -static)
  endif()
  if(MINGW)
    # The zip carries stripped programs.
    target_link_options(${name} PRIVATE -s)
  endif()
endfunction()
