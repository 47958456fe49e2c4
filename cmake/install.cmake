# Install rules: `cmake --install build [--prefix /usr]`, or with DESTDIR
# for a staging tree. What lands (prefix /usr):
#   sbin/zorvik                           the daemon
#   share/man/man*/                       every page of man/ (all tools)
#   share/doc/zorvik/                     README.md, examples/*.conf
#   libexec/zorvik/srif-request           the example file-request processor
#   lib/systemd/system/zorvik.service     the service unit
#   /etc/logrotate.d/zorvik               rotation of the log directory
# The configuration itself (/etc/zorvik/zorvik.conf) is the package's, so
# that an install never replaces a sysop's file.
include(GNUInstallDirs)

set(ZORVIK_SYSTEMD_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
  CACHE PATH "Where the systemd service unit is installed")
# Where the service keeps the mail and the log (the unit makes only these
# writable).
set(ZORVIK_SPOOL_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/spool/zorvik"
  CACHE PATH "Spool of the service: inbound, outbound, temporary inbound")
set(ZORVIK_LOG_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/zorvik"
  CACHE PATH "Log directory of the service")
set(ZORVIK_USER "zorvik" CACHE STRING "User and group the service runs as")

install(TARGETS zorvik RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Every manual page, whatever tool it belongs to, into its section.
file(GLOB zorvik_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
foreach(page ${zorvik_man_pages})
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section "${page}")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB zorvik_example_configs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.conf)
install(FILES ${zorvik_example_configs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The example request processor, ready to be named by an exec line.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/srif-request.sh
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zorvik RENAME srif-request)

configure_file(${CMAKE_SOURCE_DIR}/packaging/zorvik.service.in
  ${CMAKE_BINARY_DIR}/packaging/zorvik.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zorvik.service DESTINATION ${ZORVIK_SYSTEMD_UNITDIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/zorvik.logrotate.in
  ${CMAKE_BINARY_DIR}/packaging/zorvik.logrotate @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zorvik.logrotate
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME zorvik)
