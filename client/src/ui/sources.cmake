list(APPEND TOLVANE_QML_FILES
  ui/Main.qml)
