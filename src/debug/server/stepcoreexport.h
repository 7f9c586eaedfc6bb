/* What the modules export.  Both build with hidden visibility, so their
   own calls bind inside the library and two modules loaded into one
   process (even with RTLD_GLOBAL) never share a function or a global.
   The Windows build exports its module entry only; the POSIX build also
   offers, by name, the operations of its hash tables, its code-object
   path table, its file identity and diagnostics, and the exception-mode
   constants, each marked STEPCORE_EXPORT. */
#ifndef STEPCOREEXPORT_H
#define STEPCOREEXPORT_H

#define STEPCORE_VISIBLE __attribute__((visibility("default")))

#ifdef STEPCORE_WINDOWS
#define STEPCORE_EXPORT
#else
#define STEPCORE_EXPORT STEPCORE_VISIBLE
#endif

#endif
