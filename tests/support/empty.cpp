// Listed by name in tests/CMakeLists.txt; the helpers are the other files here.
