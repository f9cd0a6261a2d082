# Tile resolution and fetching, history rendering, composition, join and chain (no widgets).
add_library(quenor_tiles_results STATIC
  ${CMAKE_CURRENT_LIST_DIR}/result_numbers.cpp ${CMAKE_CURRENT_LIST_DIR}/result_numbers.h
  ${CMAKE_CURRENT_LIST_DIR}/tile_resolve.cpp ${CMAKE_CURRENT_LIST_DIR}/tile_resolve.h
  ${CMAKE_CURRENT_LIST_DIR}/compose.cpp ${CMAKE_CURRENT_LIST_DIR}/compose.h
  ${CMAKE_CURRENT_LIST_DIR}/chain.cpp ${CMAKE_CURRENT_LIST_DIR}/chain.h
  ${CMAKE_CURRENT_LIST_DIR}/sample_page.cpp ${CMAKE_CURRENT_LIST_DIR}/sample_page.h
)
target_link_libraries(quenor_tiles_results PUBLIC quenor_tiles quenor_router quenor_core Qt6::Gui)
