# The program's own sources, for every build that compiles them (the main
# build and the fuzz build), so the two can't drift apart. Paths are from
# the project's root.

# Everything the program does, without the operating system or the entry point.
set(KADEX_CORE_SOURCES
  cli/command_line.cpp
  convert/aligned_output.cpp
  convert/conversion.cpp
  convert/wav_header.cpp
  host/plugin_host.cpp
  host/path_rules.cpp
  text/utf.cpp
)

# The system services the core asks for, one implementation per target.
set(KADEX_PLATFORM_POSIX_SOURCES platform/platform-posix.cpp platform/stdio_output.cpp)
set(KADEX_PLATFORM_WIN32_SOURCES platform/platform-win32.cpp platform/stdio_output.cpp)
