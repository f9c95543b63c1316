# The legacy SIMD hash cores (legacy/): an object library whose objects are
# linked straight into every consumer of brindle_core, so the cores are in
# the binary although nothing calls them.
#
# Each file gets exactly the instruction set its name gives and none of the
# program-wide ones: *_sse2 SSE2, *_avx AVX, *_xop AVX with XOP, *_avx2 AVX2,
# *_aes AES-NI. The AVX and XOP cores are 128-bit code, so the compiler's own
# vectorising stays at 128 bits there too. The rest (probes, dispatchers,
# tables) stays at the x86-64 baseline, since it decides what may run.
file(GLOB BRINDLE_LEGACY_SOURCES CONFIGURE_DEPENDS ${BRINDLE_ROOT}/legacy/*.cpp)
add_library(brindle_legacy OBJECT ${BRINDLE_LEGACY_SOURCES})
target_include_directories(brindle_legacy PUBLIC ${BRINDLE_ROOT})
target_compile_options(brindle_legacy PRIVATE ${BRINDLE_WARNINGS} ${BRINDLE_FP_FLAGS})
foreach(src IN LISTS BRINDLE_LEGACY_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  if(name MATCHES "_sse2$")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -msse2)
  elseif(name MATCHES "_avx$")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx -mprefer-vector-width=128)
  elseif(name MATCHES "_xop$")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx -mxop -mprefer-vector-width=128)
  elseif(name MATCHES "_avx2$")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -mavx2)
  elseif(name MATCHES "_aes$")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -maes)
  endif()
endforeach()
target_link_libraries(brindle_core INTERFACE $<TARGET_OBJECTS:brindle_legacy>)

# The object list, for the test that reads the variants' object code.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/legacy_objects.txt
  CONTENT "$<JOIN:$<TARGET_OBJECTS:brindle_legacy>,\n>\n")
