#pragma once

// The compute programs of the backend, compiled to SPIR-V by the build and embedded. Each program is
// known by its full name: the family's base name and its storage variant.

#include <cstdint>
#include <span>
#include <string_view>

namespace vorta::ovra::vk {

struct ShaderProgram {
  std::string_view name;
  std::span<const uint32_t> words;
};

/// Every embedded program, in a fixed order.
std::span<const ShaderProgram> shaderPrograms();

}  // namespace vorta::ovra::vk
