# The export writers: widget-free, so tests drive every format without a window.
include_guard(GLOBAL)
add_library(quenor_export STATIC
  ${CMAKE_CURRENT_LIST_DIR}/result_export.cpp ${CMAKE_CURRENT_LIST_DIR}/result_export.h
  ${CMAKE_CURRENT_LIST_DIR}/export_commands.cpp
)
target_link_libraries(quenor_export PUBLIC quenor_core PRIVATE quenor_docx quenor_tiles Qt6::Core)
