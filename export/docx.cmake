# DOCX reading and writing: libzip for the package, Qt's XML stream classes for the parts.
# Shared by document loading (reader) and export (writer).
include_guard(GLOBAL)
add_library(quenor_docx STATIC
  ${CMAKE_CURRENT_LIST_DIR}/docx_reader.cpp ${CMAKE_CURRENT_LIST_DIR}/docx_reader.h
  ${CMAKE_CURRENT_LIST_DIR}/zip_package.cpp ${CMAKE_CURRENT_LIST_DIR}/zip_package.h
)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/docx_writer.cpp)
  target_sources(quenor_docx PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/docx_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/docx_writer.h)
endif()
target_link_libraries(quenor_docx PUBLIC quenor_flags PRIVATE quenor_core Qt6::Core Qt6::Gui PkgConfig::LIBZIP)
