// Windows file identity over the platform layer: names that differ in
// letter case, separators and long or short form, compiled files, network
// names, the not-found window, and the layer's own services.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileops.h"
#include "winlayer.h"

namespace {

// Starts at 5000, and SetUp resets it to that for every test. Tests move it forward by whole
// seconds to step across the three-second window in which samefile keeps a failed lookup.
time_t gFakeNow = 5000;
// Has the same shape as time(), so SetUp can install it in gFileOpsClock and TearDown can put time
// back.
time_t FakeClock(time_t *out)
{
    if (out != nullptr)
        *out = gFakeNow;
    return gFakeNow;
}

std::string Windows(const std::string &host)
{
    // The converted name goes into a fixed 4096-byte buffer. For names made from the temporary
    // directory, the first two characters are the drive part, which later tests replace with "c:".
    char out[4096];
    WinLayerHostToWindows(host.c_str(), out, sizeof out);
    return out;
}

std::u16string Wide(const std::string &text)
{
    // One UTF-16 unit per input byte plus a terminator is always enough, because every UTF-8
    // sequence has at least as many bytes as the units it yields.
    std::u16string out(text.size() + 1, u'\0');
    int length = MultiByteToWideChar(GetACP(), 0, text.c_str(), -1, &out[0], (int) out.size());
    // With -1 as the input length, the count includes the terminator, so one is dropped. A failed
    // call returns 0, and that gives an empty string.
    out.resize(length > 0 ? (size_t) length - 1 : 0);
    return out;
}

std::string Lower(std::string s)
{
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    for (char &c : s)
        c = (char) tolower((unsigned char) c);
    return s;
}

class WinFileOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own temporary tree. LongModuleName.py and LongModuleOther.py share a
        // long stem so that they get numbered short aliases.
        char tmpl[] = "/tmp/stepcore-winops-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        oldCwd_ = cwd;
        mkdir((dir_ + "/Dir").c_str(), 0755);
        Touch("Dir/File.py");
        Touch("Dir/LongModuleName.py");
        Touch("Dir/LongModuleName.pyc");
        Touch("Dir/LongModuleOther.py");
        gFakeNow = 5000;
        // The fake clock is installed before the record is created, and the same record is used
        // for the whole test.
        gFileOpsClock = FakeClock;
        data_ = create_file_ops_data();
    }
    void TearDown() override
    {
        destroy_file_ops_data(data_);
        // The globals are restored here so later tests, including the plain TEST cases that have
        // no fixture, see the layer's defaults.
        gFileOpsClock = time;
        gWinLayerShortPathUnsupported = 0;
        gWinLayerUserName = nullptr;
        // The working directory is restored before the tree is removed, because
        // AbsoluteNamesTakeStoredCase moves into it.
        ASSERT_EQ(0, chdir(oldCwd_.c_str()));
        ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
    }
    void Touch(const std::string &relative)
    {
        int fd = open((dir_ + "/" + relative).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string W(const std::string &relative) { return Windows(dir_ + "/" + relative); }
    std::string dir_, oldCwd_;
    tFileOpsData *data_ = nullptr;
};

TEST_F(WinFileOps, CaseAndSeparatorsNameOneFile)
{
    std::string forward = W("Dir/File.py");
    for (char &c : forward)
        if (c == '\\')
            c = '/';
    std::string lower = Lower(W("Dir/File.py"));
    // Replaces the two characters of the lowered extension, so "...\dir\file.py" becomes
    // "...\dir\file.PY".
    lower.replace(lower.size() - 2, 2, "PY");
    EXPECT_EQ(1, samefile(data_, forward.c_str(), lower.c_str()));
    EXPECT_EQ(0, samefile(data_, W("Dir/File.py").c_str(), W("Dir/LongModuleName.py").c_str()));
}

TEST_F(WinFileOps, CompiledShortNameMatchesItsSource)
{
    // A compiled file counts as the same as its source. LongModuleOther.py does not, although it
    // shares the first six letters.
    EXPECT_EQ(1, samefile(data_, W("Dir/LongModuleName.pyc").c_str(), W("Dir/LongModuleName.py").c_str()));
    EXPECT_EQ(0, samefile(data_, W("Dir/LongModuleOther.py").c_str(), W("Dir/LongModuleName.py").c_str()));
}

// samefile decided from the identity keys alone, as an index does.
int SameByKeys(tFileOpsData *data, const std::string &a, const std::string &b)
{
    // A textual match settles the answer before any key is computed, just as samefile can.
    if (file_names_match(a.c_str(), b.c_str()))
        return 1;
    // With a last argument of 1, no key is expected for any name in the table. Keys built with 0
    // are heap strings that the caller frees.
    EXPECT_EQ(nullptr, file_identity_key(data, a.c_str(), 1));
    char *keyA = file_identity_key(data, a.c_str(), 0);
    char *keyB = file_identity_key(data, b.c_str(), 0);
    // If either side has no key, the names count as different, so two missing names that differ in
    // text are not the same.
    int same = keyA != nullptr && keyB != nullptr && strcmp(keyA, keyB) == 0;
    free(keyA);
    free(keyB);
    return same;
}

TEST_F(WinFileOps, IdentityKeysDecideAsSamefileDoes)
{
    char shortPath[4096];
    ASSERT_GT(GetShortPathNameA(W("Dir/LongModuleOther.py").c_str(), shortPath, sizeof shortPath), 0u);
    // The eleven names give 121 ordered pairs. They include a short alias, missing names in two
    // cases, a trailing dot and the empty string.
    std::string names[] = {W("Dir/File.py"), Lower(W("Dir/File.py")), W("Dir/LongModuleName.py"),
                           W("Dir/LongModuleName.pyc"), Lower(W("Dir/LongModuleName.PYC")),
                           W("Dir/LongModuleOther.py"), shortPath, W("Dir/Missing.py"),
                           W("Dir/missing.PY"), W("Dir/File.py."), ""};
    for (const std::string &a : names) {
        for (const std::string &b : names) {
            SCOPED_TRACE(a + " / " + b);
            // Each expected answer comes from a new record, so nothing cached by earlier pairs can
            // bias it. The keys themselves all come from the one shared record.
            tFileOpsData *fresh = create_file_ops_data();
            int expected = samefile(fresh, a.c_str(), b.c_str());
            destroy_file_ops_data(fresh);
            EXPECT_EQ(expected, SameByKeys(data_, a, b));
        }
    }
    EXPECT_EQ(1, SameByKeys(data_, W("Dir/LongModuleName.pyc"), W("Dir/LongModuleName.py")));
}

TEST_F(WinFileOps, ShortPathsCarryGeneratedAliases)
{
    char shortPath[4096];
    ASSERT_GT(GetShortPathNameA(W("Dir/LongModuleOther.py").c_str(), shortPath, sizeof shortPath), 0u);
    std::string result = shortPath;
    // The last 12 characters cover the separator and the alias. LongModuleName.py already holds
    // ~1, so the other file gets ~2.
    EXPECT_EQ("\\LONGMO~2.PY", result.substr(result.size() - 12)) << result;
    ASSERT_GT(GetShortPathNameA(W("Dir/File.py").c_str(), shortPath, sizeof shortPath), 0u);
    // File.py already fits the short form, so its path stays as it is, and so does Dir.
    EXPECT_EQ("\\Dir\\File.py", std::string(shortPath).substr(strlen(shortPath) - 12));
}

std::string ShortPath(const std::string &path)
{
    char shortPath[4096];
    DWORD length = GetShortPathNameA(path.c_str(), shortPath, sizeof shortPath);
    // A result as large as the buffer or larger is treated as a failure, as is 0, and both give an
    // empty string.
    return length > 0 && length < sizeof shortPath ? shortPath : "";
}

std::string LastComponent(const std::string &path)
{
    // When there is no backslash, npos + 1 wraps to 0 and the whole string is returned.
    return path.substr(path.rfind('\\') + 1);
}

TEST_F(WinFileOps, ShortNamesStayWhenSiblingsAppear)
{
    std::string name = W("Dir/LongModuleName.py");
    std::string before = ShortPath(name);
    EXPECT_EQ("LONGMO~1.PY", LastComponent(before));
    // A sibling with the same stem that sorts first gets the next number.
    Touch("Dir/LongModuleAaa.py");
    // An alias that was already given does not change when a new sibling sorts before it.
    EXPECT_EQ(before, ShortPath(name));
    // The new file takes the next free number, 3, even though its name sorts first.
    EXPECT_EQ("LONGMO~3.PY", LastComponent(ShortPath(W("Dir/LongModuleAaa.py"))));
    EXPECT_EQ("LONGMO~2.PY", LastComponent(ShortPath(W("Dir/LongModuleOther.py"))));
    // A file that is gone gives its short name up.
    ASSERT_EQ(0, unlink((dir_ + "/Dir/LongModuleName.py").c_str()));
    Touch("Dir/LongModuleNew.py");
    // LongModuleNew.py reuses ~1, freed by the removed file, while LongModuleAaa.py keeps ~3.
    EXPECT_EQ("LONGMO~1.PY", LastComponent(ShortPath(W("Dir/LongModuleNew.py"))));
    EXPECT_EQ("LONGMO~3.PY", LastComponent(ShortPath(W("Dir/LongModuleAaa.py"))));
}

TEST_F(WinFileOps, TwoSpellingsStayOneFileWhenSiblingsAppear)
{
    // The short name of the first spelling is cached before the sibling
    // appears, that of the second is worked out after.
    std::string name = W("Dir/LongModuleName.py");
    // This call only caches the short name of the first spelling; its answer of 0 is incidental.
    EXPECT_EQ(0, samefile(data_, name.c_str(), W("Dir/File.py").c_str()));
    Touch("Dir/LongModuleAaa.py");
    mkdir((dir_ + "/Dir/LongDirectoryA").c_str(), 0755);
    // Lower(name) is worked out after both new entries exist, and it still matches the name cached
    // before them.
    EXPECT_EQ(1, samefile(data_, Lower(name).c_str(), name.c_str()));
    EXPECT_EQ(0, samefile(data_, W("Dir/LongModuleAaa.py").c_str(), name.c_str()));
}

TEST_F(WinFileOps, NamesMadeAfterAListingAreFoundIgnoringCase)
{
    // The drive letter keeps the case it was given.
    EXPECT_EQ("c:" + W("Dir/File.py").substr(2), get_absname(data_, Lower(W("Dir/File.py")).c_str()));
    Touch("Dir/NewerFile.py");
    // NewerFile.py is created after Dir has been read once, yet a lowered spelling still resolves
    // to it.
    EXPECT_EQ("c:" + W("Dir/NewerFile.py").substr(2), get_absname(data_, Lower(W("Dir/NewerFile.py")).c_str()));
}

TEST_F(WinFileOps, TrailingDotsAndSpacesAreNotPartOfTheName)
{
    std::string name = W("Dir/File.py");
    // Each tail is trimmed away, for example "File.py. ." resolves to "File.py".
    for (const char *tail : {".", " ", ". .", "..."}) {
        SCOPED_TRACE(tail);
        std::string spelled = name + tail;
        const char *absolute = get_absname(data_, spelled.c_str());
        ASSERT_NE(nullptr, absolute);
        EXPECT_EQ(name, absolute);
        EXPECT_EQ(1, samefile(data_, spelled.c_str(), Lower(name).c_str()));
    }
    // Within the path too, and for a file that does not exist.
    EXPECT_STREQ(name.c_str(), get_absname(data_, W("Dir. /File.py").c_str()));
    EXPECT_STREQ(W("Dir/Nothere.py").c_str(), get_absname(data_, W("Dir/Nothere.py ").c_str()));
    // The trailing dot is removed first, and the result then matches its source as in
    // CompiledShortNameMatchesItsSource.
    EXPECT_EQ(1, samefile(data_, W("Dir/LongModuleName.pyc.").c_str(), W("Dir/LongModuleName.py").c_str()));
}

TEST_F(WinFileOps, LongNamesAreLiteral)
{
    // Only "\\?\" names are read as they are spelled.
    WIN32_FIND_DATAA found;
    // A plain name has its ". " tail trimmed, so the find succeeds and reports the stored name.
    HANDLE find = FindFirstFileA((W("Dir/File.py") + ". ").c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    FindClose(find);
    EXPECT_STREQ("File.py", found.cFileName);
    // With the literal prefix, neither a trailing dot nor ".." is removed, so both finds fail.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA(("\\\\?\\" + W("Dir/File.py") + ".").c_str(), &found));
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA(("\\\\?\\" + W("Dir/../Dir/File.py")).c_str(), &found));
    // Even literal names are matched ignoring case, and the stored spelling "File.py" is returned.
    find = FindFirstFileA(("\\\\?\\" + W("dir/file.PY")).c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    FindClose(find);
    EXPECT_STREQ("File.py", found.cFileName);
}

TEST_F(WinFileOps, MissingNameEqualsOnlyItselfIgnoringCase)
{
    std::string missing = W("Dir/Missing.py");
    // With no file to consult, only spellings that differ in letter case are equal.
    EXPECT_EQ(1, samefile(data_, missing.c_str(), Lower(missing).c_str()));
    EXPECT_EQ(0, samefile(data_, missing.c_str(), W("Dir/File.py").c_str()));
}

TEST_F(WinFileOps, AbsoluteNamesTakeStoredCase)
{
    std::string lower = Lower(W("Dir/File.py"));
    const char *absolute = get_absname(data_, lower.c_str());
    ASSERT_NE(nullptr, absolute);
    EXPECT_EQ("c:" + W("Dir/File.py").substr(2), absolute);
    ASSERT_EQ(0, chdir(dir_.c_str()));
    // After the chdir, a relative name is resolved against the working directory and takes the
    // stored case for every component.
    EXPECT_STREQ(W("Dir/File.py").c_str(), get_absname(data_, "dir/FILE.py"));
    // A missing file keeps the runtime's full path.
    EXPECT_STREQ((Windows(dir_) + "\\dir\\nothere.py").c_str(), get_absname(data_, "dir\\.\\nothere.py"));
}

TEST_F(WinFileOps, NetworkNamesAndRootsAreKept)
{
    // A network name and a bare root come back unchanged.
    EXPECT_STREQ("\\\\server\\share\\x.py", get_absname(data_, "\\\\server\\share\\x.py"));
    EXPECT_STREQ("C:\\", get_absname(data_, "C:\\"));
}

TEST_F(WinFileOps, UnsupportedShortPathCallFallsBackToExpansion)
{
    // With this flag set, samefile still pairs a .PYC in upper case with its lower-case .py, and
    // still keeps LongModuleOther.py apart.
    gWinLayerShortPathUnsupported = 1;
    std::string upper = W("DIR/LONGMODULENAME.PYC");
    EXPECT_EQ(1, samefile(data_, upper.c_str(), Lower(W("Dir/LongModuleName.py")).c_str()));
    EXPECT_EQ(0, samefile(data_, W("Dir/LongModuleOther.py").c_str(), W("Dir/LongModuleName.py").c_str()));
}

TEST_F(WinFileOps, MissingFileIsTrustedForThreeSeconds)
{
    // Two spellings of one name that only the file system can match.
    std::string late = W("Dir/Late.py");
    std::string forward = late;
    for (char &c : forward)
        if (c == '\\')
            c = '/';
    // A forward-slash spelling of a missing file is not matched by text. At time 5000 the lookup
    // fails and the failure is recorded.
    EXPECT_EQ(0, samefile(data_, late.c_str(), forward.c_str()));
    Touch("Dir/Late.py");
    gFakeNow += 2;
    // At 5002 the recorded failure is still within its three seconds, so the new file is not seen.
    EXPECT_EQ(0, samefile(data_, late.c_str(), forward.c_str()));   // still trusted
    gFakeNow += 1;
    // At 5003 the window has ended, the name is looked up again, and both spellings find the file.
    EXPECT_EQ(1, samefile(data_, late.c_str(), forward.c_str()));   // looked up again
}

TEST_F(WinFileOps, RefusedSpellingDoesNotPostponeTheAbsoluteName)
{
    // Four spellings of one missing file, equal only by the file system.
    std::string forward = W("Dir/Late.py");
    for (char &c : forward)
        if (c == '\\')
            c = '/';
    std::string dotted = W("Dir/./Late.py"), climbing = W("Dir/../Dir/Late.py"), plain = W("Dir/Late.py");
    // At 5000 the absolute name of the missing file fails, and the failure is recorded.
    EXPECT_EQ(0, samefile(data_, forward.c_str(), W("Dir/File.py").c_str()));
    gFakeNow += 2;
    // Refused for the absolute name's failure two seconds ago.
    EXPECT_EQ(0, samefile(data_, dotted.c_str(), W("Dir/File.py").c_str()));
    Touch("Dir/Late.py");
    gFakeNow += 1;
    // Three seconds after the absolute name failed it is looked up again.
    EXPECT_EQ(1, samefile(data_, climbing.c_str(), plain.c_str()));
}

TEST(WinLayer, UserNameFitsInTheBuffer)
{
    WCHAR buffer[256];
    std::string name(254, 'u');
    // 254 characters plus the terminator fill exactly the 255 units given in size.
    gWinLayerUserName = name.c_str();
    DWORD size = 255;
    EXPECT_TRUE(GetUserNameW(buffer, &size));
    EXPECT_EQ(254u, wcslen(buffer));
    // At 255 characters the terminator no longer fits, so the call fails with
    // ERROR_INSUFFICIENT_BUFFER. The size is reset first because the call may change it.
    name += 'u';
    gWinLayerUserName = name.c_str();
    size = 255;
    EXPECT_FALSE(GetUserNameW(buffer, &size));
    EXPECT_EQ((DWORD) ERROR_INSUFFICIENT_BUFFER, GetLastError());
    // This is a plain TEST with no TearDown, so it clears the name itself.
    gWinLayerUserName = nullptr;
}

TEST_F(WinFileOps, AppDataFolderMustExist)
{
    WCHAR path[MAX_PATH + 1];
    const char *saved = getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer returned by getenv.
    std::string keep = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", (dir_ + "/missing").c_str(), 1);
    // A configuration folder that does not exist gives a negative result.
    EXPECT_LT(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), 0);
    setenv("XDG_CONFIG_HOME", (dir_ + "/Dir").c_str(), 1);
    EXPECT_GE(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), 0);
    // An existing folder is returned in Windows form, the same as W("Dir") widened.
    EXPECT_EQ(Wide(W("Dir")), std::u16string(path));
    if (saved)
        setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(WinLayer, FullPathResolvesDotsAndDrives)
{
    // Trailing dots and spaces are trimmed from every component: "a. " becomes "a", "b.." becomes
    // "b", "c.py. " becomes "c.py".
    char *trimmed = _fullpath(nullptr, "C:/a. /b../c.py. ", 0);
    EXPECT_STREQ("C:\\a\\b\\c.py", trimmed);
    free(trimmed);
    char *path = _fullpath(nullptr, "C:/a/./b/../c\\d.py", 0);
    EXPECT_STREQ("C:\\a\\c\\d.py", path);
    free(path);
    // A rooted name with no drive gets C:, and ".." at the root stays at the root, so the result
    // is C:\y.
    path = _fullpath(nullptr, "/x/..\\..\\y", 0);
    EXPECT_STREQ("C:\\y", path);
    free(path);
    // A drive other than C: is kept as given.
    path = _fullpath(nullptr, "D:/Dir/File.py", 0);
    EXPECT_STREQ("D:\\Dir\\File.py", path);
    free(path);
}

TEST(WinLayer, CodePageRoundTrip)
{
    // Characters beyond the basic plane take two UTF-16 units, as on Windows.
    const char *text = "caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80";
    WCHAR wide[32];
    // The 13 bytes are three ASCII letters, a two-byte sequence, a space, a three-byte sequence
    // and a four-byte sequence. They give 8 units, the last one a surrogate pair, plus the
    // terminator: 9.
    ASSERT_EQ(9, MultiByteToWideChar(GetACP(), 0, text, -1, wide, 32));
    EXPECT_EQ((WCHAR) 0xE9, wide[3]);
    EXPECT_EQ((WCHAR) 0x20AC, wide[5]);
    EXPECT_EQ((WCHAR) 0xD83D, wide[6]);
    EXPECT_EQ((WCHAR) 0xDE00, wide[7]);
    EXPECT_EQ(8u, wcslen(wide));
    char back[32];
    // Converting back gives the 13 bytes plus the terminator: 14.
    ASSERT_EQ(14, WideCharToMultiByte(GetACP(), 0, wide, -1, back, 32, nullptr, nullptr));
    EXPECT_STREQ(text, back);
    // A byte that starts no character reads as U+FFFD; so does a lone surrogate.
    ASSERT_EQ(3, MultiByteToWideChar(GetACP(), 0, "a\xff", -1, wide, 32));
    EXPECT_EQ((WCHAR) 0xFFFD, wide[1]);
    const WCHAR lone[] = {0xD800, 'x', 0};
    // The lone surrogate becomes the three-byte replacement sequence; with 'x' and the terminator
    // that makes 5.
    ASSERT_EQ(5, WideCharToMultiByte(GetACP(), 0, lone, -1, back, 32, nullptr, nullptr));
    EXPECT_STREQ("\xef\xbf\xbdx", back);
    // Eight units cannot hold the 9 needed, so the call returns 0 and sets the error.
    EXPECT_EQ(0, MultiByteToWideChar(GetACP(), 0, text, -1, wide, 8));
    EXPECT_EQ((DWORD) ERROR_INSUFFICIENT_BUFFER, GetLastError());
}

TEST(WinLayer, VersionRecordIsTheWindowsOne)
{
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof info);
    // The size field is checked by the call: 148 is accepted and 168 is refused.
    info.dwOSVersionInfoSize = 148;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ((DWORD) VER_PLATFORM_WIN32_NT, info.dwPlatformId);
    info.dwOSVersionInfoSize = 168;
    EXPECT_FALSE(GetVersionExA(&info));
}

TEST_F(WinFileOps, NTSystemsExpandNamesWithTheWideCall)
{
    // On an NT-family system each component is looked up by the wide
    // find-file call on its "\\?\" name.
    unsigned long before = gWinLayerLongFinds;
    // gWinLayerLongFinds counts the wide lookups, so the difference across one get_absname call is
    // the number of lookups it made.
    std::string lower = Lower(W("Dir/File.py"));
    const char *absolute = get_absname(data_, lower.c_str());
    ASSERT_NE(nullptr, absolute);
    EXPECT_STREQ(("c:" + W("Dir/File.py").substr(2)).c_str(), absolute);
    size_t components = 0;
    // Each backslash comes before one component. For example, "C:\tmp\x\Dir\File.py" has four
    // backslashes and needs four lookups.
    for (char c : W("Dir/File.py"))
        components += c == '\\';
    EXPECT_EQ(components, gWinLayerLongFinds - before);
}

TEST_F(WinFileOps, DirectoriesAreLookedUpOncePerRecord)
{
    std::string first = Lower(W("Dir/File.py"));
    unsigned long before = gWinLayerLongFinds;
    ASSERT_NE(nullptr, get_absname(data_, first.c_str()));
    unsigned long components = gWinLayerLongFinds - before;
    before = gWinLayerLongFinds;
    EXPECT_EQ("c:" + W("Dir/LongModuleName.py").substr(2), get_absname(data_, Lower(W("Dir/LongModuleName.py")).c_str()));
    // The directories resolved for the first name are kept in the record, so a second file in Dir
    // costs one lookup.
    EXPECT_EQ(1u, gWinLayerLongFinds - before);     // only the file itself
    // A fresh record (a reset) looks the directories up again.
    tFileOpsData *fresh = create_file_ops_data();
    before = gWinLayerLongFinds;
    ASSERT_NE(nullptr, get_absname(fresh, first.c_str()));
    EXPECT_EQ(components, gWinLayerLongFinds - before);
    destroy_file_ops_data(fresh);
}

TEST_F(WinFileOps, RenamedDirectoryIsNotFoundUnderItsOldName)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(Lower(W("Dir/File.py")).c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    FindClose(find);
    ASSERT_EQ(0, rename((dir_ + "/Dir").c_str(), (dir_ + "/Moved").c_str()));
    // After the rename, the lowered old name is no longer found, so no old directory entry is
    // reused.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA(Lower(W("Dir/File.py")).c_str(), &found));
    find = FindFirstFileA(Lower(W("Moved/File.py")).c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    FindClose(find);
    EXPECT_STREQ("File.py", found.cFileName);
    // A new directory under the old name is found again.
    mkdir((dir_ + "/Dir").c_str(), 0755);
    Touch("Dir/File.py");
    // A directory made again under the old name is found once more.
    find = FindFirstFileA(Lower(W("Dir/File.py")).c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    FindClose(find);
}

TEST_F(WinFileOps, NamesBeyondTheBasicPlaneExpand)
{
    std::string name = "Dir/\xc3\x9cn\xc3\xaf" "code-\xf0\x9f\x98\x80-Name.py";
    Touch(name);
    // The spelling differs only in ASCII letters; the non-ASCII characters, one of which lies
    // beyond the basic plane, stay as created.
    std::string spelled = W("DIR/\xc3\x9cn\xc3\xaf" "code-\xf0\x9f\x98\x80-NAME.py");
    EXPECT_STREQ(W(name).c_str(), get_absname(data_, spelled.c_str()));
    EXPECT_EQ(1, samefile(data_, spelled.c_str(), W(name).c_str()));
}

}  // namespace
