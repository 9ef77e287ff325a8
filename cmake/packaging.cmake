# What the packages hold besides cmake/install.cmake's rules, and the
# packages themselves, made by CPack in the build tree:
#   native build:  cpack -G DEB   -> libvarnholt0, libvarnholt-dev,
#                                     varnholt-tools, varnholt-doc (.deb)
#   Windows build: cpack -G ZIP   -> varnholt-VERSION-win32.zip
# The install components are the packages: runtime (the shared object and
# its SONAME link), dev (header, unversioned link, CMake and pkg-config
# files), tools (the programs and their manual pages), doc (README and
# docs/). Included after tools/, whose install rules it follows.

# The packages' Maintainer field and the changelog's signature: the one
# place that names who answers for the packages. A release names a real
# person or list: -DVARNHOLT_PACKAGE_MAINTAINER="Name <address>".
set(VARNHOLT_PACKAGE_MAINTAINER "Varnholt developers <developers@varnholt.example>"
    CACHE STRING "Maintainer field of the Debian packages: Name <address>")
if(NOT VARNHOLT_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^ <>] <[^<> @]+@[^<> @]+>$")
  message(FATAL_ERROR "VARNHOLT_PACKAGE_MAINTAINER is \"${VARNHOLT_PACKAGE_MAINTAINER}\": "
                      "give it as Name <address>")
endif()
string(CONCAT varnholt_about
  "Varnholt broadcasts a discovery request from every network adapter, decodes\n"
  "the devices' replies, reports each device to the host program through a\n"
  "callback and acknowledges it. Its interface is one plain C header.")

# ---- documentation ----------------------------------------------------------
if(WIN32)
  install(FILES README.md DESTINATION . COMPONENT doc)
  set(varnholt_docs_destination doc)
else()
  set(varnholt_docs_destination ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnholt)
  install(FILES README.md DESTINATION ${varnholt_docs_destination} COMPONENT doc)
endif()
# Every guide of docs/, so that a new one cannot be left out.
file(GLOB varnholt_doc_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
# With the pictures that the guides show.
install(FILES ${varnholt_doc_files} ${PROJECT_SOURCE_DIR}/docs/performance-sweep.svg ${PROJECT_SOURCE_DIR}/docs/dashboard.png
        DESTINATION ${varnholt_docs_destination} COMPONENT doc)
# The licence, once the sources carry one.
foreach(name LICENSE LICENSE.txt LICENSE.md COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${name})
    set(VARNHOLT_LICENSE_FILE ${PROJECT_SOURCE_DIR}/${name})
    break()
  endif()
endforeach()
# While the sources carry no licence, a notice that none is granted yet
# stands in its place: the Debian packages' copyright files, the zip's
# COPYRIGHT.
if(VARNHOLT_LICENSE_FILE)
  set(varnholt_copyright_file ${VARNHOLT_LICENSE_FILE})
  install(FILES ${VARNHOLT_LICENSE_FILE} DESTINATION ${varnholt_docs_destination} COMPONENT doc)
else()
  set(varnholt_copyright_file ${PROJECT_SOURCE_DIR}/cmake/debian/copyright)
  if(WIN32)
    install(FILES ${varnholt_copyright_file} DESTINATION ${varnholt_docs_destination} RENAME COPYRIGHT
            COMPONENT doc)
  endif()
endif()

if(WIN32)
  # Other toolchains make their import library from a module-definition
  # file of their own kind: each export under the name that the DLL exports
  # it by, which is the name their compiler gives the header's declaration
  # (_Varnholt_Create@8). lib.exe takes such a name as it stands and imports
  # it by that name:  lib /def:VarnholtDll.def /machine:x86
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/api/VarnholtDll.def varnholt_def_lines
       REGEX "^[ \t]*\"_[A-Za-z_]+@[0-9]+\"[ \t]*=")
  set(varnholt_user_def "; The exports of VarnholtDll.dll ${PROJECT_VERSION}, for making an import library\n")
  string(APPEND varnholt_user_def "; with other toolchains, e.g.: lib /def:VarnholtDll.def /machine:x86\n")
  string(APPEND varnholt_user_def "LIBRARY \"VarnholtDll.dll\"\nEXPORTS\n")
  foreach(line ${varnholt_def_lines})
    if(NOT line MATCHES "^[ \t]*\"(_[A-Za-z_]+@[0-9]+)\"[ \t]*=[^@]*@[0-9]+[ \t]*@([0-9]+)")
      message(FATAL_ERROR "unexpected export line in VarnholtDll.def: ${line}")
    endif()
    string(APPEND varnholt_user_def "  ${CMAKE_MATCH_1} @${CMAKE_MATCH_2}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/VarnholtDll.def CONTENT "${varnholt_user_def}")
  install(FILES ${PROJECT_BINARY_DIR}/package/VarnholtDll.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# ---- manual pages -------------------------------------------------------------
# Made from each program's --help and --version by cmake/manpage.py, with
# the sections of docs/man/PROGRAM.sections, so they list the options that
# the programs print. The programs run at build time: native builds only.
find_program(VARNHOLT_PYTHON3 NAMES python3)
find_program(VARNHOLT_GZIP NAMES gzip)
set(VARNHOLT_MANPAGES)
# The pages' date: the configuration's, or SOURCE_DATE_EPOCH's when it is
# set, as the packages' changelog has it.
string(TIMESTAMP varnholt_manpage_date "%Y-%m-%d" UTC)
if(NOT CMAKE_CROSSCOMPILING AND VARNHOLT_PYTHON3 AND VARNHOLT_GZIP)
  foreach(entry "varnholt-discover|find devices on the local network"
                "varnholt-devsim|simulated devices that answer discovery requests"
                "varnholt-agent|publish a site's devices to an MQTT broker")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    set(sections ${PROJECT_SOURCE_DIR}/docs/man/${program}.sections)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${VARNHOLT_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/manpage.py --program $<TARGET_FILE:${program}>
              --section 1 --date ${varnholt_manpage_date} --summary ${summary} --include ${sections} --output ${page}
      COMMAND ${VARNHOLT_GZIP} -9 -n -c ${page} > ${page}.gz
      DEPENDS ${program} ${sections} ${PROJECT_SOURCE_DIR}/cmake/manpage.py
      COMMENT "Manual page ${program}(1)"
      VERBATIM)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    list(APPEND VARNHOLT_MANPAGES ${page})
  endforeach()
  if(VARNHOLT_MANPAGES)
    add_custom_target(manpages ALL DEPENDS ${VARNHOLT_MANPAGES})
  endif()
endif()

# ---- programs installed into the system's library path ---------------------
# The programs find the library through $ORIGIN/../lib (tools/discover);
# installed where the dynamic loader looks anyway (/usr, as in the Debian
# packages), they carry no search path, as Debian's rules ask.
foreach(program varnholt-discover varnholt-agent)
  if(WIN32 OR NOT TARGET ${program})
    continue()
  endif()
  install(CODE "
    set(varnholt_libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
      set(varnholt_libdir \"${CMAKE_INSTALL_LIBDIR}\")
    endif()
    if(varnholt_libdir MATCHES \"^(/usr)?/lib(/${CMAKE_LIBRARY_ARCHITECTURE})?/?$\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
    endif()
  " COMPONENT tools)
endforeach()

# ---- Debian packaging files: changelog and copyright ---------------------
if(NOT WIN32)
  # Each package carries /usr/share/doc/PACKAGE/changelog.gz and the
  # copyright file. The packages
  # are made from the sources by their own project: Debian calls such
  # packages native, and names their changelog changelog.gz. The date is
  # SOURCE_DATE_EPOCH's when it is set.
  string(TIMESTAMP varnholt_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(varnholt_changelog ${PROJECT_BINARY_DIR}/package/changelog)
  file(WRITE ${varnholt_changelog}
    "varnholt (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Built with CPack from the Varnholt sources, version ${PROJECT_VERSION}.\n\n"
    " -- ${VARNHOLT_PACKAGE_MAINTAINER}  ${varnholt_package_date}\n")
  if(VARNHOLT_GZIP)
    execute_process(COMMAND ${VARNHOLT_GZIP} -9 -n -f ${varnholt_changelog} RESULT_VARIABLE zipped)
    if(NOT zipped EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${varnholt_changelog}")
    endif()
  endif()
endif()

# ---- CPack ------------------------------------------------------------------
set(CPACK_PACKAGE_NAME varnholt)
set(CPACK_PACKAGE_VENDOR Varnholt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VARNHOLT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The packages carry no debugging information (the build tree keeps it).
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varnholt: finds devices on the local network by UDP broadcast")
  set(CPACK_PACKAGE_FILE_NAME varnholt-${PROJECT_VERSION}-win32)
  # One folder of that name in the archive, with bin/, include/, lib/.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  # No summary for all packages: CPack would put it before each package's
  # own description.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNHOLT_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Debian's prefix, which the agent's service names (below).
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The control files with the modes dpkg gives them: the maintainer
  # scripts 0755, the rest 0644.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Dependencies on the system's libraries from dpkg-shlibdeps; the shlibs
  # file of the runtime package gives its users "libvarnholtMAJOR (>= VERSION)".
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The programs' own library is found in the build tree; being in none of
  # the system's packages, it gives no dependency there, so the programs'
  # package names it itself.
  get_target_property(varnholt_library_dir varnholt LIBRARY_OUTPUT_DIRECTORY)
  if(NOT varnholt_library_dir)
    set(varnholt_library_dir ${PROJECT_BINARY_DIR})
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${varnholt_library_dir})

  # Each package's description: its summary line, then the text.
  # The runtime package is named after the SONAME, libvarnholt.so.MAJOR.
  set(varnholt_runtime_package libvarnholt${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${varnholt_runtime_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The loader's cache is refreshed by a trigger that libc-bin serves once
  # per dpkg run; the postinst and postrm that CPack adds to call ldconfig
  # are taken out again after packaging (cmake/debian/drop_ldconfig.cmake).
  # The symbols file names the version that brought each exported
  # function, so that programs built against the package depend on the
  # lowest version that serves them (dpkg-shlibdeps reads it).
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/symbols.in ${PROJECT_BINARY_DIR}/package/symbols @ONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${PROJECT_BINARY_DIR}/package/symbols)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/drop_ldconfig.cmake)
  # What lintian notes about the runtime package and why it holds, with the
  # reasons in the file.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/libvarnholt.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${varnholt_runtime_package}
          COMPONENT runtime EXCLUDE_FROM_ALL)
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "library that finds devices on the local network by UDP broadcast\n" "${varnholt_about}\n\n"
    "This package holds the shared library.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvarnholt-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${varnholt_runtime_package} (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "device discovery library Varnholt - development files\n" "${varnholt_about}\n\n"
    "This package holds the header, the CMake package (find_package(Varnholt))\n"
    "and the pkg-config file (varnholt).")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME varnholt-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  # libmosquitto1 for the agent comes from dpkg-shlibdeps, as the C and C++
  # runtimes do.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${varnholt_runtime_package} (= ${PROJECT_VERSION})")
  if(TARGET varnholt-agent)
    string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
      "programs that find devices on the local network and simulate them\n" "${varnholt_about}\n\n"
      "This package holds varnholt-discover, which lists the devices on the local\n"
      "network or, with --fleet, those of every site from an MQTT broker;\n"
      "varnholt-agent, which publishes a site's devices to the broker, with its\n"
      "service (disabled until it is configured); and varnholt-devsim, which\n"
      "simulates devices for tests.")
  else()
    string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
      "programs that find devices on the local network and simulate them\n" "${varnholt_about}\n\n"
      "This package holds varnholt-discover, which lists the devices on the local\n"
      "network, and varnholt-devsim, which simulates devices for tests.")
  endif()
  if(TARGET varnholt-agent)
    # The agent's service and config file, which name the system's folders
    # whatever the prefix, in the package only. The unit goes where Debian
    # 12's packages put theirs and lintian looks for them,
    # /lib/systemd/system.
    set(VARNHOLT_BINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
    set(VARNHOLT_SYSCONFDIR /etc)
    configure_file(${PROJECT_SOURCE_DIR}/tools/agent/varnholt-agent.service.in
                   ${PROJECT_BINARY_DIR}/package/varnholt-agent.service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/varnholt-agent.service DESTINATION /lib/systemd/system
            COMPONENT tools EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/agent/agent.conf DESTINATION ${VARNHOLT_SYSCONFDIR}/varnholt
            COMPONENT tools EXCLUDE_FROM_ALL)
    # What lintian notes about the service and why it holds.
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/varnholt-tools.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME varnholt-tools
            COMPONENT tools EXCLUDE_FROM_ALL)
    # Every file under /etc is a conffile, as Debian has it: dpkg keeps the
    # administrator's changes across upgrades and removes it on purge only.
    file(WRITE ${PROJECT_BINARY_DIR}/package/tools/conffiles "${VARNHOLT_SYSCONFDIR}/varnholt/agent.conf\n")
    # The maintainer scripts keep the service disabled on installation and
    # stop, restart and forget it (cmake/debian/tools.*).
    foreach(script postinst prerm postrm)
      configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/tools.${script} ${PROJECT_BINARY_DIR}/package/tools/${script}
                     COPYONLY)
    endforeach()
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
        ${PROJECT_BINARY_DIR}/package/tools/conffiles ${PROJECT_BINARY_DIR}/package/tools/postinst
        ${PROJECT_BINARY_DIR}/package/tools/prerm ${PROJECT_BINARY_DIR}/package/tools/postrm)
  endif()

  set(CPACK_DEBIAN_DOC_PACKAGE_NAME varnholt-doc)
  set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
  set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
  string(CONCAT CPACK_DEBIAN_DOC_DESCRIPTION
    "device discovery library Varnholt - documentation\n" "${varnholt_about}\n\n"
    "This package holds the README and the guides: host programs, the device\n"
    "simulator, performance and reliability.")

  # Only the packages carry these, not a plain cmake --install.
  foreach(component runtime dev tools doc)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
    if(EXISTS ${varnholt_changelog}.gz)
      install(FILES ${varnholt_changelog}.gz DESTINATION ${dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
    install(FILES ${varnholt_copyright_file} DESTINATION ${dir} RENAME copyright COMPONENT ${component}
            EXCLUDE_FROM_ALL)
  endforeach()
endif()

set(CPACK_COMPONENTS_ALL runtime dev tools doc)
include(CPack)
