/* The Windows services the Windows build calls.  On Windows they are the
   system's own; on any other host a small layer of ours provides just the
   operations, arguments and results the Windows algorithms rely on, from
   POSIX means: the host file system is seen as drive C: with '\' as the
   separator, modules and symbols come from the dynamic loader, threads
   from POSIX threads. */
#ifndef STEPCORE_WINLAYER_H
#define STEPCORE_WINLAYER_H

#include <stdio.h>
#include <wchar.h>

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>
#include <process.h>
#include <shlobj.h>
#define WinsockSelect select
static inline int StdioUnreadCount(FILE *fp) { return fp->_cnt; }

#else

#include <stdint.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef unsigned long DWORD;
typedef unsigned int UINT;
typedef int HRESULT;
typedef wchar_t WCHAR;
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
#define INVALID_HANDLE_VALUE ((HANDLE) (long) -1)
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 4
#define VER_PLATFORM_WIN32_NT 2
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INSUFFICIENT_BUFFER 122
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258
#define WAIT_FAILED ((DWORD) 0xFFFFFFFF)
#define CSIDL_APPDATA 0x1A
#define SHGFP_TYPE_CURRENT 0
#define E_FAIL ((HRESULT) 0x80004005)
#define SOCKET_ERROR (-1)
#define WINSOCK_FD_SETSIZE 64

typedef struct {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
} OSVERSIONINFOA;

typedef struct {
    DWORD dwFileAttributes;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
} WIN32_FIND_DATAA;

typedef struct {
    DWORD dwFileAttributes;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW;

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
BOOL CloseHandle(HANDLE handle);

/* C runtime */
char *_fullpath(char *buffer, const char *path, size_t size);
int _strcmpi(const char *a, const char *b);
char *_strlwr(char *string);
uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (*start)(void *), void *arg,
                         unsigned flags, unsigned *threadId);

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
   the password database's). */
extern int gWinLayerShortPathUnsupported;
extern const char *gWinLayerUserName;

/* The Windows form of a host path: "/a/b" reads "C:\a\b". */
void WinLayerHostToWindows(const char *host, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif
