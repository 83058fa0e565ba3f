# dravik_unity(target [BATCH n] [SKIP file...])
#   Unity build: the target's .cpp files of the source tree are compiled in batches of n (default
#   DRAVIK_UNITY_BATCH), each batch one generated file that includes them by their path below the
#   source root, so that a clone in another folder makes the same preprocessed text and the
#   compiler cache serves it. The names of one file's anonymous namespace meet those of the others
#   in its batch: a file whose helpers share a name with another file's (an error "redefinition of
#   ..." in a unity_N.cpp says which) is named in SKIP, relative to the current folder, and compiled
#   on its own.
function(dravik_unity target)
  cmake_parse_arguments(U "" "BATCH" "SKIP" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH ${DRAVIK_UNITY_BATCH})
  endif()
  if(NOT DRAVIK_UNITY)
    return()
  endif()
  set(skip)
  foreach(f IN LISTS U_SKIP)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND skip ${abs})
  endforeach()
  get_target_property(sources ${target} SOURCES)
  set(batch)
  set(batches)
  set(batched)
  set(n 0)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT abs MATCHES "\\.cpp$" OR abs IN_LIST skip)
      continue()
    endif()
    # A generated file by its path below the generated root, which every target includes; any
    # other file by its path below the source root.
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/generated/" in_generated)
    if(in_generated EQUAL 0)
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR}/generated ${abs})
    elseif(in_build EQUAL 0)
      continue()
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      if(rel MATCHES "^\\.\\./")
        continue()
      endif()
    endif()
    string(APPEND batch "#include \"${rel}\"\n")
    list(APPEND batched ${abs})
    math(EXPR n "${n} + 1")
    if(n EQUAL U_BATCH)
      list(APPEND batches "${batch}")
      set(batch)
      set(n 0)
    endif()
  endforeach()
  if(batch)
    list(APPEND batches "${batch}")
  endif()
  list(LENGTH batches count)
  if(count EQUAL 0)
    return()
  endif()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  set(i 0)
  foreach(text IN LISTS batches)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${i}.cpp)
    # Written only when its text changes, so that configuring again recompiles nothing.
    file(CONFIGURE OUTPUT ${out} CONTENT "${text}")
    target_sources(${target} PRIVATE ${out})
    math(EXPR i "${i} + 1")
  endforeach()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# dravik_package([DEPS target...] [SOURCES file...])
#   Builds the package in the current folder as the static library dravik_<path>, where <path> is
#   the folder below src/ (or lib/) with "/" turned into "_": src/stats/tracer -> dravik_stats_tracer,
#   lib/qorvantallhist -> qorvantallhist. Without SOURCES every .cpp of the folder and of its detail/
#   folder is compiled. UNITY_SKIP names files compiled on their own in a unity build (see below).
function(dravik_package)
  cmake_parse_arguments(PKG "" "NAME" "DEPS;SOURCES;UNITY_SKIP" ${ARGN})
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
  if(NOT PKG_SOURCES)
    # A package of headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/lib ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${PKG_DEPS} fmt::fmt Threads::Threads)
    set(DRAVIK_PACKAGE_TARGET ${name} PARENT_SCOPE)
    return()
  endif()
  add_library(${name} STATIC ${PKG_SOURCES})
  dravik_unity(${name} SKIP ${PKG_UNITY_SKIP})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/lib ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${PKG_DEPS} fmt::fmt Threads::Threads)
  set(DRAVIK_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()

# dravik_test_code(target)
#   The suites, their fakes and their support are compiled without optimisation in the sanitizer
#   flavours: the code under test keeps -O1 and every sanitizer, while the test code, a third of
#   the build's units and more than half of its compile time (GoogleTest's assertions expand to
#   large functions), compiles a third faster and runs only once per case.
function(dravik_test_code target)
  if(DRAVIK_SANITIZE OR DRAVIK_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# A suite's whole time in CTest. Every wait inside a test has a bound of its own, so this one only
# ends a suite that hangs anyway; it sits far from a suite's time on a busy 2-core machine (the
# slowest took 510 s there, pinned beside a full load) rather than from a quiet machine's.
set(DRAVIK_TEST_TIMEOUT 1800)

# dravik_test(NAME name [DEPS target...] [SOURCES file...] [LABELS label...])
#   One GoogleTest executable per call, registered with CTest as one test. A test folder builds one
#   executable with the files of its subfolders: each unit instantiates GoogleTest's, the JSON
#   library's and fmt's templates again, which under the sanitizers costs more than the tests' own
#   code, so a folder's tests compile in as few units as they can. Without SOURCES every
#   .cpp of the folder is compiled. LABELS name the real services the suite needs (postgres,
#   memcached, rabbitmq) so that scripts can select suites. UNITY_SKIP as for dravik_package.
function(dravik_test)
  cmake_parse_arguments(T "" "NAME" "DEPS;SOURCES;LABELS;UNITY_SKIP" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  dravik_unity(${T_NAME} BATCH ${DRAVIK_UNITY_TEST_BATCH} SKIP ${T_UNITY_SKIP})
  dravik_test_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} dravik_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${DRAVIK_TEST_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
