# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives every package with a shared object under /usr/lib a postinst
# and a postrm that call ldconfig. The runtime package's ldconfig trigger
# (cmake/debian/triggers) has libc-bin refresh the loader's cache once per
# dpkg run, as Debian's own library packages do, so those scripts are
# redundant: each package whose maintainer scripts do nothing but that is
# rebuilt without them. A script that does anything else stays, and so
# does the package.
find_program(varnholt_dpkg_deb NAMES dpkg-deb)
if(NOT varnholt_dpkg_deb)
  message(FATAL_ERROR "dpkg-deb not found: the packages keep their ldconfig calls")
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(tree "${deb}" NAME_WE)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack/${tree}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND ${varnholt_dpkg_deb} --raw-extract "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  set(dropped)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    # CPack's script: the shell line, set -e, and ldconfig for configure
    # (postinst) or remove (postrm).
    string(REGEX REPLACE "[ \t]+" " " text "${text}")
    if(text MATCHES "^#!/bin/sh\n+set -e\n+if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n ?ldconfig\nfi\n*$")
      file(REMOVE "${path}")
      list(APPEND dropped ${script})
    endif()
  endforeach()
  if(dropped)
    execute_process(COMMAND ${varnholt_dpkg_deb} --root-owner-group --build "${tree}" "${deb}"
                    OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-deb --build ${tree} failed")
    endif()
    list(JOIN dropped " and " dropped)
    message(STATUS "${deb}: without the ${dropped} that only called ldconfig (the trigger does)")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
