// Axes in the order of the layer.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 3
#define EXTRA_WORDS 5
#define AXIS_ORDER
#include "gather.glsl"
