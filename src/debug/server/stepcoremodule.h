/* Types shared by every unit of the tracer: the flag type. */
#ifndef STEPCOREMODULE_H
#define STEPCOREMODULE_H

/* Flag and predicate result type: 16 bits wide in the POSIX build and 8 in
   the Windows build.  Only zero and non-zero matter. */
#ifdef STEPCORE_WINDOWS
typedef unsigned char boolean;
#else
typedef unsigned short boolean;
#endif

/* Longest file name handled anywhere, terminator excluded. */
#define STEPCORE_MAX_PATH 32000

#endif
