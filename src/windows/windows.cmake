# The Windows build: the core over src/platform/windows/, the service and
# console integration of src/windows/, statically linked so that the
# executables need no DLL beside the system's own. Included by the top-level
# CMakeLists.txt when the tool chain targets Windows.

# The fuzz targets are Clang builds for Linux (tools/fuzz.sh); MinGW has no
# libFuzzer, so the Windows build never takes them.
if(ZORVIK_FUZZ)
  message(FATAL_ERROR "ZORVIK_FUZZ: the fuzz targets build with Clang on Linux (tools/fuzz.sh), not for Windows")
endif()

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)

file(GLOB_RECURSE ZORVIK_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER ZORVIK_CORE_SOURCES EXCLUDE REGEX "/src/main\\.cpp$")
list(FILTER ZORVIK_CORE_SOURCES EXCLUDE REGEX "/src/platform/posix/")
list(FILTER ZORVIK_CORE_SOURCES EXCLUDE REGEX "/src/startup/host_posix\\.cpp$")

add_library(zorvik_core STATIC ${ZORVIK_CORE_SOURCES})
target_include_directories(zorvik_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
# Windows 8 API level (WaitOnAddress); no <windows.h> macros named min/max;
# the MinGW printf family, which knows the C99 formats (%zu, %lld).
target_compile_definitions(zorvik_core PUBLIC
  WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0602 __USE_MINGW_ANSI_STDIO=1 ZORVIK_STATIC_LINK)
target_link_libraries(zorvik_core PUBLIC zorvik_flags Threads::Threads ZLIB::ZLIB BZip2::BZip2
  ws2_32 dnsapi advapi32 bcrypt synchronization user32 shell32)
target_link_options(zorvik_core PUBLIC -static)

# The icons ride along with every executable that links the core.
add_library(zorvik_resources OBJECT ${CMAKE_SOURCE_DIR}/src/windows/zorvik.rc)
target_link_libraries(zorvik_core INTERFACE $<TARGET_OBJECTS:zorvik_resources>)
add_dependencies(zorvik_core zorvik_resources)
