# Compiler flags shared by every target.
#
# HooHash must equal the network's value bit for bit, so no contraction into
# fused multiply-adds and no fast-math anywhere.
set(BRINDLE_FP_FLAGS -ffp-contract=off -fno-fast-math)
set(BRINDLE_WARNINGS -Wall -Wextra)
set(BRINDLE_ISA_FLAGS -mavx2 -mfma -mbmi -mbmi2 -mmovbe)

# Instruction-set flags are set per source file, not per target. Only the
# hashing code is built for the program's target (AVX2, FMA, BMI, MOVBE):
# everything else, start-up included, stays at the x86-64 baseline, because
# code outside the hashing runs before the CPU check (static constructors run
# even before main) and a processor without AVX2 must get the refusal message,
# not an illegal instruction.
#  - mining/hoohash/ and xelis/: the program's target;
#  - files named *_sse2.cpp, *_avx.cpp, *_xop.cpp, *_avx2.cpp carry one
#    variant each and get exactly that instruction set;
#  - files named *_aes.cpp add AES-NI to the program's target;
#  - files named *_avx512.cpp add AVX-512 (F, DQ, VL) to the program's target:
#    only code picked at run time on a processor that has it;
#  - files named *_baseline.cpp stay at the x86-64 baseline wherever they are
#    (the run-time probes that pick among those files).
function(brindle_set_isa_flags)
  foreach(src IN LISTS ARGN)
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "_sse2$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -msse2)
    elseif(name MATCHES "_avx$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx)
    elseif(name MATCHES "_xop$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx -mxop)
    elseif(name MATCHES "_avx2$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${BRINDLE_ISA_FLAGS})
    elseif(name MATCHES "_aes$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${BRINDLE_ISA_FLAGS} -maes)
    elseif(name MATCHES "_avx512$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${BRINDLE_ISA_FLAGS} -mavx512f -mavx512dq -mavx512vl)
    elseif(name MATCHES "_baseline$")
      # nothing: the x86-64 baseline
    elseif(src MATCHES "/mining/hoohash/[^/]+$" OR src MATCHES "/xelis/")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${BRINDLE_ISA_FLAGS})
    endif()
  endforeach()
endfunction()

# Sanitizer builds (see CMakePresets.json).
set(BRINDLE_SANITIZE "" CACHE STRING "address (with undefined) or thread")
if(BRINDLE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BRINDLE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()
