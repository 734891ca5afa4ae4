// brdebug: per-thread tracing of function calls.
//
// Instrumented code calls brdebug__stackenterargs at the start of a function
// and brdebug__stackexit at its end; each thread keeps its own stack of
// frames.  Depending on the report style every entry and exit is logged,
// indented by depth, with a warning when the thread's stack is nearly full,
// and frames that took 401 ms or more are flagged.  With style 0 (the
// default) nothing is recorded.
//
// Style bits: 0x100 tracks frames at all; any of 0x7 logs every entry and
// exit at the level given with the style; 0x10 logs exits of slow frames as
// warnings with "[SLOW FRAME] ".  Style and level are plain globals, set once
// at start-up before threads trace.  Lines go to "STACK".
//
// Thread states live for the whole process (one small record per thread
// that ever traced).  The mutex "brdebug:thread states" guards the list of states and
// every depth and top frame.
#ifndef BRDEBUG_H
#define BRDEBUG_H

#include <stdint.h>

struct brdebug__frame_s {
  brdebug__frame_s* prev;
  int32_t depth;
  int64_t entered;       // monotonic milliseconds
  const char* file;      // the caller's texts, not copied
  int32_t line;
  const char* function;
};

struct brdebug__threadstate_s {
  char* name;
  int32_t depth;
  brdebug__frame_s* top;
  brdebug__threadstate_s* next;  // process-wide list, newest first
};

#define BRDEBUG_STYLE_LOGALL 0x7u
#define BRDEBUG_STYLE_SLOW 0x10u
#define BRDEBUG_STYLE_TRACK 0x100u

// Stores the report style and the severity of ordinary entry and exit lines.
void brdebug__setReportStyle(unsigned style, unsigned level);

// Replaces the clock (default brthread__getticks) with fn(ctx); NULL
// restores the default.  For hosts and tests that drive time themselves.
void brdebug__setTickSource(int64_t (*fn)(void* ctx), void* ctx);

// The calling thread's state, created on first use; NULL only when no memory
// is left.
brdebug__threadstate_s* brdebug__getThreadState(void);

// Pushes a frame for function (further arguments are accepted and ignored).
// Does nothing unless the style tracks frames, or when no memory is left.
void brdebug__stackenterargs(const char* file, int line, const char* function, ...);

// Pops the top frame; an exit without one logs "No Current Frame when
// exiting: %s\n" and changes nothing, and a top frame of another function is
// popped all the same, with a warning.
void brdebug__stackexit(const char* file, int line, const char* function, ...);

// Kept for callers of the tracing interface; both do nothing.
void brdebug__dumpAllThreads(void);
void brdebug__dumpThread(void);

#endif
