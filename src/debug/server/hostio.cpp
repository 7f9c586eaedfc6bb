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

/* Wait until the file under the stream fp or one of the count sockets has
   input.  The wait is on the file's handle, which is signalled while a
   read would not block (input, or end of file), not on the stream: no
   thread reads or locks the stream, so when this returns the caller reads
   it alone and may close it at any time. */
static tWaitOnStdinResult WaitOnStdin(FILE *fp, const int *fds, int count)
{
    HANDLE input = (HANDLE) _get_osfhandle(_fileno(fp));
    if (input == INVALID_HANDLE_VALUE)
        return kWaitFailed;
    for (;;) {
        DWORD state = WaitForSingleObject(input, 100);
        if (state == WAIT_FAILED)
            return kWaitFailed;
        if (state == WAIT_OBJECT_0)
            return kWaitStdinInput;
        tWaitOnStdinResult sockets = IsSocketInputAvailable(fds, count);
        if (sockets != kWaitWaiting)
            return sockets;
    }
}

/* The descriptors of the list's sockets, a heap array of at least one
   slot, and their number in *count; NULL with an exception set on
   failure.  A fileno() may change the list: the items are those of the
   list when the call began, each held while its fileno() runs. */
static int *SocketListToFds(PyObject *socketList, int *count)
{
    if (!PyList_CheckExact(socketList)) {
        PyErr_BadInternalCall();
        return NULL;
    }
    PyObject *items = PyList_GetSlice(socketList, 0, PyList_GET_SIZE(socketList));     /* owned */
    if (items == NULL)
        return NULL;
    Py_ssize_t n = PyList_GET_SIZE(items);
    int *fds = n <= INT_MAX ? (int *) malloc(sizeof(int) * (size_t) (n > 0 ? n : 1)) : NULL;
    if (fds == NULL) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory");
        goto done;
    }
    fds[0] = -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *fileno = PyObject_CallMethod(PyList_GET_ITEM(items, i), (char *) "fileno", NULL);
        long value = fileno != NULL ? PyInt_AsLong(fileno) : -1;
        Py_XDECREF(fileno);
        if (fileno == NULL || (value == -1 && PyErr_Occurred())) {
            free(fds);
            fds = NULL;
            goto done;
        }
        fds[i] = value < INT_MIN || value > INT_MAX ? -1 : (int) value;
    }
    *count = (int) n;
done:
    Py_DECREF(items);
    return fds;
}

PyObject *WrapWaitForInput(PyObject *, PyObject *args)
{
    PyObject *pyFile, *socketList;
    if (!PyArg_ParseTuple(args, "OO!", &pyFile, &PyList_Type, &socketList))
        return NULL;
    if (!PyFile_Check(pyFile) || PyFile_AsFile(pyFile) == NULL) {
        PyErr_Clear();
        return PyInt_FromLong(-1);
    }
    Py_INCREF(pyFile);          /* held for the whole call */
    PyObject *result = NULL;    /* owned */
    int *fds = NULL;            /* owned */
    int count = 0;
    FILE *fp = PyFile_AsFile(pyFile);
    int buffered = StdioUnreadCount(fp);
    if (buffered > 0) {
        result = PyInt_FromLong(buffered);
        goto done;
    }
    fds = SocketListToFds(socketList, &count);
    if (fds == NULL)
        goto done;
    /* The sockets' fileno() ran Python code, which may have closed the
       file or read from it. */
    fp = PyFile_AsFile(pyFile);
    if (fp == NULL) {
        result = PyInt_FromLong(-1);
        goto done;
    }
    buffered = StdioUnreadCount(fp);
    if (buffered > 0) {
        result = PyInt_FromLong(buffered);
        goto done;
    }
    switch (WaitOnStdin(fp, fds, count)) {
    case kWaitStdinInput:
        result = PyInt_FromLong(1);
        break;
    case kWaitDbgInput:
        result = PyInt_FromLong(0);
        break;
    default:
        result = PyInt_FromLong(-1);
        break;
    }
done:
    free(fds);
    Py_DECREF(pyFile);
    return result;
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
