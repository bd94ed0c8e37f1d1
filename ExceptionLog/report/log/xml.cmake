# Write-only XML element tree for the XML copy of the log (portable).
cv_add_library(cv_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/XmlItems.cpp)
