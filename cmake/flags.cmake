# Compiler flags shared by every target.
#
# HooHash must equal the network's value bit for bit, so no contraction into
# fused multiply-adds and no fast-math anywhere.
set(BRINDLE_FP_FLAGS -ffp-contract=off -fno-fast-math)
set(BRINDLE_WARNINGS -Wall -Wextra)
set(BRINDLE_ISA_FLAGS -mavx2 -mfma -mbmi -mbmi2 -mmovbe)

# Instruction-set flags are set per source file, not per target:
#  - core/ runs before and during the CPU check (banner, probing, the gate and
#    the logger it uses), so it stays at the x86-64 baseline and a CPU without
#    AVX2 gets the refusal message instead of an illegal instruction;
#  - files named *_sse2.cpp, *_avx.cpp, *_xop.cpp, *_avx2.cpp carry one
#    variant each and get exactly that instruction set;
#  - files named *_aes.cpp add AES-NI;
#  - everything else is built for the program's target (AVX2, FMA, BMI, MOVBE).
function(brindle_set_isa_flags)
  foreach(src IN LISTS ARGN)
    get_filename_component(name ${src} NAME_WE)
    if(src MATCHES "/core/[^/]+$")
      continue()
    elseif(name MATCHES "_sse2$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -msse2)
    elseif(name MATCHES "_avx$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx)
    elseif(name MATCHES "_xop$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx -mxop)
    elseif(name MATCHES "_aes$")
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${BRINDLE_ISA_FLAGS} -maes)
    else()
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
