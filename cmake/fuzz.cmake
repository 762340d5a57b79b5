# Flags of a fuzz build (ZEL_BUILD_FUZZ): every object is instrumented for
# libFuzzer's coverage and built under ASan and UBSan; tests/fuzz links the
# targets with libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZEL_BUILD_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-16)")
endif()
if(NOT ZEL_SANITIZE STREQUAL "" AND NOT ZEL_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "ZEL_BUILD_FUZZ builds with ASan and UBSan; ZEL_SANITIZE must be empty or 'address'")
endif()
set(ZEL_SANITIZE_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                       -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# GCC 12's libstdc++ offers std::expected only when __cpp_concepts says
# P0848 (conditionally trivial special members) is there. Clang 16 has it
# but still reports the older value, so the library is told the truth.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e{1}; return *e - 1; }" ZEL_HAS_EXPECTED)
if(NOT ZEL_HAS_EXPECTED)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined")
  check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e{1}; return *e - 1; }" ZEL_HAS_EXPECTED_WITH_CONCEPTS)
  if(NOT ZEL_HAS_EXPECTED_WITH_CONCEPTS)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} with this standard library offers no std::expected")
  endif()
  list(APPEND ZEL_SANITIZE_FLAGS -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
unset(CMAKE_REQUIRED_FLAGS)
