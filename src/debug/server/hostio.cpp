/* Host services for the debugger's Python code: waiting for input on a
   file or the debug sockets, copying into a writable buffer, and (Windows
   build) the user name and application-data directory.  None of them
   needs the tracer state. */
#include "tracer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#ifdef STEPCORE_WINDOWS
#include "winlayer.h"
#endif

const char CopyIntoBuffer_doc[] =
    "Put data into a writable buffer at given offset,  If data is longer than the remaining buffer space, "
    "it is truncated.  Returns # of bytes copied.";

PyObject *CopyIntoBuffer(PyObject *, PyObject *args)
{
    char *buffer;
    const char *data;
    int bufferLen, offset, dataLen;
    if (!PyArg_ParseTuple(args, "w#is#", &buffer, &bufferLen, &offset, &data, &dataLen))
        return NULL;
    if (offset < 0 || offset > bufferLen) {
        PyErr_SetString(PyExc_ValueError, "CopyIntoBuffer: offset outside the buffer");
        return NULL;
    }
    if (dataLen > bufferLen - offset)
        dataLen = bufferLen - offset;
    memcpy(buffer + offset, data, (size_t) dataLen);
    return PyInt_FromLong(dataLen);
}

const char WrapWaitForInput_doc[] =
    "Wait until input is available on either the given file object or the socket file descriptor.  "
    "Returns -1 if it was unable to wait for any reason (e.g. if arg 1 is not a PyFileObject or an "
    "internal error occurs), 0 if input on the debug connection is available, or the number of bytes "
    "that can safely be read  for the file object.";

#ifndef STEPCORE_WINDOWS

/* This build never waits: the debugger polls by its own means. */
PyObject *WrapWaitForInput(PyObject *, PyObject *args)
{
    PyObject *pyFile, *socketList;
    if (!PyArg_ParseTuple(args, "OO!", &pyFile, &PyList_Type, &socketList))
        return NULL;
    if (!PyFile_Check(pyFile) || PyFile_AsFile(pyFile) == NULL)
        PyErr_Clear();
    return PyInt_FromLong(-1);
}

#else

typedef enum {
    kWaitWaiting = 0,       /* nothing yet; keep waiting */
    kWaitFailed = 1,        /* a wait or poll failed */
    kWaitStdinInput = 2,    /* the file has input (or is at end of file) */
    kWaitDbgInput = 3,      /* a debug socket has input */
} tWaitOnStdinResult;

/* The running stdin peek thread, or NULL.  It may outlive a call and is
   then reused by the next one. */
static HANDLE gStdinThread = NULL;

/* Peek one character and push it back, so the program still reads it; the
   character (or EOF) is the thread's exit code. */
static unsigned PeekStdinThread(void *arg)
{
    FILE *fp = (FILE *) arg;
    int c = getc(fp);
    if (c != EOF)
        ungetc(c, fp);
    return (unsigned) c;
}

/* Poll the first count descriptors once, without waiting. */
static tWaitOnStdinResult IsSocketInputAvailable(const int *fds, int count)
{
    fd_set readSet;
    FD_ZERO(&readSet);
    int added = 0, highest = -1;
    for (int i = 0; i < count && added < WINSOCK_FD_SETSIZE; i++) {
        if (fds[i] < 0 || fds[i] >= FD_SETSIZE || FD_ISSET(fds[i], &readSet))
            continue;
        FD_SET(fds[i], &readSet);
        added++;
        if (fds[i] > highest)
            highest = fds[i];
    }
    struct timeval timeout = {0, 0};
    if (WinsockSelect(highest + 1, &readSet, NULL, NULL, &timeout) == SOCKET_ERROR)
        return kWaitFailed;
    for (int i = 0; i < count; i++)
        if (fds[i] >= 0 && fds[i] < FD_SETSIZE && __WSAFDIsSet(fds[i], &readSet))
            return kWaitDbgInput;
    return kWaitWaiting;
}

static tWaitOnStdinResult WaitOnStdin(FILE *fp, const int *fds, int count)
{
    if (gStdinThread != NULL) {
        DWORD state = WaitForSingleObject(gStdinThread, 0);
        if (state == WAIT_FAILED)
            return kWaitFailed;
        if (state == WAIT_OBJECT_0) {
            CloseHandle(gStdinThread);
            gStdinThread = NULL;
        }
    }
    if (gStdinThread == NULL) {
        gStdinThread = (HANDLE) _beginthreadex(NULL, 0, PeekStdinThread, fp, 0, NULL);
        if (gStdinThread == NULL)
            return kWaitFailed;
    }
    for (;;) {
        DWORD state = WaitForSingleObject(gStdinThread, 100);
        if (state == WAIT_FAILED)
            return kWaitFailed;
        if (state == WAIT_OBJECT_0) {
            CloseHandle(gStdinThread);
            gStdinThread = NULL;
            return kWaitStdinInput;
        }
        tWaitOnStdinResult sockets = IsSocketInputAvailable(fds, count);
        if (sockets != kWaitWaiting)
            return sockets;     /* the peek thread stays for the next call */
    }
}

/* The descriptors of the list's sockets, a heap array of at least one
   slot; NULL with an exception set on failure. */
static int *SocketListToFds(PyObject *socketList)
{
    if (!PyList_CheckExact(socketList)) {
        PyErr_BadInternalCall();
        return NULL;
    }
    Py_ssize_t n = PyList_GET_SIZE(socketList);
    int *fds = (int *) malloc(sizeof(int) * (size_t) (n > 0 ? n : 1));
    if (fds == NULL) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        return NULL;
    }
    fds[0] = -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *fileno = PyObject_CallMethod(PyList_GET_ITEM(socketList, i), (char *) "fileno", NULL);
        long value = fileno != NULL ? PyInt_AsLong(fileno) : -1;
        Py_XDECREF(fileno);
        if (fileno == NULL || (value == -1 && PyErr_Occurred())) {
            free(fds);
            return NULL;
        }
        fds[i] = value < INT_MIN || value > INT_MAX ? -1 : (int) value;
    }
    return fds;
}

PyObject *WrapWaitForInput(PyObject *, PyObject *args)
{
    PyObject *pyFile, *socketList;
    if (!PyArg_ParseTuple(args, "OO!", &pyFile, &PyList_Type, &socketList))
        return NULL;
    FILE *fp = PyFile_Check(pyFile) ? PyFile_AsFile(pyFile) : NULL;
    if (fp == NULL) {
        PyErr_Clear();
        return PyInt_FromLong(-1);
    }
    int buffered = StdioUnreadCount(fp);
    if (buffered > 0)
        return PyInt_FromLong(buffered);
    int *fds = SocketListToFds(socketList);
    if (fds == NULL)
        return NULL;
    tWaitOnStdinResult result = WaitOnStdin(fp, fds, (int) PyList_GET_SIZE(socketList));
    free(fds);
    return PyInt_FromLong(result == kWaitStdinInput ? 1 : result == kWaitDbgInput ? 0 : -1);
}

/* A unicode string of the wide characters up to text's terminator. */
static PyObject *UnicodeFromWide(const WCHAR *text)
{
#ifdef _WIN32
    return PyUnicode_FromWideChar(text, (Py_ssize_t) wcslen(text));
#else
    /* WCHAR text is UTF-16 in native byte order, as on Windows, and wider
       than this interpreter's wchar_t. */
    int order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? -1 : 1;
    return PyUnicode_DecodeUTF16((const char *) text, (Py_ssize_t) (wcslen(text) * sizeof(WCHAR)), "replace",
                                 &order);
#endif
}

const char _tracer_GetUserName_doc[] = "Return username for process \n";

PyObject *_tracer_GetUserName(PyObject *, PyObject *)
{
    WCHAR buffer[256];
    DWORD size = 255;
    if (GetUserNameW(buffer, &size) && size > 0) {
        buffer[255] = 0;
        PyObject *name = UnicodeFromWide(buffer);
        if (name != NULL)
            return name;
    }
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_OSError, "Unable to get user name");
    return NULL;
}

const char _tracer_GetUserAppDataPath_doc[] =
    "Returns path name of current users application data directory.  Returns None if unable to get path, "
    "either because there's no appropriate user or if the directory doesn't exist.";

PyObject *_tracer_GetUserAppDataPath(PyObject *, PyObject *args)
{
    WCHAR path[MAX_PATH + 1];
    if (!PyArg_ParseTuple(args, ":GetUserAppDataPath"))
        return NULL;
    if (SHGetFolderPathW(NULL, CSIDL_APPDATA, NULL, SHGFP_TYPE_CURRENT, path) < 0)
        Py_RETURN_NONE;
    path[MAX_PATH] = 0;
    return UnicodeFromWide(path);
}

#endif /* STEPCORE_WINDOWS */
