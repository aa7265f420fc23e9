# The suites of the 32-bit Windows build, run under Wine. They are the
# suites that need no POSIX process, signal or /dev/shm of their own, with
# the Win32 test support; the Win32-only checks live beside this file.
# Test programs are listed at build time and run through the emulator only
# when ctest runs them.
set(KRLOG_WIN32_SUITES
  ring_test queue_test uint128_test format_test registry_test logcall_test
  config_test sync_test lineformat_test layering_test)

# Cases left out here, each for its reason:
# - The formatter's differential cases take the C library as the oracle for
#   glibc's bytes. MinGW's C99 printf is no such oracle: it puts the space flag
#   on unsigned conversions ("% u" of 0 gives " 0") and has no "%n$" argument
#   numbers, among others. The same cases pass on Linux with the portable
#   128-bit arithmetic (format_portable_test), which is what this build uses.
# - System call counts are measured with strace, a Linux tool.
set(format_test_FILTER "-FormatIntegers.*:FormatText.CharactersStringsAndPointersWithEveryFlag:FormatText.NullStringAgainstEveryPrecision:FormatFloats.EveryFlagWidthAndPrecision:FormatFloats.SpecialValuesAndTiesAtEveryPrecision:FormatFloats.RandomSweep:FormatSafety.*")
set(logcall_test_FILTER "-LogCallTest.ZeroEndsTheMessageAndCountConversionsStoreNothing")
set(sync_test_FILTER "-Event.SetWithoutWaiterMakesNoSystemCall:Writer.SteadyLoggingMakesAlmostNoSystemCall")

function(krlog_win32_test name)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/TestSupport.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE krlog_internal GTest::gtest GTest::gtest_main Threads::Threads)
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  target_compile_definitions(${name} PRIVATE
    KRLOG_TEST_HOST_DIR="${CMAKE_CURRENT_BINARY_DIR}/hosts"
    KRLOG_LIBRARY_FILE="$<TARGET_FILE:krlog>"
    KRLOG_IMPORT_LIBRARY_FILE="$<TARGET_LINKER_FILE:krlog>"
    KRLOG_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KRLOG_BUILD_DIR="${PROJECT_BINARY_DIR}"
    KRLOG_SANITIZE_BUILD=""
    # The suites link the library's objects themselves, not the DLL.
    KRLOG_BUILDING_LIBRARY)
  add_dependencies(${name} krlog)
  if(DEFINED ${name}_FILTER)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${${name}_FILTER}"
                         PROPERTIES TIMEOUT 120)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

foreach(name ${KRLOG_WIN32_SUITES})
  krlog_win32_test(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
endforeach()

# The Win32 host: linked against the import library, as a user's program is.
add_executable(win32_host ${CMAKE_CURRENT_SOURCE_DIR}/win32/hosts/win32_host.cpp)
target_link_libraries(win32_host PRIVATE krlog)
target_link_options(win32_host PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(win32_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/hosts)

foreach(name win32_two_process_test win32_dll_test win32_access_test win32_appender_test win32_thread_end_test)
  krlog_win32_test(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/win32/${name}.cpp)
  add_dependencies(${name} win32_host)
endforeach()

# The PE tables, read on the build machine.
add_test(NAME win32_pe_tables
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/check_pe_tables.sh $<TARGET_FILE:krlog> $<TARGET_LINKER_FILE:krlog>
          ${PROJECT_BINARY_DIR}/KRLogLib.lib)
set_tests_properties(win32_pe_tables PROPERTIES TIMEOUT 60)

# The public header as a MinGW host compiles it.
add_test(NAME win32_public_header
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/check_header.sh ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/include)
set_tests_properties(win32_public_header PROPERTIES TIMEOUT 60)

# krlog.exe: its commands against a Win32 host, and the record filter's cases
# with this system's regular expressions.
if(TARGET krlog_tool)
  krlog_win32_test(win32_tool_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/win32/win32_tool_test.cpp)
  target_compile_definitions(win32_tool_test PRIVATE KRLOG_TOOL_FILE="$<TARGET_FILE:krlog_tool>")
  add_dependencies(win32_tool_test win32_host krlog_tool)
  target_link_libraries(win32_tool_test PRIVATE ws2_32)
  # Executable paths of that case are POSIX ones; ps and tail --all show Windows ones.
  set(win32_fleet_filter_test_FILTER "-FleetExeName.*")
  krlog_win32_test(win32_fleet_filter_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fleet_filter_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/KRFleet.cpp ${PROJECT_SOURCE_DIR}/tools/KRToolText.cpp
    ${PROJECT_SOURCE_DIR}/tools/KRToolTail.cpp ${PROJECT_SOURCE_DIR}/tools/win32/KRToolHosts.cpp
    ${PROJECT_SOURCE_DIR}/tools/win32/KRToolSys.cpp)
  target_include_directories(win32_fleet_filter_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  # The cases stamp records with localtime_r, which MinGW's runtime offers on request.
  target_compile_definitions(win32_fleet_filter_test PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
  add_test(NAME win32_tool_pe_tables
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/check_pe_tables.sh --exe $<TARGET_FILE:krlog_tool>)
  set_tests_properties(win32_tool_pe_tables PROPERTIES TIMEOUT 60)
endif()
