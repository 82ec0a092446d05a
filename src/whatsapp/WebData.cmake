# Data files of the browser engine: bridge.js and wa-js (installed by `npm ci` from the
# pinned package-lock.json). They live beside the executables so that wa-js can be updated
# without a rebuild; the engine checks wa-js against the SHA-256 recorded here.
set(KP_BRIDGE_JS ${CMAKE_CURRENT_LIST_DIR}/bridge.js CACHE INTERNAL "")
set(KP_WAJS_JS ${PROJECT_SOURCE_DIR}/node_modules/@wppconnect/wa-js/dist/wppconnect-wa.js CACHE INTERNAL "")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/package-lock.json)
if(EXISTS ${KP_WAJS_JS})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KP_WAJS_JS})
  file(SHA256 ${KP_WAJS_JS} KP_WAJS_SHA256)
else()
  message(WARNING "wa-js not installed (run scripts/npm-deps): the WEB engine will refuse to start")
  set(KP_WAJS_SHA256 "")
endif()
target_compile_definitions(kp_whatsapp PRIVATE KP_WAJS_SHA256="${KP_WAJS_SHA256}")

# kp_web_data_beside(<target>): copies the engine's data files next to <target>'s file.
function(kp_web_data_beside target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KP_BRIDGE_JS} $<TARGET_FILE_DIR:${target}>/bridge.js
    VERBATIM)
  if(EXISTS ${KP_WAJS_JS})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KP_WAJS_JS} $<TARGET_FILE_DIR:${target}>/wppconnect-wa.js
      VERBATIM)
  endif()
endfunction()
