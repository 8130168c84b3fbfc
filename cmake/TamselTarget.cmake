# Our own code is built with these warnings; third-party headers come in as SYSTEM includes.
# With TAMSEL_WERROR (the test builds of scripts/test.sh) every warning is an error; a station's
# own build is not stopped by a warning that another compiler or optimisation level raises.
if(TAMSEL_WERROR)
  set(tamsel_werror -Werror)
else()
  set(tamsel_werror)
endif()

function(tamsel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast ${tamsel_werror})
endfunction()

function(tamsel_c_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${tamsel_werror})
endfunction()
