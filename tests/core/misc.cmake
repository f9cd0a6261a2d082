quenor_add_test(test_core_misc
  SOURCES test_times.cpp test_text_util.cpp test_atomic_file.cpp test_console.cpp
  LIBS quenor_core Qt6::Core)
