# Sources of the cvdata tool (without main.cpp), shared by the host build and the
# stand-alone build that the target build runs.
set(_cvd ${CMAKE_CURRENT_LIST_DIR})
set(CVDATA_DWARF_SOURCES ${_cvd}/DwarfReader.cpp)
set(CVDATA_TOOL_SOURCES ${_cvd}/DwarfReader.cpp ${_cvd}/PeImage.cpp ${_cvd}/OptionsFile.cpp)
