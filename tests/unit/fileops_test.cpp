// File identity on real files in a temporary directory: absolute names of
// relative paths, same-file tests through links and compiled files, and
// the not-found window driven by a fake clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileops.h"

namespace {

// The clock value the fake reports; tests advance it to step past the not-found window, and SetUp
// resets it because it is a global shared by every test.
time_t gFakeNow = 1000;
// Has the signature of time(), so the fixture can install it in gFileOpsClock and TearDown can put
// time back.
time_t FakeClock(time_t *out)
{
    if (out != nullptr)
        *out = gFakeNow;
    return gFakeNow;
}

// Each test gets a fresh temporary tree with home/u and home/lib, runs with home/u as the working
// directory, and uses a new tFileOpsData with the fake clock at 1000.
class FileOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/stepcore-fileops-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        oldCwd_ = cwd;
        mkdir((dir_ + "/home").c_str(), 0755);
        mkdir((dir_ + "/home/u").c_str(), 0755);
        mkdir((dir_ + "/home/lib").c_str(), 0755);
        // Relative names in the tests resolve from here, so "../lib" reaches home/lib.
        ASSERT_EQ(0, chdir((dir_ + "/home/u").c_str()));
        data_ = create_file_ops_data();
        gFakeNow = 1000;
        gFileOpsClock = FakeClock;
    }
    void TearDown() override
    {
        destroy_file_ops_data(data_);
        // Puts the real clock back before anything else runs against gFileOpsClock.
        gFileOpsClock = time;
        // Leaves the temporary tree before rm -rf removes it, so the process is not left in a
        // deleted directory.
        ASSERT_EQ(0, chdir(oldCwd_.c_str()));
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Creates an empty file under dir_ and returns its absolute path; O_CREAT without O_TRUNC or
    // O_EXCL leaves an existing file as it is.
    std::string Touch(const std::string &relative)
    {
        std::string path = dir_ + "/" + relative;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0) << path;
        close(fd);
        return path;
    }
    std::string dir_, oldCwd_;
    tFileOpsData *data_ = nullptr;
};

// Expected results drop "." components, collapse doubled slashes, drop a trailing slash and let
// ".." remove one component, e.g. "../lib/./x.py" from home/u gives home/lib/x.py.
TEST_F(FileOps, RelativeNamesAreJoinedAndNormalised)
{
    struct {
        const char *relative;
        std::string expected;
    } rows[] = {
        {"../lib/./x.py", dir_ + "/home/lib/x.py"},
        {"a//b.py", dir_ + "/home/u/a/b.py"},
        {"a/b/", dir_ + "/home/u/a/b"},
        {"./a/../b.py", dir_ + "/home/u/b.py"},
        {"x.py", dir_ + "/home/u/x.py"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.relative);
        const char *result = get_absname(data_, row.relative);
        ASSERT_NE(nullptr, result);
        EXPECT_EQ(row.expected, result);
    }
}

// From "/", any number of ".." components stays at the root.
TEST_F(FileOps, DotDotNeverClimbsAboveRoot)
{
    ASSERT_EQ(0, chdir("/"));
    EXPECT_STREQ("/x.py", get_absname(data_, "../../x.py"));
    EXPECT_STREQ("/", get_absname(data_, ".."));
}

// A name starting with '/' comes back exactly as given, with its ".." and doubled slash kept.
TEST_F(FileOps, AbsoluteNamesAreReturnedUnchanged)
{
    EXPECT_STREQ("/a/../b//c.py", get_absname(data_, "/a/../b//c.py"));
}

// The first answer for "m.py" is kept and returned after the chdir, while a name not seen before
// resolves against the new directory.
TEST_F(FileOps, CachedNameDoesNotFollowDirectoryChanges)
{
    std::string first = get_absname(data_, "m.py");
    ASSERT_EQ(0, chdir((dir_ + "/home/lib").c_str()));
    EXPECT_EQ(first, get_absname(data_, "m.py"));
    EXPECT_EQ(dir_ + "/home/lib/n.py", get_absname(data_, "n.py"));
}

// Nothing exists under /nowhere, so these results come from the names alone: equal names, or the
// second being the first plus 'c' or 'o'.
TEST_F(FileOps, NameShortcutsNeedNoFileSystem)
{
    EXPECT_EQ(1, samefile(data_, "/nowhere/b.py", "/nowhere/b.py"));
    EXPECT_EQ(1, samefile(data_, "/nowhere/b.py", "/nowhere/b.pyc"));
    EXPECT_EQ(1, samefile(data_, "/nowhere/b.py", "/nowhere/b.pyo"));
}

// "b" is a prefix of "bc.py" but not the source of a compiled name, so it is not the same file; an
// empty name matches nothing.
TEST_F(FileOps, PrefixOfAnotherNameIsNotTheSameFile)
{
    std::string b = Touch("home/u/b");
    std::string bc = Touch("home/u/bc.py");
    EXPECT_EQ(0, samefile(data_, b.c_str(), bc.c_str()));
    EXPECT_EQ(0, samefile(data_, "", bc.c_str()));
    EXPECT_EQ(0, samefile(data_, "/nowhere/b", "/nowhere/bc.py"));
}

// The hard link shares the inode, the symbolic link is followed, and the relative name resolves
// from home/u to the same file.
TEST_F(FileOps, LinksNameTheSameFile)
{
    std::string real = Touch("home/lib/m.py");
    std::string hard = dir_ + "/home/u/hard.py";
    std::string soft = dir_ + "/home/u/soft.py";
    ASSERT_EQ(0, link(real.c_str(), hard.c_str()));
    ASSERT_EQ(0, symlink(real.c_str(), soft.c_str()));
    std::string other = Touch("home/lib/other.py");
    EXPECT_EQ(1, samefile(data_, hard.c_str(), real.c_str()));
    EXPECT_EQ(1, samefile(data_, soft.c_str(), real.c_str()));
    EXPECT_EQ(1, samefile(data_, "../lib/m.py", real.c_str()));
    EXPECT_EQ(0, samefile(data_, other.c_str(), real.c_str()));
}

// alias.py and m.py share an inode, yet their two .pyc files are separate files, and that gives 0.
TEST_F(FileOps, CompiledFilesDecideWhenBothExist)
{
    // Two sources that are one file, with compiled files that are not.
    std::string real = Touch("home/lib/m.py");
    std::string alias = dir_ + "/home/u/alias.py";
    ASSERT_EQ(0, link(real.c_str(), alias.c_str()));
    Touch("home/lib/m.pyc");
    Touch("home/u/alias.pyc");
    EXPECT_EQ(0, samefile(data_, alias.c_str(), real.c_str()));

    // With only one compiled file the sources decide.
    tFileOpsData *fresh = create_file_ops_data();
    // A new tFileOpsData is used because data_ already holds the statuses from the first half.
    ASSERT_EQ(0, unlink((dir_ + "/home/u/alias.pyc").c_str()));
    EXPECT_EQ(1, samefile(fresh, alias.c_str(), real.c_str()));
    destroy_file_ops_data(fresh);
}

// At 1000 late.py is missing and that is remembered; at 1002 the miss is still used although the
// link now exists, and at 1003 it is looked up again and found.
TEST_F(FileOps, MissingFileIsTrustedForTwoSeconds)
{
    std::string path = dir_ + "/home/u/late.py";
    std::string other = Touch("home/u/other.py");
    EXPECT_EQ(0, samefile(data_, path.c_str(), other.c_str()));
    ASSERT_EQ(0, link(other.c_str(), path.c_str()));
    gFakeNow += 2;
    EXPECT_EQ(0, samefile(data_, path.c_str(), other.c_str()));   // still trusted
    gFakeNow += 1;
    EXPECT_EQ(1, samefile(data_, path.c_str(), other.c_str()));   // looked up again
}

// The missing first name does not stop the second from being looked up: m.py's original inode is
// cached, so after m.py is replaced by a link to other.py the answer is still 0.
TEST_F(FileOps, BothNamesAreLookedUpWhenTheFirstIsMissing)
{
    // The second name's status is cached although the first is missing...
    std::string missing = dir_ + "/home/u/missing.py";
    std::string m = Touch("home/u/m.py");
    std::string other = Touch("home/u/other.py");
    EXPECT_EQ(0, samefile(data_, missing.c_str(), m.c_str()));
    ASSERT_EQ(0, unlink(m.c_str()));
    ASSERT_EQ(0, link(other.c_str(), m.c_str()));
    EXPECT_EQ(0, samefile(data_, other.c_str(), m.c_str()));   // m.py's first status

    // ...and a second name that is missing too is recorded as missing.
    std::string late = dir_ + "/home/u/late.py";
    // Both names are missing here, and late.py's miss gets the same two-second window as a first
    // name's.
    EXPECT_EQ(0, samefile(data_, missing.c_str(), late.c_str()));
    ASSERT_EQ(0, link(other.c_str(), late.c_str()));
    gFakeNow += 2;
    EXPECT_EQ(0, samefile(data_, other.c_str(), late.c_str()));   // still trusted
    gFakeNow += 1;
    EXPECT_EQ(1, samefile(data_, other.c_str(), late.c_str()));
}

// A found status never expires in one tFileOpsData; only the fresh object sees b.py's new inode.
TEST_F(FileOps, FoundStatusIsKeptUntilDestroyed)
{
    std::string a = Touch("home/u/a.py");
    std::string b = Touch("home/u/b.py");
    EXPECT_EQ(0, samefile(data_, a.c_str(), b.c_str()));
    ASSERT_EQ(0, unlink(b.c_str()));
    ASSERT_EQ(0, link(a.c_str(), b.c_str()));
    EXPECT_EQ(0, samefile(data_, a.c_str(), b.c_str()));   // cached device and inode
    tFileOpsData *fresh = create_file_ops_data();
    EXPECT_EQ(1, samefile(fresh, a.c_str(), b.c_str()));
    destroy_file_ops_data(fresh);
}

// samefile decided from the identity keys alone, as an index does.
int SameByKeys(tFileOpsData *data, const std::string &a, const std::string &b)
{
    if (file_names_match(a.c_str(), b.c_str()))
        return 1;
    char *keys[2][2];
    for (int compiled = 0; compiled < 2; compiled++) {
        keys[0][compiled] = file_identity_key(data, a.c_str(), compiled);
        keys[1][compiled] = file_identity_key(data, b.c_str(), compiled);
    }
    int same;
    if (keys[0][1] != nullptr && keys[1][1] != nullptr)
        same = strcmp(keys[0][1], keys[1][1]) == 0;
    else
        same = keys[0][0] != nullptr && keys[1][0] != nullptr && strcmp(keys[0][0], keys[1][0]) == 0;
    for (auto &pair : keys)
        for (char *key : pair)
            free(key);
    return same;
}

// Compares every ordered pair of names. Each expected value comes from a fresh tFileOpsData so
// earlier pairs' caches cannot sway it, while SameByKeys reuses data_ throughout.
TEST_F(FileOps, IdentityKeysDecideAsSamefileDoes)
{
    std::string real = Touch("home/lib/m.py");
    std::string hard = dir_ + "/home/u/hard.py";
    std::string soft = dir_ + "/home/u/soft.py";
    ASSERT_EQ(0, link(real.c_str(), hard.c_str()));
    ASSERT_EQ(0, symlink(real.c_str(), soft.c_str()));
    std::string compiledHard = dir_ + "/home/u/chard.py";
    ASSERT_EQ(0, link(real.c_str(), compiledHard.c_str()));
    Touch("home/lib/m.pyc");
    Touch("home/u/chard.pyc");
    std::string other = Touch("home/lib/other.py");
    // The names cover a hard link, a symbolic link, a link whose compiled file differs, the
    // compiled names themselves, a missing file, a relative name, the empty name, and "m", which
    // is a prefix without an extension.
    std::string names[] = {real, hard, soft, compiledHard, other, real + "c", real + "o",
                           dir_ + "/home/u/missing.py", "../lib/m.py", "", dir_ + "/home/lib/m"};
    for (const std::string &a : names) {
        for (const std::string &b : names) {
            SCOPED_TRACE(a + " / " + b);
            tFileOpsData *fresh = create_file_ops_data();
            int expected = samefile(fresh, a.c_str(), b.c_str());
            destroy_file_ops_data(fresh);
            EXPECT_EQ(expected, SameByKeys(data_, a, b));
        }
    }
    // The two compiled files differ, so their sources do not count.
    EXPECT_EQ(0, SameByKeys(data_, real, compiledHard));
    EXPECT_EQ(1, SameByKeys(data_, real, hard));
}

TEST_F(FileOps, LongNamesAreHandled)
{
    // Names far beyond what the system looks up: the absolute name is
    // still the whole name, joined and normalised...
    std::string longName(40000, 'x');
    const char *result = get_absname(data_, longName.c_str());
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(dir_ + "/home/u/" + longName, result);
    std::string dots;
    for (int i = 0; i < 10000; i++)
        dots += "./";
    // The 10000 "./" components vanish, and ".." then climbs from home/u to home.
    const char *climbed = get_absname(data_, (dots + "../lib/m.py").c_str());
    ASSERT_NE(nullptr, climbed);
    EXPECT_EQ(dir_ + "/home/lib/m.py", climbed);
    // The trailing "/a/.." cancels itself, leaving the long name.
    const char *dotted = get_absname(data_, (dots + longName + "/a/..").c_str());
    ASSERT_NE(nullptr, dotted);
    EXPECT_EQ(dir_ + "/home/u/" + longName, dotted);

    // ...and the same-file test still answers from the names: a long name
    // is its own file and its compiled file's, and two long names that
    // differ only in their last character are two files.
    std::string source = "/nowhere/" + std::string(40000, 'y') + ".py";
    // Differs from source only in its last character, so it is neither equal to source nor source
    // plus 'c' or 'o'.
    std::string near = "/nowhere/" + std::string(40000, 'y') + ".px";
    EXPECT_EQ(1, samefile(data_, source.c_str(), source.c_str()));
    EXPECT_EQ(1, samefile(data_, source.c_str(), (source + "c").c_str()));
    EXPECT_EQ(0, samefile(data_, source.c_str(), near.c_str()));
    // The long relative name was never created, so no rule of names or files makes it the same as
    // /tmp.
    EXPECT_EQ(0, samefile(data_, longName.c_str(), "/tmp"));
}

}  // namespace
