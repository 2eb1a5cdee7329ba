target_sources(tolvane_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json.h
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp)
