# vantrel_embed(TARGET SYMBOL FILE)
# Turns FILE into a generated C++ source that defines
#   std::string_view vantrel::embedded::SYMBOL();
# and adds it to TARGET, so the program carries the file and needs nothing beside it.
set(VANTREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)

function(vantrel_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${VANTREL_EMBED_SCRIPT}
    DEPENDS ${abs} ${VANTREL_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
