# Selections in the real engine, headless: capture, the pane, removals and the list.
quenor_add_test(test_annotations_engine
  SOURCES test_annotations_engine.cpp ${CMAKE_SOURCE_DIR}/tests/support/gui_test_main.cpp
  LIBS quenor_gui quenor_test_support)
