# Kernel programs in restricted C, compiled for the BPF target and built into the program.
#
# vantrel_bpf_object(TARGET NAME SOURCE)
#   Compiles SOURCE (a .bpf.c file; its includes are found from src/) with clang for the BPF
#   target and generates, with bpftool, the skeleton header generated/collector/NAME.skel.h,
#   which holds the object's bytes (NAME__elf_bytes), so the program reads no object file at
#   run time. Adds the header's folder to TARGET's include path.

find_program(VANTREL_CLANG NAMES clang clang-16 clang-15 clang-14 REQUIRED)
find_program(VANTREL_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

# <asm/types.h>, which <linux/types.h> includes, sits in the multiarch folder: the BPF target has
# none of its own.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VANTREL_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
    OUTPUT_VARIABLE VANTREL_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(VANTREL_BPF_INCLUDES -I${PROJECT_SOURCE_DIR}/src)
if(VANTREL_MULTIARCH AND EXISTS /usr/include/${VANTREL_MULTIARCH}/asm/types.h)
  list(APPEND VANTREL_BPF_INCLUDES -I/usr/include/${VANTREL_MULTIARCH})
endif()

function(vantrel_bpf_object target name source)
  get_filename_component(abs ${source} ABSOLUTE)
  set(gen ${CMAKE_BINARY_DIR}/generated)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.bpf.o)
  set(skeleton ${gen}/collector/${name}.skel.h)
  # -mcpu=v3: atomic fetch-and-or/add (kernel 5.12).
  add_custom_command(
    OUTPUT ${skeleton}
    COMMAND ${VANTREL_CLANG} -target bpf -mcpu=v3 -O2 -g -Wall -Werror ${VANTREL_BPF_INCLUDES}
            -MD -MF ${object}.d -c ${abs} -o ${object}.tmp
    # Linking drops the DWARF and keeps the BTF libbpf needs.
    COMMAND ${VANTREL_BPFTOOL} gen object ${object} ${object}.tmp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/collector
    COMMAND sh -c "'${VANTREL_BPFTOOL}' gen skeleton '${object}' name ${name} > '${skeleton}.tmp'"
    COMMAND ${CMAKE_COMMAND} -E rename ${skeleton}.tmp ${skeleton}
    DEPENDS ${abs}
    DEPFILE ${object}.d
    COMMENT "Compiling BPF object ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${skeleton})
  target_include_directories(${target} PRIVATE ${gen})
endfunction()
