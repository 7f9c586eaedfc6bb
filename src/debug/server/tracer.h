/* Private header of the tracer module: the single state record gSelf, the
   breakpoint and exception-location records, and the operations the
   subsystems call in each other.  Every function here runs with the
   interpreter lock held. */
#ifndef STEPCORE_TRACER_H
#define STEPCORE_TRACER_H

#include "pycompat.h"
#include "stepcoremodule.h"
#include "stepcorehash.h"
#include "copathname.h"
#include "fileops.h"

struct tBpFile;

/* One breakpoint.  The table owns it while it is in a line's chain; a fired
   temporary breakpoint is owned by the changed list until reported.  The
   record is also in the chain of its file and line (bpfiles), where a
   frame's file finds it; its file is bound to a module file as a whole. */
typedef struct tBp {
    int id;
    char *user_filename;        /* owned; the name as the user gave it */
    struct tBpFile *file;       /* borrowed: its file while in the table, else NULL */
    struct tBp *next_in_file;   /* next record of its file on the same line */
    int lineno;
    boolean enabled;
    boolean temporary;
    char *cond;                 /* owned or NULL: expression source */
    int ignore_count;
    int hit_count;
    int deleted;                /* 1 once a temporary breakpoint fired */
    int changed;                /* 1 while on the changed list */
    struct tBp *next_user;      /* next record on the same line */
    struct tBp *next_changed;   /* next record on the changed list */
    PyObject *cond_code;        /* owned or NULL: cond compiled, once */
} tBp;

/* One ignored exception location. */
typedef struct tExcFilter {
    char *module_filename;      /* owned */
    int lineno;
    struct tExcFilter *next_exc;
} tExcFilter;

/* One slot of the line cache: a code object's bytecode string (owned, so
   its address names it alone) and the line numbers, as bits lineno % 64,
   on which its file meets breakpoints (all bits: ask again). */
typedef struct tLineSlot {
    PyObject *code;
    uint64_t lines;
} tLineSlot;

#define LINE_SLOTS 1024

struct tModuleFile;

/* The index of breakpoint files and registered module files (bpfiles). */
typedef struct tBpFileIndex {
    CUt_HashTable files;                /* user file name -> tBpFile */
    CUt_HashTable ids;                  /* breakpoint id -> tBp, for the records in the table */
    CUt_HashTable file_keys[3];         /* key -> first tBpFile under it */
    CUt_HashTable module_keys[2];       /* key -> first tModuleFile under it */
    struct tModuleFile *unkeyed;        /* registered modules not keyed yet */
    int missing;                        /* keyed files and modules whose file was missing */
    time_t recheck_at;                  /* when answers resting on a missing file expire; 0: none */
    /* Counts the changes of file identity that can change which
       breakpoint files the code of a file meets: the one generation of
       every answer kept about files (tCOPath's match_generation, the
       line cache). */
    unsigned long generation;
} tBpFileIndex;

/* The last exception event, kept so that the events of the frames one
   exception unwinds through ask the handled-exception analysis once
   (exceptions).  Pointers only, compared and never followed. */
typedef struct tUnwinding {
    PyObject *type;                 /* not references */
    PyObject *value;
    PyObject *tb;                   /* NULL: nothing kept */
    PyFrameObject *frame;
    PyObject *bot;
    bool answered;                  /* the fields below hold */
    bool handled;
    PyFrameObject *where;           /* the catching frame, when handled */
    bool byCallee;
} tUnwinding;

/* What outlives a teardown: the import hook stays in builtins and our
   exit function may be held by an exit function registered after it, so
   both still work when there is no tracer. */
typedef struct tTracerKept {
    unsigned long lives;                /* lives so far */
    /* The exit functions our exit function hands on to, the next one
       last (lifecycle).  list, owned, or NULL */
    PyObject *exit_chain;
    PyObject *forward_import;           /* owned or NULL: what the import hook forwards to */
    /* Calls of trace_dispatch in progress, on any thread: they are on the
       C stack whatever becomes of the tracer (their events are not
       counted in event_depth). */
    int python_dispatch_level;
} tTracerKept;

/* The tracer's state, gSelf: all of it.  All zeros while there is no
   tracer; teardown zeroes it again, all but kept, and reset returns the
   run state, breakpoints and caches to what init leaves (lifecycle). */
typedef struct tTracerData {
    int initialized;            /* tracing started since init or reset */
    int tracing;                /* c_dispatch installed */
    long tracing_thread;        /* thread that started tracing, or 0 */
    int idle_period;
    int optimize_nobps;
    int use_import_hook;
    int exception_mode;
    int allow_synonyms;
    PyObject *idle_cb;          /* owned, as are all objects below */
    PyObject *line_cb;
    PyObject *return_cb;
    PyObject *exception_cb;
    PyObject *quit_cb;
    PyObject *bot_frame;        /* frame or None */
    PyObject *stop_frame;       /* frame, None, or NULL: never stop stepping */
    PyObject *return_frame;     /* frame or None */
    PyObject *curr_frame;       /* frame or None */
    int autoquit;
    PyObject *trace_module;
    PyObject *trace_function;
    PyObject *sys_module;
    PyObject *sys_settrace;
    PyObject *sys_exc_info;
    int idle_instruction_count;         /* events until the idle step reads the clock */
    int idle_instruction_threshold;
    long long idle_time_threshold;      /* clock value, in 64 bits: a long period never wraps */
    CUt_HashTable exception_filter;     /* line -> tExcFilter list */
    int exiting_on_exception;
    CUt_HashTable loaded_modules;       /* name -> heap module file name */
    tFileOpsData *file_ops_data;        /* owned */
    PyObject *newly_imported_module_files;
    PyObject *twoargs;
    PyObject *threeargs;
    PyObject *filestring;               /* "__file__" */
    char codefile[STEPCORE_MAX_PATH + 1];      /* a name and its terminator */
    char resolve_bp_tmpfile[STEPCORE_MAX_PATH];
    int next_bp_id;
    tBp *changed_bps;
    PyObject *import_hook;              /* or NULL */
    PyObject *default_import;
    PyObject *import_cb;
    PyObject *import_cb_args;
    boolean import_cb_active;
    int import_level;
    boolean quit_reported;              /* quit_cb ran when the last bottom frame returned */
    boolean exited;                     /* the exit function ran: tracing is over for good */
    CUt_HashTable userbps;              /* line -> tBp chain */
    tCOPathnameTable co_pathname_table;
    boolean stop_on_assert;
    boolean stop_on_system_exit;
    PyObject *always_stop_excepts;      /* non-empty tuple or NULL */
    PyObject *never_stop_excepts;       /* non-empty tuple or NULL */
    unsigned long life;                 /* see __tracer_alive */
    boolean quit_at_exit;               /* the exit function calls quit_cb: set by init, cleared by
                                           destroy and by the exit function itself */
    uint64_t break_line_mask;           /* see __tracer_line_may_break */
    tLineSlot line_cache[LINE_SLOTS];   /* see __tracer_line_slot */
    tBpFileIndex files;
    CUt_HashTable noted_imports;        /* names on the list of new imports (modules) */
    PyObject *condition_locals;         /* owned or NULL: see __tracer_condition_locals */
    tUnwinding unwinding;
    /* The value the frame of the running return callback returns,
       borrowed from that return event, which holds it for the callback;
       NULL outside one or when the frame is left by an exception. */
    PyObject *return_value;
    /* Call events less return events that c_dispatch has seen: the depth
       of the current event's frame, counted from an arbitrary origin. */
    long event_depth;
    /* The stepping target's depth in event_depth's count, and whether it
       is known (runcontrol). */
    long step_depth;
    bool step_depth_known;
    tTracerKept kept;
} tTracerData;

/* The state the trace function reads on every event is the module's own:
   reached directly, not through the dynamic linker's table. */
#define TRACER_LOCAL __attribute__((visibility("hidden")))

extern tTracerData gSelf TRACER_LOCAL;
extern PyObject *gModuleSelf;                   /* borrowed */
extern long (*gGetThreadIdentFunc)(void);

/* The life of the tracer: gSelf.life is 0 while there is no tracer (before
   init, after a failed one) and takes a new number at every successful
   init and every reset.  Python code that the tracer runs -- callbacks,
   conditions, the import it forwards, __eq__, __hash__, __getattr__,
   __subclasscheck__ and __del__ methods, and other threads while such
   code releases the interpreter lock -- may reset the tracer, tear it down
   or make a new one.  So whoever runs Python code takes the life before
   and asks this after: records, table entries, names and frames taken
   from gSelf before are valid only while it holds, and an event whose
   tracer is gone ends quietly. */
static inline bool __tracer_alive(unsigned long life)
{
    return life != 0 && gSelf.life == life;
}

/* Frame index range meaning "every frame of the thread". */
#define ALL_FRAMES_MAX 0xFFFFFF

/* Module core */
long __tracer_get_thread_ident(void);
/* 0 with RuntimeError set when there is no tracer (gSelf.life is 0). */
int __tracer_require_init(void);
/* Report the pending exception on sys.stderr as ignored, and clear it. */
void __tracer_report_ignored(PyObject *where);
/* Is the pending exception KeyboardInterrupt or SystemExit?  Those are
   never swallowed: raised by the debugger's code inside an event (idle_cb,
   import_cb, quit_cb, a condition), they reach the program there, as an
   exception from a stop callback does. */
bool __tracer_interrupt_pending(void);
/* After a failed call: -1 leaving an interrupt pending, else 0 with the
   exception reported as ignored and cleared. */
[[nodiscard]] int __tracer_report_unless_interrupt(PyObject *where);
/* Call a callback held by gSelf with no arguments, holding it for the
   call (the callback may replace itself).  0, or -1 with KeyboardInterrupt
   or SystemExit pending; any other failure is reported on sys.stderr as
   ignored and cleared. */
[[nodiscard]] int __tracer_call_quietly(PyObject *cb);
/* Replace an owned field: *field takes a new reference to value. */
static inline void __tracer_set_field(PyObject **field, PyObject *value)
{
    PyObject *old = *field;
    Py_XINCREF(value);
    *field = value;
    Py_XDECREF(old);
}

/* Dispatch and run control */
int c_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
int do_callback(PyObject *cb, PyFrameObject *frame, PyObject *arg);
int __tracer_start_trace(int min_trace_frame, int max_trace_frame);
void __tracer_stop_trace(void);
/* The stepping decision for an event in frame; line_event is non-zero for
   a line event, whose breakpoints the decision counts. */
boolean __tracer_stop_here(PyFrameObject *frame, int line_event);
void __tracer_remove_frame_traces(void);
/* A call event made its frame the bottom frame. */
void __tracer_bottom_frame_defined(void);

/* Give a frame that has no trace object the tracer's.  The frame's
   f_lineno attribute reads the frame's line field while f_trace is set
   (the line that last ran, which the interpreter keeps current for traced
   frames), so the field is first brought up to date from the last
   instruction, as assigning f_trace from Python does.  A frame that has
   not started (f_lasti -1) is still at its first line. */
static inline void __tracer_give_frame_trace(PyFrameObject *frame)
{
    if (frame->f_trace == NULL) {
        if (frame->f_lasti >= 0)
            frame->f_lineno = PyCode_Addr2Line(frame->f_code, frame->f_lasti);
        Py_INCREF(gSelf.trace_function);
        frame->f_trace = gSelf.trace_function;
    }
}

/* A generator frame that yields may be resumed when tracing is off, and
   no frame walk finds it while it is suspended: it gives its trace object
   back at each return event and gets it again when it resumes. */
void __tracer_drop_generator_trace(PyFrameObject *frame);

/* No stepping target: no event stops by stepping. */
static inline bool __tracer_stepping_off(void)
{
    return gSelf.stop_frame == NULL;
}

/* The stepping and breakpoint decisions as the trace functions ask them:
   the common answer, no, inline. */
static inline boolean __tracer_stepping_stops(PyFrameObject *frame, int line_event)
{
    return !__tracer_stepping_off() && __tracer_stop_here(frame, line_event);
}

boolean __tracer_break_here(PyFrameObject *f, int update_bps);

/* A filter of the line numbers that carry breakpoints: bit lineno % 64 of
   break_line_mask is set for each line of userbps (and maybe for lines no
   longer there), kept by the table's insert and removal (breakpoints).  A
   clear bit answers "no breakpoint" without probing the table. */
static inline bool __tracer_line_may_break(int lineno)
{
    return (gSelf.break_line_mask >> (lineno & 63)) & 1;
}

/* Breakpoint files (bpfiles).  Each change of file identity starts a new
   generation of gSelf.files and empties the line cache. */
void __tracer_files_changed(void);
void __tracer_init_bp_files(void);
void __tracer_delete_bp_files(void);

/* The line cache slot of a code object's bytecode string. */
static inline tLineSlot *__tracer_line_slot(PyObject *code)
{
    return &gSelf.line_cache[(uint32_t) (((uintptr_t) code * UINT64_C(0x9E3779B97F4A7C15)) >> 54)];
}

/* Work out, and put in the line cache, the lines on which the frame's
   code meets breakpoints; true when its line may be one of them. */
bool __tracer_line_meets_files(PyFrameObject *frame);
/* Drop every slot, releasing the strings. */
void __tracer_clear_line_cache(void);
/* The answers of tCOPath: work them out again unless current. */
void __tracer_path_refresh(tCOPath *path);
bool __tracer_path_meets(const tCOPath *path, const struct tBpFile *file);
/* The ids of the records on lineno of the files path meets that are below
   below, highest first, at most max. */
int __tracer_path_ids(const tCOPath *path, int lineno, int below, int *ids, int max);
/* Take bp out of its file's chain (and its file, once empty, away). */
void __tracer_remove_bp_from_file(tBp *bp);
void __tracer_clear_bp_files(void);
/* The time answers that rest on a missing file expire, or 0; at or after
   it, __tracer_files_recheck looks the missing files up again. */
time_t __tracer_files_recheck_at(void);
void __tracer_files_recheck(time_t now);

/* The line filter: true when the frame's line cannot carry a breakpoint,
   by the line number filter or by the line cache's answer for its code. */
static inline bool __tracer_line_never_breaks(PyFrameObject *frame)
{
    int lineno = frame->f_lineno;
    if (!__tracer_line_may_break(lineno))
        return true;
    PyObject *code = frame->f_code->co_code;
    const tLineSlot *slot = __tracer_line_slot(code);
    return slot->code == code && !((slot->lines >> (lineno & 63)) & 1);
}

static inline boolean __tracer_line_breaks(PyFrameObject *frame)
{
    return !__tracer_line_never_breaks(frame) && CU_FindIntEntry(&gSelf.userbps, frame->f_lineno) != NULL
           && __tracer_line_meets_files(frame) && __tracer_break_here(frame, 1);
}

/* The idle step's count: true when this event reads the clock. */
static inline bool __tracer_idle_due(void)
{
    return __builtin_expect(--gSelf.idle_instruction_count < 0, 0);
}

/* Is the code of a call event's frame known, a call the tracer has
   nothing to do for but give the frame its trace?  Code below the bottom
   frame, not module code (whose run may be a reload), whose file is
   recorded. */
static inline bool __tracer_call_known(PyFrameObject *frame)
{
    return gSelf.bot_frame != Py_None && frame->f_globals != frame->f_locals
           && LookupCodePath(&gSelf.co_pathname_table, frame->f_code->co_code) != NULL;
}

/* Frame file names.  Given globals, these look __file__ up in them, which
   may run Python code: the caller asks __tracer_alive after. */
char *__tracer_get_relative_path(PyObject *globals, PyObject *co_filename);
const char *__tracer_get_full_path(PyFrameObject *frame);
const char *__resolve_module_full_path(PyObject *globals, PyObject *co_filename, PyObject *co);
bool __tracer_is_pseudo_file(const char *name);

/* Breakpoints */
void __tracer_clear_all_breaks(void);
void __tracer_free_bp(tBp *bp);
void __tracer_del_bp(tBp *bp);
/* The record id in line lineno's chain, or NULL when it is gone. */
tBp *__tracer_find_bp(int lineno, int id);
void __tracer_mark_changed(tBp *bp);
boolean __tracer_add_bp_internal(tBp *bp);
PyObject *__tracer_get_changed_bps_lists(void);
void __tracer_resolve_bp_filenames(const char *module_filename);
void __tracer_xfer_module_bps(PyObject *mod);

/* Exceptions */
int dispatch_exception(PyFrameObject *frame, PyObject *arg);
boolean __tracer_exc_handled(PyFrameObject *f, PyObject *exc_value, int explicit_only, int leaf_only);
/* The same, and where: the frame whose handler, loop or close() catches
   it (NULL when none does), and whether that frame's answer rests on the
   frame it called (a for loop ending on its item access's IndexError). */
boolean __tracer_exc_handled_where(PyFrameObject *f, PyObject *exc_value, int explicit_only, int leaf_only,
                                   PyFrameObject **where, bool *byCallee);
void __tracer_clear_exception_ignores(void);

/* Modules */
/* Remember the import function the hook forwards to; it outlives teardown
   because the hook stays installed in builtins. */
void __tracer_set_forward_import(PyObject *default_import);
/* -1 with KeyboardInterrupt or SystemExit from import_cb pending. */
int initial_module_scan(void);
void __tracer_detect_module_reloads(PyCodeObject *co);
char *__tracer_find_module(const char *user_filename);
void __tracer_clear_loaded_modules(void);
/* The list of new imports was read or emptied: every name may be listed
   again. */
void __tracer_forget_new_imports(void);
void __tracer_delete_noted_imports(void);

/* Methods, by owning file.  Each takes (self, argument tuple). */
#define TRACER_METHOD(name) PyObject *name(PyObject *self, PyObject *args); extern const char name##_doc[]
TRACER_METHOD(_tracer_init);
TRACER_METHOD(_tracer_reset);
TRACER_METHOD(_tracer_destroy);
TRACER_METHOD(_tracer_exitfunc);
TRACER_METHOD(_tracer_set_autoquit);
TRACER_METHOD(_tracer_set_idle_period);
TRACER_METHOD(_tracer_get_tracing);
TRACER_METHOD(_tracer_trace_dispatch);
TRACER_METHOD(_tracer_get_return_value);
TRACER_METHOD(_tracer_is_botframe);
TRACER_METHOD(_tracer_step_into);
TRACER_METHOD(_tracer_step_over);
TRACER_METHOD(_tracer_step_out);
TRACER_METHOD(_tracer_continue_run);
TRACER_METHOD(_tracer_stop);
TRACER_METHOD(_tracer_start_trace);
TRACER_METHOD(_tracer_stop_trace);
TRACER_METHOD(_tracer_locals_to_fast);
TRACER_METHOD(_tracer_PyFrame_LocalsToFast);
TRACER_METHOD(_tracer_get_frame_file);
TRACER_METHOD(_tracer_set_break);
TRACER_METHOD(_tracer_clear_breaks);
TRACER_METHOD(_tracer_enable_breaks);
TRACER_METHOD(_tracer_ignore_breaks);
TRACER_METHOD(_tracer_set_breaks_cond);
TRACER_METHOD(_tracer_get_breaks);
TRACER_METHOD(_tracer_get_file_breaks);
TRACER_METHOD(_tracer_clear_all_breaks);
TRACER_METHOD(wrap_break_here);
TRACER_METHOD(_tracer_set_exception_mode);
TRACER_METHOD(_tracer_get_exception_mode);
TRACER_METHOD(_tracer_ignore_exception_loc);
TRACER_METHOD(_tracer_clear_exception_ignores);
TRACER_METHOD(_tracer_set_always_stop_excepts);
TRACER_METHOD(_tracer_get_always_stop_excepts);
TRACER_METHOD(_tracer_set_never_stop_excepts);
TRACER_METHOD(_tracer_get_never_stop_excepts);
TRACER_METHOD(_tracer_exiting_on_exception);
TRACER_METHOD(_tracer_set_import_cb);
TRACER_METHOD(_tracer_connect_module_scan);
TRACER_METHOD(_tracer_get_new_imports);
TRACER_METHOD(_tracer_register_module);
TRACER_METHOD(WrapWaitForInput);
TRACER_METHOD(CopyIntoBuffer);
#ifdef STEPCORE_WINDOWS
TRACER_METHOD(_tracer_GetUserName);
TRACER_METHOD(_tracer_GetUserAppDataPath);
#endif
#undef TRACER_METHOD
/* __import__'s replacement: called with keywords too (the standard
   library passes fromlist and level by name). */
PyObject *_tracer_import_hook(PyObject *self, PyObject *args, PyObject *kwargs);
extern const char _tracer_import_hook_doc[];
/* Is obj the module's import hook?  1 yes, 0 no, -1 the comparison
   raised (its error is set). */
int __tracer_is_import_hook(PyObject *obj);

#endif
