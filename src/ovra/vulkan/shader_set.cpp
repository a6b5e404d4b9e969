#include "ovra/vulkan/shader_set.h"

#include <array>
#include <cstdint>

// The build's list of compiled programs: their word arrays, then one row per program.
#define VORTA_GLSL_PROGRAM(name, words)
#include "glsl_programs.inc"
#undef VORTA_GLSL_PROGRAM

namespace vorta::ovra::vk {
namespace {

#define VORTA_GLSL_PROGRAM(name, words) ShaderProgram{name, std::span<const uint32_t>(words)},
const ShaderProgram kPrograms[] = {
#include "glsl_programs.inc"
};
#undef VORTA_GLSL_PROGRAM

}  // namespace

std::span<const ShaderProgram> shaderPrograms() { return kPrograms; }

}  // namespace vorta::ovra::vk
