# Puts the installed configuration beside a build tree's libkrlog.so, so that
# hosts run from the build tree read a file as an installed host does.
# A file already there is the user's: it is never replaced.
#   cmake -DSOURCE=<KRLogConf.ini> -DDIRECTORY=<the library's directory> -P PlaceConfiguration.cmake
if(NOT SOURCE OR NOT DIRECTORY)
  message(FATAL_ERROR "PlaceConfiguration.cmake needs SOURCE and DIRECTORY")
endif()
set(target "${DIRECTORY}/KRLogConf.ini")
if(EXISTS "${target}" OR IS_SYMLINK "${target}")
  return()
endif()
file(MAKE_DIRECTORY "${DIRECTORY}")
# Written under a private name and renamed, so a host never reads half a file.
set(partial "${target}.partial")
file(COPY_FILE "${SOURCE}" "${partial}")
file(RENAME "${partial}" "${target}")
