// libcudart's texts for the error codes the layers without cudart report.
#pragma once

// Gives cudart's wording for each code of gpu_error_code. Any other code gets "unrecognized error
// code", never null, so a caller can print the result directly.
inline const char *gpu_error_text(int code)
{
    switch (code) {
    case 0: return "no error";
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 3: return "initialization error";
    case 9: return "invalid configuration argument";
    case 35: return "CUDA driver version is insufficient for CUDA runtime version";
    case 46: return "CUDA-capable device(s) is/are busy or unavailable";
    case 98: return "invalid device function";
    case 100: return "no CUDA-capable device is detected";
    case 101: return "invalid device ordinal";
    case 209: return "no kernel image is available for execution on the device";
    case 400: return "invalid resource handle";
    case 600: return "device not ready";
    case 700: return "an illegal memory access was encountered";
    case 701: return "too many resources requested for launch";
    case 709: return "context is destroyed";
    case 999: return "unknown error";
    default: return "unrecognized error code";
    }
}
