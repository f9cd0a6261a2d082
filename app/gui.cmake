# The widget and web-engine part of the application: main window, login screen, sign-in
# lifecycle, web page policy and views, and the window's operations of every subsystem.
#
# Subsystems add their window sources by path below; a subsystem that needs more GUI-side files
# may list them in <folder>/window.cmake (optional), which appends to QUENOR_GUI_EXTRA_SOURCES:
#   list(APPEND QUENOR_GUI_EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/annotations/annotation_pane.cpp)
set(QUENOR_GUI_EXTRA_SOURCES "")
foreach(area annotations router wallet tiles export)
  include(${CMAKE_SOURCE_DIR}/${area}/window.cmake OPTIONAL)
endforeach()

add_library(quenor_gui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/quenor_browser_gui.cpp ${CMAKE_CURRENT_LIST_DIR}/quenor_browser_gui.h
  ${CMAKE_CURRENT_LIST_DIR}/session_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login_screen.cpp ${CMAKE_CURRENT_LIST_DIR}/login_screen.h
  ${CMAKE_CURRENT_LIST_DIR}/app_paths.cpp ${CMAKE_CURRENT_LIST_DIR}/app_paths.h
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp ${CMAKE_CURRENT_LIST_DIR}/startup.h
  ${CMAKE_CURRENT_LIST_DIR}/main_style.cpp ${CMAKE_CURRENT_LIST_DIR}/main_style.h
  ${CMAKE_SOURCE_DIR}/browsing/custom_web_engine_page.cpp ${CMAKE_SOURCE_DIR}/browsing/custom_web_engine_page.h
  ${CMAKE_SOURCE_DIR}/browsing/data_scheme_handler.cpp ${CMAKE_SOURCE_DIR}/browsing/data_scheme_handler.h
  ${CMAKE_SOURCE_DIR}/browsing/window_browsing.cpp
  ${CMAKE_SOURCE_DIR}/browsing/window_documents.cpp
  ${CMAKE_SOURCE_DIR}/annotations/js_bridge.cpp ${CMAKE_SOURCE_DIR}/annotations/js_bridge.h
  ${CMAKE_SOURCE_DIR}/annotations/window_annotations.cpp
  ${CMAKE_SOURCE_DIR}/router/window_pipeline.cpp
  ${CMAKE_SOURCE_DIR}/wallet/window_wallet.cpp
  ${CMAKE_SOURCE_DIR}/tiles/window_tiles.cpp
  ${CMAKE_SOURCE_DIR}/export/window_export.cpp
  ${QUENOR_GUI_EXTRA_SOURCES}
)
target_link_libraries(quenor_gui PUBLIC
  quenor_flags quenor_core quenor_router quenor_tiles quenor_activity_log quenor_documents
  Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebEngineCore Qt6::WebChannel)
foreach(lib quenor_annotations quenor_pipeline quenor_wallet quenor_tiles_results quenor_export quenor_docx)
  if(TARGET ${lib})
    target_link_libraries(quenor_gui PUBLIC ${lib})
  endif()
endforeach()
# Resources (icons, page scripts, CA bundle) are copied beside the build's executables.
add_dependencies(quenor_gui quenor_resources)

add_executable(quenor-browser ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quenor-browser PRIVATE quenor_gui)
