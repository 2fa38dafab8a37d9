# The layer order of the includes, and that its checker catches a climbing include.
add_test(NAME check_layers COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_SOURCE_DIR})
add_test(NAME check_layers_self_test COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-layers --self-test)
