// A sum over the invocations of a work group in shared memory; every invocation must call it.

shared vec4 partial[gl_WorkGroupSize.x * gl_WorkGroupSize.y];

// The sum over the work group of every invocation's `v`, seen by all.
vec4 groupSum(vec4 v) {
  const uint self = gl_LocalInvocationID.y * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  partial[self] = v;
  barrier();
  if (self == 0) {
    vec4 s = vec4(0.0);
    for (uint i = 0; i < gl_WorkGroupSize.x * gl_WorkGroupSize.y; ++i) s += partial[i];
    partial[0] = s;
  }
  barrier();
  const vec4 s = partial[0];
  barrier();
  return s;
}
