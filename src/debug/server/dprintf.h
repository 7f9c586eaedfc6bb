/* Diagnostic printing to sys.stderr, switched by gUseDPrintf. */
#ifndef STEPCORE_DPRINTF_H
#define STEPCORE_DPRINTF_H

#include <stdarg.h>
#include "stepcoreexport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero lets diagnostics through; 0 (the default) silences them. */
STEPCORE_EXPORT extern int gUseDPrintf;

/* Format as PyString_FromFormat does and write the text raw to sys.stderr.
   A pending Python exception is saved and put back around the write. */
STEPCORE_EXPORT void do_dprintf(const char *format, ...);
STEPCORE_EXPORT void do_dprintfv(const char *format, va_list args);

#ifdef __cplusplus
}
#endif

#endif
