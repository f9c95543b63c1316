# The GPU side: the runtime layer brindle_core links, and the host stand-in.
#
# With nvcc (looked for in the CUDA toolkit's default install location, then
# on PATH) the kernels are built as machine code for compute capabilities 7.5,
# 8.0, 8.6, 8.7 and 8.9, no intermediate code, and cudart is linked
# statically. Without it, or in sanitizer builds (nvcc takes no sanitizer
# flags, and the sanitizers run the stand-in), the layer reports no device.
# The stand-in (an object library, so its definitions win over the archive's)
# is linked into brindle-hostgpu and the GPU tests.
option(BRINDLE_CUDA "Build the CUDA device code when nvcc is found" ON)
find_program(BRINDLE_NVCC nvcc PATHS /usr/local/cuda/bin NO_DEFAULT_PATH)
if(NOT BRINDLE_NVCC)
  find_program(BRINDLE_NVCC nvcc)
endif()

set(BRINDLE_CUDA_DIR ${BRINDLE_ROOT}/xelis/cuda)
if(BRINDLE_CUDA AND BRINDLE_NVCC AND BRINDLE_SANITIZE STREQUAL "")
  set(CMAKE_CUDA_COMPILER ${BRINDLE_NVCC})
  set(CMAKE_CUDA_ARCHITECTURES "75-real;80-real;86-real;87-real;89-real")
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  add_library(brindle_gpu_runtime STATIC
    ${BRINDLE_CUDA_DIR}/gpu_runtime_cuda.cu
    ${BRINDLE_CUDA_DIR}/xel_stage_1_cuda.cu
    ${BRINDLE_CUDA_DIR}/blake3_cuda_batch_kernel.cu)
  set_target_properties(brindle_gpu_runtime PROPERTIES
    CUDA_ARCHITECTURES "75-real;80-real;86-real;87-real;89-real"
    CUDA_STANDARD 17 CUDA_RUNTIME_LIBRARY Static)
  target_include_directories(brindle_gpu_runtime PRIVATE ${BRINDLE_ROOT})
  # No contraction into fused multiply-adds, in device and host code alike;
  # uncompressed machine code, so the tests can read it back.
  target_compile_options(brindle_gpu_runtime PRIVATE
    --fmad=false -Xcompiler=-ffp-contract=off -no-compress)
  target_link_libraries(brindle_gpu_runtime PUBLIC CUDA::cudart_static)
  set(BRINDLE_HAVE_CUDA ON)
else()
  add_library(brindle_gpu_runtime STATIC ${BRINDLE_CUDA_DIR}/gpu_runtime_none.cpp)
  target_include_directories(brindle_gpu_runtime PRIVATE ${BRINDLE_ROOT})
  target_compile_options(brindle_gpu_runtime PRIVATE ${BRINDLE_WARNINGS} ${BRINDLE_FP_FLAGS})
  set(BRINDLE_HAVE_CUDA OFF)
endif()
target_link_libraries(brindle_core PUBLIC brindle_gpu_runtime)

if(BRINDLE_BUILD_TESTS)
  set(BRINDLE_HOSTGPU_SOURCES
    ${BRINDLE_CUDA_DIR}/hostgpu_runtime.cpp
    ${BRINDLE_CUDA_DIR}/hostgpu_kernel_xel.cpp
    ${BRINDLE_CUDA_DIR}/hostgpu_kernel_blake3.cpp)
  add_library(brindle_hostgpu OBJECT ${BRINDLE_HOSTGPU_SOURCES})
  target_include_directories(brindle_hostgpu PUBLIC ${BRINDLE_ROOT})
  target_compile_options(brindle_hostgpu PRIVATE ${BRINDLE_WARNINGS} ${BRINDLE_FP_FLAGS})
  brindle_set_isa_flags(${BRINDLE_HOSTGPU_SOURCES})
  # The host-compiled kernels share no memory between threads (the stand-in
  # runs them under its lock); ThreadSanitizer would only slow them down.
  if(BRINDLE_SANITIZE STREQUAL "thread")
    set_property(SOURCE ${BRINDLE_CUDA_DIR}/hostgpu_kernel_xel.cpp ${BRINDLE_CUDA_DIR}/hostgpu_kernel_blake3.cpp
      APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=thread)
  endif()

  # The program linked with the stand-in and one fake device (a test fixture,
  # never installed); BRINDLE_HOSTGPU_* variables configure the stand-in.
  add_executable(brindle-hostgpu ${BRINDLE_ROOT}/core/main.cpp ${BRINDLE_CUDA_DIR}/hostgpu_env.cpp)
  target_compile_options(brindle-hostgpu PRIVATE ${BRINDLE_WARNINGS})
  target_link_libraries(brindle-hostgpu PRIVATE brindle_hostgpu brindle_core)

  # GPU test programs run on the stand-in.
  file(GLOB BRINDLE_GPU_TEST_SOURCES CONFIGURE_DEPENDS
    ${BRINDLE_ROOT}/tests/xelis/gpu_*_test.cpp ${BRINDLE_ROOT}/tests/xelis/cuda_*_test.cpp)
  foreach(src IN LISTS BRINDLE_GPU_TEST_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    if(TARGET ${name})
      target_link_libraries(${name} PRIVATE brindle_hostgpu)
      add_dependencies(${name} brindle-hostgpu)
      target_compile_definitions(${name} PRIVATE
        BRINDLE_HOSTGPU_BINARY="$<TARGET_FILE:brindle-hostgpu>"
        BRINDLE_HAVE_CUDA=$<BOOL:${BRINDLE_HAVE_CUDA}>)
    endif()
  endforeach()
  # The huge-page run of the real program also fails a daemon's GPU start-up.
  if(TARGET hugepages_binary_test)
    add_dependencies(hugepages_binary_test brindle-hostgpu)
    target_compile_definitions(hugepages_binary_test PRIVATE BRINDLE_HOSTGPU_BINARY="$<TARGET_FILE:brindle-hostgpu>")
  endif()
endif()
