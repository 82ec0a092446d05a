# Data files of the browser engine: bridge.js and wa-js (installed by `npm ci` from the
# pinned package-lock.json). They live beside the executables so that wa-js can be updated
# without a rebuild; the engine checks wa-js against the SHA-256 recorded here.

# bridge.js is one script in the page, kept as parts in bridge/: written here by joining
# them, byte for byte, in this order, which is also their names' (KP_BRIDGE_DIR is its
# folder, for the tests).
set(KP_BRIDGE_PARTS 1-notes.js 2-session.js 3-incoming.js 4-start.js 5-sends.js 6-calls.js)
list(TRANSFORM KP_BRIDGE_PARTS PREPEND ${CMAKE_CURRENT_LIST_DIR}/bridge/)
set(KP_BRIDGE_DIR ${CMAKE_CURRENT_BINARY_DIR} CACHE INTERNAL "")
set(KP_BRIDGE_JS ${KP_BRIDGE_DIR}/bridge.js CACHE INTERNAL "")
add_custom_command(OUTPUT ${KP_BRIDGE_JS}
  COMMAND ${CMAKE_COMMAND} -DOUT=${KP_BRIDGE_JS} "-DPARTS=${KP_BRIDGE_PARTS}"
    -P ${CMAKE_CURRENT_LIST_DIR}/JoinFiles.cmake
  DEPENDS ${KP_BRIDGE_PARTS} ${CMAKE_CURRENT_LIST_DIR}/JoinFiles.cmake
  VERBATIM)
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

# The executables live in the build's bin folder; the data files go there once, and each
# executable that runs the engine depends on them (kp_web_data_beside).
set(KP_WEB_DATA_FILES ${KP_BRIDGE_JS})
if(EXISTS ${KP_WAJS_JS})
  list(APPEND KP_WEB_DATA_FILES ${KP_WAJS_JS})
endif()
add_custom_target(kp_web_data
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KP_WEB_DATA_FILES} ${CMAKE_BINARY_DIR}/bin/
  DEPENDS ${KP_WEB_DATA_FILES}
  VERBATIM)

function(kp_web_data_beside target)
  add_dependencies(${target} kp_web_data)
endfunction()
