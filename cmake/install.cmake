# The library's version, the DLL's version resource and import library, and
# what `cmake --install` puts where: the library, its header, a CMake
# package (find_package(Varnholt) gives Varnholt::varnholt) and a
# pkg-config file (varnholt.pc).
#
# Installed tree, native build:
#   lib/libvarnholt.so.MAJOR.MINOR.PATCH, lib/libvarnholt.so.MAJOR (the
#   SONAME), lib/libvarnholt.so (for linking)
#   include/varnholt/varnholt.h
#   lib/cmake/Varnholt/{VarnholtConfig,VarnholtConfigVersion,VarnholtTargets*}.cmake
#   lib/pkgconfig/varnholt.pc
# Windows build:
#   bin/VarnholtDll.dll, lib/libVarnholtDll.dll.a (the import library),
#   the same header, CMake package and pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One version for the header, the shared object and the packages: the
# header's macros must agree with project(VERSION).
set(varnholt_header ${PROJECT_SOURCE_DIR}/include/varnholt/varnholt.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${varnholt_header})
file(STRINGS ${varnholt_header} varnholt_version_lines REGEX "^#define VARNHOLT_VERSION_")
set(varnholt_header_version)
foreach(part MAJOR MINOR PATCH)
  if(NOT varnholt_version_lines MATCHES "#define VARNHOLT_VERSION_${part} ([0-9]+)")
    message(FATAL_ERROR "include/varnholt/varnholt.h defines no VARNHOLT_VERSION_${part}")
  endif()
  list(APPEND varnholt_header_version ${CMAKE_MATCH_1})
endforeach()
list(JOIN varnholt_header_version "." varnholt_header_version)
if(NOT varnholt_version_lines MATCHES "#define VARNHOLT_VERSION_TEXT \"([^\"]*)\"")
  message(FATAL_ERROR "include/varnholt/varnholt.h defines no VARNHOLT_VERSION_TEXT")
endif()
if(NOT varnholt_header_version STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the header's version (${varnholt_header_version}, \"${CMAKE_MATCH_1}\") "
                      "differs from the project's (${PROJECT_VERSION}): change both together")
endif()

set(VARNHOLT_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Varnholt)
set_target_properties(varnholt PROPERTIES EXPORT_NAME varnholt)

if(WIN32)
  # Image version in the PE header, and the version resource.
  set_target_properties(varnholt PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  configure_file(${PROJECT_SOURCE_DIR}/src/api/version.rc.in
                 ${PROJECT_BINARY_DIR}/varnholt_version.rc @ONLY)
  target_sources(varnholt PRIVATE ${PROJECT_BINARY_DIR}/varnholt_version.rc)

  # The DLL exports its functions under the decorated names as they stand
  # ("_Varnholt_Create@8"). The import library that the linker writes from
  # the module-definition file takes such a name for the C name
  # "_Varnholt_Create@8", that is one underscore more than a host's compiler
  # emits for the header's declaration, so nothing links against it. This
  # one, made from the same module-definition file, maps each declaration's
  # symbol (Varnholt_Create@8 with the C underscore) to the exported name and
  # replaces the linker's after every link, for the build tree and the
  # installed tree alike.
  if(NOT CMAKE_DLLTOOL)
    string(REGEX REPLACE "gcc(-posix|-win32)?$" "dlltool" CMAKE_DLLTOOL "${CMAKE_C_COMPILER}")
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/api/VarnholtDll.def varnholt_def_lines
       REGEX "^[ \t]*\"_[A-Za-z_]+@[0-9]+\"[ \t]*=")
  set(varnholt_import_def "; Made by cmake/install.cmake from src/api/VarnholtDll.def.\n")
  string(APPEND varnholt_import_def "LIBRARY \"VarnholtDll.dll\"\nEXPORTS\n")
  set(varnholt_import_count 0)
  foreach(line ${varnholt_def_lines})
    if(NOT line MATCHES "^[ \t]*\"_([A-Za-z_]+@[0-9]+)\"[ \t]*=[^@]*@[0-9]+[ \t]*@([0-9]+)")
      message(FATAL_ERROR "unexpected export line in VarnholtDll.def: ${line}")
    endif()
    string(APPEND varnholt_import_def "  ${CMAKE_MATCH_1} @${CMAKE_MATCH_2} == _${CMAKE_MATCH_1}\n")
    math(EXPR varnholt_import_count "${varnholt_import_count} + 1")
  endforeach()
  if(NOT varnholt_import_count EQUAL 8)
    message(FATAL_ERROR "VarnholtDll.def: ${varnholt_import_count} exports found, expected 8")
  endif()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/VarnholtDll_import.def CONTENT "${varnholt_import_def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/api/VarnholtDll.def)
  add_custom_command(TARGET varnholt POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -d ${PROJECT_BINARY_DIR}/VarnholtDll_import.def
            -l $<TARGET_LINKER_FILE:varnholt>
    COMMENT "Import library with the decorated export names"
    VERBATIM)

  # Hosts start Windows Sockets themselves, and the header's socket type
  # comes from it.
  target_link_libraries(varnholt INTERFACE $<INSTALL_INTERFACE:ws2_32>)
  set(VARNHOLT_PC_LIBS "-lVarnholtDll -lws2_32")
else()
  # SONAME libvarnholt.so.MAJOR: the binary interface is the major number's.
  set_target_properties(varnholt PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  set(VARNHOLT_PC_LIBS "-lvarnholt")
endif()

# Install components, which the packages follow (cmake/packaging.cmake):
# runtime is what programs need to run (the versioned shared object and its
# SONAME link, or the DLL); dev is what hosts build with (the header, the
# unversioned link or the import library, the CMake and pkg-config files).
install(TARGETS varnholt EXPORT VarnholtTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/varnholt/varnholt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnholt COMPONENT dev)

# The CMake package. Its files locate the tree from their own place, so the
# tree may be installed under any prefix and moved afterwards.
install(EXPORT VarnholtTargets NAMESPACE Varnholt:: DESTINATION ${VARNHOLT_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VarnholtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VarnholtConfig.cmake
  INSTALL_DESTINATION ${VARNHOLT_PACKAGE_DIR}
  NO_SET_AND_CHECK_MACRO)
# A host asking for version X.Y gets any X.Z with Z >= Y, as the SONAME
# promises; the file also refuses a tree built for another pointer size (the
# 32-bit DLL from a 64-bit build).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VarnholtConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VarnholtConfig.cmake ${PROJECT_BINARY_DIR}/VarnholtConfigVersion.cmake
  DESTINATION ${VARNHOLT_PACKAGE_DIR} COMPONENT dev)

# The pkg-config file names the prefix that the tree is installed under,
# which `cmake --install --prefix` may choose only at install time: the
# file is made in two steps, the second one then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VARNHOLT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VARNHOLT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VARNHOLT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VARNHOLT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(VARNHOLT_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
if(WIN32 AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  # A Windows tree is unpacked anywhere (the zip): the file finds the tree
  # from its own folder, as pkg-config's ${pcfiledir} gives it.
  string(REGEX REPLACE "[^/]+" ".." varnholt_pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(VARNHOLT_PC_PREFIX "\${pcfiledir}/${varnholt_pc_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/varnholt.pc.in ${PROJECT_BINARY_DIR}/varnholt.pc.in @ONLY)
install(CODE "
  set(pc_file \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/varnholt.pc\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(pc_file \"${CMAKE_INSTALL_LIBDIR}/pkgconfig/varnholt.pc\")
  endif()
  message(STATUS \"Installing: \$ENV{DESTDIR}\${pc_file}\")
  configure_file(\"${PROJECT_BINARY_DIR}/varnholt.pc.in\" \"\$ENV{DESTDIR}\${pc_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${pc_file}\")
" COMPONENT dev)

# Install rules from here on that name no component are the programs'
# (tools/): they go into the tools component.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tools)
