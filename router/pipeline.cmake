# Job records, polling rules, reintegration and the results store: plain C++ with Qt Core types,
# no widgets, so every rule is tested without a display.
add_library(quenor_pipeline STATIC
  ${CMAKE_CURRENT_LIST_DIR}/job.cpp ${CMAKE_CURRENT_LIST_DIR}/job.h
  ${CMAKE_CURRENT_LIST_DIR}/poll_rules.cpp ${CMAKE_CURRENT_LIST_DIR}/poll_rules.h
  ${CMAKE_CURRENT_LIST_DIR}/results_store.cpp ${CMAKE_CURRENT_LIST_DIR}/results_store.h
  ${CMAKE_CURRENT_LIST_DIR}/reintegration.cpp ${CMAKE_CURRENT_LIST_DIR}/reintegration.h
)
target_link_libraries(quenor_pipeline PUBLIC quenor_router quenor_tiles quenor_core)
