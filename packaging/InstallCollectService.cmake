# Run at install time, when the prefix is known: the collector's systemd unit
# under the prefix's lib/systemd/system, with the path of the installed
# krlog in it (installed, never enabled), and its options file in
# etc/default (in /etc/default for the /usr prefix, as packages have it).
file(READ "${KRLOG_COLLECT_UNIT}" unit)
string(REPLACE "@KRLOG_BINDIR@" "${CMAKE_INSTALL_PREFIX}/${KRLOG_INSTALL_BINDIR}" unit "${unit}")
set(staged "${KRLOG_STAGE_DIR}/krlog-collect.service")
file(WRITE "${staged}" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${staged}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
file(INSTALL DESTINATION "${etc}/default" TYPE FILE RENAME krlog-collect
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${KRLOG_COLLECT_DEFAULTS}")
