#pragma once

// The texts of the image cores' error codes, in code order: entry 0 is the first error after success.
// Each core maps its own code numbering onto this one table.

namespace vorta {

inline constexpr const char* kImageErrorTexts[] = {
    "Unspecified error",
    "Internal error",
    "Insufficient memory",
    "Bad argument",
    "Iterations do not converge",
    "Invalid structure header",
    "Image offset is wrong",
    "Incorrect size of input array",
    "Image step is wrong",
    "Input image depth is not supported by function",
    "Bad number of channels",
    "Bad data pointer",
    "Bad alignment",
    "Bad callback function",
    "Null pointer",
    "Division by zero occurred",
    "In-place operation is not supported",
    "Requested object was not found",
    "Formats of input arguments do not match",
    "Sizes of input arguments do not match",
    "One of arguments' values is out of range",
    "Bad flag (parameter or structure field)",
    "Bad type of mask argument",
    "Not supported",
    "Unsupported format or combination of formats",
    "The function/feature is not implemented",
    "Memory block has been corrupted",
    "Assertion failed",
    "Bad invoke logic",
    "Operation failed",
    "Not found",
    "Parsing error",
    "IO error",
    "OpenCL initialization error",
    "GPU API call error",
    "Selected device doesn't support double",
    "OpenGL API call error",
};

inline constexpr int kImageErrorTextCount =
    static_cast<int>(sizeof kImageErrorTexts / sizeof kImageErrorTexts[0]);

}  // namespace vorta
