# Embedding files into the program, so that it needs nothing beside it.
#
# vantrel_embed(TARGET SYMBOL FILE)
#   Generates embedded/<symbol in snake_case>.h, which declares
#     std::string_view vantrel::embedded::SYMBOL();  // the bytes of FILE
#   and a source defining it, and adds both to TARGET (the header's folder is on its include
#   path).
#
# vantrel_embed_page(TARGET SYMBOL FILE)
#   The same for an HTML page, which is first completed:
#   - every `/* @include NAME */` is replaced by the file NAME (relative to the page's folder),
#     so pages share their style and script while each stays one self-contained file;
#   - `@SCRIPT_HASHES@` and `@STYLE_HASHES@` become the CSP sources ('sha256-...') of the
#     page's inline <script> and <style> elements, so its policy admits its own code only.
#   The header also defines kSYMBOLContentSecurityPolicy, the policy of the page's
#   <meta http-equiv="Content-Security-Policy">, for a server to send as a header.
#   The completed page is left in the build folder as SYMBOL.html for inspection.
set(VANTREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)

function(_vantrel_embed target symbol file is_page)
  get_filename_component(abs ${file} ABSOLUTE)
  get_filename_component(folder ${abs} DIRECTORY)
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" header_name "${symbol}")
  string(TOLOWER "${header_name}" header_name)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(out_h ${gen}/embedded/${header_name}.h)
  set(out_cpp ${gen}/embedded/${header_name}.cpp)
  set(depends ${abs} ${VANTREL_EMBED_SCRIPT})
  if(is_page)
    # The included files are found now; a changed page reconfigures, so a new include is seen.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    file(STRINGS ${abs} include_lines REGEX "/\\* @include [^ ]+ \\*/")
    foreach(line IN LISTS include_lines)
      string(REGEX MATCHALL "/\\* @include [^ ]+ \\*/" markers "${line}")
      foreach(marker IN LISTS markers)
        string(REGEX REPLACE "/\\* @include ([^ ]+) \\*/" "\\1" name "${marker}")
        list(APPEND depends ${folder}/${name})
      endforeach()
    endforeach()
  endif()
  add_custom_command(
    OUTPUT ${out_h} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT_H=${out_h} -DOUTPUT_CPP=${out_cpp}
            -DHEADER_NAME=${header_name} -DSYMBOL=${symbol} -DPAGE=${is_page}
            -DCOMPLETED=${gen}/${symbol}.html -P ${VANTREL_EMBED_SCRIPT}
    DEPENDS ${depends}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_h} ${out_cpp})
  target_include_directories(${target} PUBLIC ${gen})
endfunction()

function(vantrel_embed target symbol file)
  _vantrel_embed(${target} ${symbol} ${file} OFF)
endfunction()

function(vantrel_embed_page target symbol file)
  _vantrel_embed(${target} ${symbol} ${file} ON)
endfunction()
