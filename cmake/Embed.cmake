# qb_embed(<target> <symbol> <file> [GENERATED])
# Carries the bytes of <file> inside <target> as the read-only symbols <symbol>Begin and
# <symbol>End, through a generated assembly file with .incbin: the assembler copies the file
# as it is, so a payload of many megabytes costs no compile time. An empty <file> gives two
# symbols at the same place. The object is rebuilt whenever <file> changes. GENERATED marks a
# file that the build makes, so it need not exist yet.
function(qb_embed target symbol file)
  cmake_parse_arguments(E "GENERATED" "" "" ${ARGN})
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/gen/embed/${target}_${symbol}.S")
  if(file STREQUAL "")
    set(body "")
  else()
    get_filename_component(file "${file}" ABSOLUTE)
    if(NOT E_GENERATED AND NOT EXISTS "${file}")
      message(FATAL_ERROR "qb_embed: ${file} does not exist")
    endif()
    set(body "  .incbin \"${file}\"\n")
  endif()
  file(CONFIGURE OUTPUT "${asm}" CONTENT
"  .section .rodata
  .balign 16
  .globl @symbol@Begin
  .globl @symbol@End
@symbol@Begin:
@body@@symbol@End:
  .byte 0
  .section .note.GNU-stack,\"\",@progbits
" @ONLY)
  target_sources(${target} PRIVATE "${asm}")
  if(NOT file STREQUAL "")
    set_source_files_properties("${asm}" TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${file}")
  endif()
endfunction()

# qb_carry_built(<library> <symbol> <built target> <file name> <what>)
# Carries a program or module this project builds, stripped of what only a debugger reads, as
# <symbol> in <library>: a static library of its own, so that only its one object waits for
# <built target> to be linked.
function(qb_carry_built library symbol built name what)
  set(out ${PROJECT_BINARY_DIR}/payload/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${built}> ${out}
    DEPENDS ${built}
    COMMENT "Stripping ${what}")
  add_custom_target(${built}-payload DEPENDS ${out})
  add_library(${library} STATIC)
  set_target_properties(${library} PROPERTIES LINKER_LANGUAGE C)
  qb_embed(${library} ${symbol} ${out} GENERATED)
  add_dependencies(${library} ${built}-payload)
endfunction()
