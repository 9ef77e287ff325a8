# What `cmake --install` puts where: the library, its header and the
# packages that let hosts find them.
include(GNUInstallDirs)
install(TARGETS varnholt
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/varnholt/varnholt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnholt)
