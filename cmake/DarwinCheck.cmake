# The macOS files are built only on macOS. On Linux the test build checks each one with
# `clang++ -fsyntax-only -D__APPLE__` against the declarations in cmake/darwin_decls (written by
# us from the platform's documentation), so that a changed declaration of our own that a macOS
# file uses breaks the build here. The check is part of the `all` target; each file's stamp
# depends on the headers it includes.
function(vantrel_darwin_check)
  find_program(VANTREL_DARWIN_CLANG NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(NOT VANTREL_DARWIN_CLANG)
    message(FATAL_ERROR "clang++ is needed to check the macOS files (scripts/deps.sh installs it)")
  endif()
  file(GLOB darwin_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*/*_darwin.cpp)
  set(stamps)
  foreach(source ${darwin_sources})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    string(REPLACE "/" "_" stem ${rel})
    set(stamp ${CMAKE_BINARY_DIR}/darwin_check/${stem}.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${VANTREL_DARWIN_CLANG} -std=c++2b -fsyntax-only -D__APPLE__
              -Wall -Wextra -Wshadow -Wformat=2 -Wimplicit-fallthrough -Wnon-virtual-dtor -Werror
              "-DVANTREL_VERSION=\"${VANTREL_VERSION}\""
              -I${PROJECT_SOURCE_DIR}/src -isystem ${PROJECT_SOURCE_DIR}/cmake/darwin_decls
              -MD -MF ${stamp}.d -MT ${stamp} ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source}
      DEPFILE ${stamp}.d
      COMMENT "Checking ${rel} for macOS"
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(darwin_check ALL DEPENDS ${stamps})
endfunction()
