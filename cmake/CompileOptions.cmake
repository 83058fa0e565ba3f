# Warnings and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra)
# GCC 12 reports false positives for these two in date.h and libstdc++ at -O2 and above.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized -Wno-restrict)
endif()
# Every file is compiled with -pthread, as RE2's flags ask of the files that include it, so every
# file sees the same predefined macros.
add_compile_options(-pthread)
add_link_options(-pthread)

# The sanitizer flavours link some hundred executables against the whole static libraries: the
# system's default linker spent a large share of a cold build on them, mold a small one.
find_program(DRAVIK_MOLD mold)
find_program(DRAVIK_LLD ld.lld)
if(DRAVIK_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(DRAVIK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Unity builds: most units include nlohmann-json, fmt and the standard library, whose templates
# each unit otherwise parses, instantiates and (under the sanitizers) instruments again. Compiling
# a package's files in batches does that once a batch.
# (cmake/DravikPackage.cmake, dravik_unity).
option(DRAVIK_UNITY "Compile each target's files in batches (unity build)" ON)
set(DRAVIK_UNITY_BATCH 16 CACHE STRING "Files in one batch of a unity build")
set(DRAVIK_UNITY_TEST_BATCH 16 CACHE STRING "Files in one batch of a test suite's unity build")

if(DRAVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer, hence a flavour of its own.
if(DRAVIK_TSAN)
  if(DRAVIK_SANITIZE)
    message(FATAL_ERROR "DRAVIK_TSAN and DRAVIK_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz flavour: every library carries libFuzzer's coverage counters and both sanitizers; only
# the fuzz targets link libFuzzer itself (fuzz/CMakeLists.txt). The library's assertions catch an
# index past a container's end that stays inside its capacity, which AddressSanitizer cannot see.
if(DRAVIK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
endif()

# Asio needs std::exchange before its own headers under C++23.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
