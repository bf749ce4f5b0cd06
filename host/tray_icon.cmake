# The tray glyph (icons/tray-template.png, drawn from icons/tray-template.svg) compiled into
# hg_core as the bytes `hourglade::kTrayTemplatePng`.
set(HG_TRAY_ICON ${CMAKE_CURRENT_BINARY_DIR}/generated/tray_icon.cpp)
add_custom_command(
  OUTPUT ${HG_TRAY_ICON}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/icons/tray-template.png
          -DOUTPUT=${HG_TRAY_ICON} -DSYMBOL=kTrayTemplatePng
          -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_bytes.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/icons/tray-template.png
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_bytes.cmake
  COMMENT "Embedding the tray glyph"
  VERBATIM)
target_sources(hg_core PRIVATE ${HG_TRAY_ICON})
