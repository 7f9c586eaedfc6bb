/* The Windows services the Windows build calls.  On Windows they are the
   system's own; on any other host a small layer of ours provides just the
   operations, arguments and results the Windows algorithms rely on, from
   POSIX means: the host file system is seen as drive C: with '\' as the
   separator, modules and symbols come from the dynamic loader, and a
   file's handle waits on its descriptor. */
#ifndef STEPCORE_WINLAYER_H
#define STEPCORE_WINLAYER_H

#include <stdio.h>
#include <wchar.h>

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>
#include <io.h>
#include <shlobj.h>
#define WinsockSelect select
static inline int StdioUnreadCount(FILE *fp) { return fp->_cnt; }

#else

#include <stdint.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Windows widths: DWORD and LONG are 32 bits, WCHAR is a UTF-16 unit. */
typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef LONG HRESULT;
typedef char16_t WCHAR;
typedef char CHAR;
typedef void *HANDLE;
typedef void *HMODULE;
typedef void *HWND;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef const WCHAR *LPCWSTR;
typedef WCHAR *LPWSTR;
typedef void (*FARPROC)(void);

#define WINAPI
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE) (intptr_t) -1)
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 4
#define VER_PLATFORM_WIN32_NT 2
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_INVALID_HANDLE 6
#define ERROR_INVALID_PARAMETER 87
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INSUFFICIENT_BUFFER 122
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258
#define WAIT_FAILED ((DWORD) 0xFFFFFFFF)
#define CSIDL_APPDATA 0x1A
#define SHGFP_TYPE_CURRENT 0
#define E_FAIL ((HRESULT) 0x80004005)
#define SOCKET_ERROR (-1)
#define WINSOCK_FD_SETSIZE 64

typedef struct {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA;

typedef struct {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA;

typedef struct {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW;

/* The sizes Windows gives these records; callers pass some of them as
   numbers (the version record's 148). */
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "Windows type widths");
static_assert(sizeof(FILETIME) == 8, "FILETIME is 8 bytes");
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA is 148 bytes");
static_assert(sizeof(WIN32_FIND_DATAA) == 320, "WIN32_FIND_DATAA is 320 bytes");
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "WIN32_FIND_DATAW is 592 bytes");

/* kernel32 */
HMODULE GetModuleHandleA(LPCSTR name);
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR address, HMODULE *module);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
void SetLastError(DWORD error);
DWORD GetLastError(void);
HANDLE FindFirstFileA(LPCSTR path, WIN32_FIND_DATAA *data);
HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW *data);
BOOL FindClose(HANDLE find);
DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size);
BOOL GetVersionExA(OSVERSIONINFOA *info);
UINT GetACP(void);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inLength, LPWSTR out, int outSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inLength, LPSTR out, int outSize,
                        LPCSTR defaultChar, BOOL *usedDefault);
LPSTR lstrcatA(LPSTR to, LPCSTR from);
int lstrlenW(LPCWSTR string);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

/* C runtime */
char *_fullpath(char *buffer, const char *path, size_t size);
int _strcmpi(const char *a, const char *b);
char *_strlwr(char *string);
intptr_t _get_osfhandle(int fd);
int _fileno(FILE *fp);

/* advapi32, shfolder */
BOOL GetUserNameW(LPWSTR buffer, DWORD *size);
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);

/* ws2_32: select reports an error when no descriptor is given at all. */
int WinsockSelect(int nfds, fd_set *readSet, fd_set *writeSet, fd_set *errorSet, struct timeval *timeout);
#define __WSAFDIsSet(fd, set) FD_ISSET(fd, set)

/* The count of characters left in a stdio stream's read buffer. */
int StdioUnreadCount(FILE *fp);

/* Knobs of the layer, for tests: GetShortPathNameA answers "not
   supported" (error 50), and the user name GetUserNameW reports (NULL:
   the password database's).  gWinLayerLongFinds counts the calls of
   FindFirstFileW on a "\\?\" name. */
extern int gWinLayerShortPathUnsupported;
extern const char *gWinLayerUserName;
extern unsigned long gWinLayerLongFinds;

/* The Windows form of a host path: "/a/b" reads "C:\a\b". */
void WinLayerHostToWindows(const char *host, char *out, size_t size);

#ifdef __cplusplus
}

/* The runtime's length of a wide string, for 16-bit WCHAR strings. */
static inline size_t wcslen(const WCHAR *string)
{
    size_t length = 0;
    while (string[length] != 0)
        length++;
    return length;
}
#endif

#endif /* _WIN32 */

#endif
