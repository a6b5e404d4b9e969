#version 450
// Padding of float tensors; the pad value is the bits of the stated block's last word.
#extension GL_GOOGLE_include_directive : require
#define EXTRA_WORDS 4
#define PAD_VALUE intBitsToFloat(p.words[8])
#include "pad.glsl"
