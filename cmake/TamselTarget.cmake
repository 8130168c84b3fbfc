# Our own code is built with these warnings; third-party headers come in as SYSTEM includes.
# With TAMSEL_WERROR (the test builds of scripts/test.sh) every warning is an error; a station's
# own build is not stopped by a warning that another compiler or optimisation level raises.
if(TAMSEL_WERROR)
  set(tamsel_werror -Werror)
else()
  set(tamsel_werror)
endif()

# GCC 12 at -O3 (the Release build) reports overlapping copies and overflows inside libstdc++'s
# own string concatenation and vector insertion that cannot happen (GCC bugs 105329, 105651;
# mended in GCC 13): those two warnings are left to the compilers that give them truly.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(tamsel_false_warnings -Wno-restrict -Wno-stringop-overflow)
else()
  set(tamsel_false_warnings)
endif()

function(tamsel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast ${tamsel_false_warnings} ${tamsel_werror})
endfunction()

function(tamsel_c_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${tamsel_werror})
endfunction()
