# Installs both units with ExecStart on the binary where this installation puts it: run at
# install time (cmake --install --prefix P, or CPack with the prefix /usr), not at configure
# time. With the prefix /usr the system unit goes to /lib/systemd/system, where Debian 12 keeps
# system units; otherwise to PREFIX/lib/systemd/system, which systemd reads for /usr/local too.
# Expects UNITS_SOURCE and UNITS_BINARY (set by the install rule) and GNUInstallDirs' BINDIR.
set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${MWK_INSTALL_BINDIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(system_units /lib/systemd/system)
else()
  set(system_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
configure_file("${UNITS_SOURCE}/mwk-service.service.in"
               "${UNITS_BINARY}/system/mwk-service.service" @ONLY)
configure_file("${UNITS_SOURCE}/mwk-service-user.service.in"
               "${UNITS_BINARY}/user/mwk-service.service" @ONLY)
file(INSTALL DESTINATION "${system_units}" TYPE FILE
     FILES "${UNITS_BINARY}/system/mwk-service.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${UNITS_BINARY}/user/mwk-service.service")
