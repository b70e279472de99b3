# qb_module(<name> SOURCES <files...> DEPS <targets...>)
# One static library per module, named qb_<name>, so dependencies between modules stay visible.
function(qb_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qb_${name} STATIC ${M_SOURCES})
  target_include_directories(qb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qb_${name} PUBLIC ${M_DEPS})
endfunction()

# The executable of a GoogleTest suite, with the definitions every suite may use.
function(qb_test_executable name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    QB_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QB_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QB_APP_EXE="$<TARGET_FILE:quorbel-app>")
  add_dependencies(test_${name} quorbel-app)
endfunction()

# qb_test(<name> SOURCES <files...> DEPS <targets...>)
# One GoogleTest executable per suite; every test is registered with CTest.
function(qb_test name)
  qb_test_executable(${name} ${ARGN})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# qb_world_test(<name> SOURCES <files...> DEPS <targets...>)
# A GoogleTest suite that needs a desktop. It runs as one CTest test inside a desktop of its own
# (tests/support/desktop-world: Xvfb, a session bus, the accessibility bus, a window manager),
# started once for the whole suite because a desktop takes about a second to come up.
function(qb_world_test name)
  qb_test_executable(${name} ${ARGN})
  target_compile_definitions(test_${name} PRIVATE QB_AGENT_DESKTOP_EXE="$<TARGET_FILE:agent-desktop>")
  add_dependencies(test_${name} agent-desktop)
  add_test(NAME world.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/desktop-world $<TARGET_FILE:test_${name}>)
  set_tests_properties(world.${name} PROPERTIES TIMEOUT 600 LABELS desktop)
endfunction()
