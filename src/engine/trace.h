#pragma once

// Trace marks of the engine's threads: each thread opens a section under its own name when it starts
// and closes it when it ends. They are DEBUG lines of the engine's detailed log (level 2 and up).

namespace vorta {

void trace_begin(int id);
void trace_section(int id, const char* label);
void trace_thread_name(int id, const char* label);
void trace_end(int id);

/// The three marks of a thread's start in one, and its end when the scope closes.
class TraceScope {
 public:
  TraceScope(const char* section, const char* thread) {
    trace_begin(0);
    trace_section(0, section);
    trace_thread_name(0, thread);
  }
  ~TraceScope() { trace_end(0); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
};

}  // namespace vorta
