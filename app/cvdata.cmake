# The Format tester carries its CVDATA: options from Kalo.ini, the symbol table of the
# toolkit routines the library hooks, and the line table from its DWARF.
include(${PROJECT_SOURCE_DIR}/tools/cvdata/CvData.cmake)
if(TARGET Kalo)
  cv_embed_cvdata(Kalo OPTIONS ${CMAKE_CURRENT_LIST_DIR}/Kalo.ini)
endif()
