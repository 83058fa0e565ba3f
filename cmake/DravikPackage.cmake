# dravik_package([DEPS target...] [SOURCES file...])
#   Builds the package in the current folder as the static library dravik_<path>, where <path> is
#   the folder below src/ (or lib/) with "/" turned into "_": src/stats/tracer -> dravik_stats_tracer,
#   lib/qorvantallhist -> qorvantallhist. Without SOURCES every .cpp of the folder and of its detail/
#   folder is compiled.
function(dravik_package)
  cmake_parse_arguments(PKG "" "NAME" "DEPS;SOURCES" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(PKG_NAME)
    set(name ${PKG_NAME})
  elseif(rel MATCHES "^lib/")
    string(REGEX REPLACE "^lib/" "" name ${rel})
    string(REPLACE "/" "_" name ${name})
  else()
    string(REGEX REPLACE "^src/" "" name ${rel})
    string(REPLACE "/" "_" name ${name})
    set(name dravik_${name})
  endif()
  if(NOT PKG_SOURCES)
    file(GLOB PKG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  endif()
  add_library(${name} STATIC ${PKG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/lib ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${PKG_DEPS} fmt::fmt Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM dravik_pch)
  set(DRAVIK_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()

# dravik_test(NAME name [DEPS target...] [SOURCES file...] [LABELS label...])
#   One GoogleTest executable per call, registered with CTest as one test. Without SOURCES every
#   .cpp of the folder is compiled. LABELS name the real services the suite needs (postgres,
#   memcached, rabbitmq) so that scripts can select suites.
function(dravik_test)
  cmake_parse_arguments(T "" "NAME" "DEPS;SOURCES;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} dravik_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${T_NAME} REUSE_FROM dravik_pch_test)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# The precompiled header of the heavy standard and third-party headers, shared by every package.
add_library(dravik_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(dravik_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(dravik_pch PUBLIC ${CMAKE_SOURCE_DIR}/cmake/pch.h)

if(DRAVIK_TESTS)
  add_executable(dravik_pch_test ${CMAKE_SOURCE_DIR}/cmake/pch_main.cpp)
  target_link_libraries(dravik_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(dravik_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h <gtest/gtest.h> <gmock/gmock.h>)
endif()
