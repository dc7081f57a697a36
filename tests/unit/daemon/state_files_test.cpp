// The status pass's cache of small state files: whatever happens to a file
// (or to its directory, or to the mounts above it) between two passes, the
// next pass sees what a fresh read would see.
#include "state_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// Each TempDir makes a new, unique directory under /tmp and removes it, with everything in it,
// when it goes out of scope.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/statefiles.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { system(("rm -rf " + path).c_str()); }
    std::string at(const char *name) const { return path + "/" + name; }
};

void put(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text, f);
    fclose(f);
}

// Writes into the same inode without truncating first: a change of content
// that keeps the size.
void overwrite_in_place(const std::string &path, const char *text)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing at offset 0 without O_TRUNC keeps the same inode and, when the text is as long as
    // the old one, the same size.
    ASSERT_EQ(pwrite(fd, text, strlen(text), 0), ssize_t(strlen(text)));
    close(fd);
}

// The text is written to a .new file beside the target and renamed over it, so the path ends up on
// a new inode.
void replace_by_rename(const std::string &path, const char *text)
{
    put(path + ".new", text);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

struct Change {
    const char *name;
    const char *before;                                      // nullptr: no file
    std::function<void(const std::string &path)> change;
    long number_after;
    bool exists_after;
};

TEST(StateFiles, EveryKindOfChangeIsSeenAtTheNextPass)
{
    const Change cases[] = {
        {"rewritten", "12\n", [](const std::string &p) { put(p, "345\n"); }, 345, true},
        {"same size in place", "12", [](const std::string &p) { overwrite_in_place(p, "98"); }, 98, true},
        {"replaced by rename", "7", [](const std::string &p) { replace_by_rename(p, "8"); }, 8, true},
        {"deleted", "7", [](const std::string &p) { unlink(p.c_str()); }, 0, false},
        {"created", nullptr, [](const std::string &p) { put(p, "41"); }, 41, true},
        {"created by rename", nullptr, [](const std::string &p) { replace_by_rename(p, "42"); }, 42, true},
        {"emptied", "5", [](const std::string &p) { put(p, ""); }, 0, true},
        {"renamed away", "5",
         [](const std::string &p) { ASSERT_EQ(rename(p.c_str(), (p + ".old").c_str()), 0); }, 0, false},
    };
    for (const Change &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.at("value.info");
        if (c.before)
            put(path, c.before);
        StateFiles files;
        // Three passes before the change, each expected to read the starting value: a missing file
        // reads as 0 and does not exist.
        for (int pass = 0; pass < 3; pass++) { // the first pass opens the notices
            state_files_refresh(files);
            EXPECT_EQ(state_file_number(files, path.c_str()), c.before ? strtol(c.before, nullptr, 10) : 0);
            EXPECT_EQ(state_file_exists(files, path.c_str()), c.before != nullptr);
        }
        c.change(path);
        state_files_refresh(files);
        // An emptied file reads as 0 but still exists; a deleted file or one renamed away reads as
        // 0 and does not exist.
        EXPECT_EQ(state_file_number(files, path.c_str()), c.number_after);
        EXPECT_EQ(state_file_exists(files, path.c_str()), c.exists_after);
        // and it stays so
        state_files_refresh(files);
        EXPECT_EQ(state_file_number(files, path.c_str()), c.number_after);
    }
}

TEST(StateFiles, OtherNamesInTheDirectoryLeaveTheValuesAlone)
{
    TempDir dir;
    put(dir.at("a"), "1");
    put(dir.at("b"), "2");
    StateFiles files;
    state_files_refresh(files);
    EXPECT_EQ(state_file_number(files, dir.at("a").c_str()), 1);
    EXPECT_EQ(state_file_number(files, dir.at("b").c_str()), 2);
    // Changing b and creating an unrelated name must leave a's cached value alone.
    put(dir.at("b"), "20");
    put(dir.at("unrelated"), "x");
    state_files_refresh(files);
    EXPECT_EQ(state_file_number(files, dir.at("a").c_str()), 1);
    EXPECT_EQ(state_file_number(files, dir.at("b").c_str()), 20);
}

TEST(StateFiles, DirectoryThatComesAndGoes)
{
    TempDir dir;
    const std::string sub = dir.at("run");
    const std::string path = sub + "/flag";
    StateFiles files;
    // The directory does not exist yet, so the path is watched from before its directory is made.
    state_files_refresh(files);
    EXPECT_FALSE(state_file_exists(files, path.c_str()));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    put(path, "1");
    state_files_refresh(files);
    EXPECT_TRUE(state_file_exists(files, path.c_str()));
    EXPECT_EQ(state_file_number(files, path.c_str()), 1);
    // Removed with its directory, then made again with another value.
    unlink(path.c_str());
    rmdir(sub.c_str());
    // The directory and its file are gone, and the file must read as absent even though a value
    // was cached for it.
    state_files_refresh(files);
    EXPECT_FALSE(state_file_exists(files, path.c_str()));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    put(path, "2");
    state_files_refresh(files);
    EXPECT_TRUE(state_file_exists(files, path.c_str()));
    EXPECT_EQ(state_file_number(files, path.c_str()), 2);
    // The directory renamed away: the path now names nothing.
    ASSERT_EQ(rename(sub.c_str(), dir.at("moved").c_str()), 0);
    state_files_refresh(files);
    EXPECT_FALSE(state_file_exists(files, path.c_str()));
    EXPECT_EQ(state_file_number(files, path.c_str()), 0);
}

// A change behind a link is not reported in the link's directory.
TEST(StateFiles, SymbolicLinkFollowsItsTarget)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.at("elsewhere").c_str(), 0755), 0);
    const std::string target = dir.at("elsewhere") + "/value";
    put(target, "3");
    ASSERT_EQ(symlink(target.c_str(), dir.at("link").c_str()), 0);
    StateFiles files;
    state_files_refresh(files);
    EXPECT_EQ(state_file_number(files, dir.at("link").c_str()), 3);
    EXPECT_TRUE(state_file_exists(files, dir.at("link").c_str()));
    // This pass runs before the target changes, so the next pass has to notice a write in the
    // other directory.
    state_files_refresh(files);
    put(target, "4");
    state_files_refresh(files);
    EXPECT_EQ(state_file_number(files, dir.at("link").c_str()), 4);
    unlink(target.c_str());
    state_files_refresh(files);
    EXPECT_FALSE(state_file_exists(files, dir.at("link").c_str()));
}

// A file system mounted over the directory shows other files, without any
// notice in the directory the watch was on.
TEST(StateFiles, MountOverTheDirectoryIsSeen)
{
    TempDir dir;
    const std::string sub = dir.at("mnt");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    put(sub + "/value", "1");
    StateFiles files;
    state_files_refresh(files);
    EXPECT_EQ(state_file_number(files, (sub + "/value").c_str()), 1);
    EXPECT_TRUE(state_file_exists(files, (sub + "/value").c_str()));
    const uint64_t generation = files.mount_generation;
    // Mounting tmpfs needs the privilege to mount; the mount changes mount_generation and hides
    // the file that held 1.
    ASSERT_EQ(mount("statefiles", sub.c_str(), "tmpfs", 0, "size=64k"), 0);
    state_files_refresh(files);
    EXPECT_NE(files.mount_generation, generation);
    EXPECT_EQ(state_file_number(files, (sub + "/value").c_str()), 0);
    EXPECT_FALSE(state_file_exists(files, (sub + "/value").c_str()));
    put(sub + "/value", "9"); // inside the new mount: watched afresh
    state_files_refresh(files);
    EXPECT_EQ(state_file_number(files, (sub + "/value").c_str()), 9);
    ASSERT_EQ(umount(sub.c_str()), 0);
    // After the unmount, the original file and its value of 1 are visible again.
    state_files_refresh(files);
    EXPECT_EQ(state_file_number(files, (sub + "/value").c_str()), 1);
}

// Gives an all-zero stat when the path cannot be read.
struct stat look(const std::string &path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st;
}

// Two looks show the same write when they have the same inode and the same modification and change
// times, to the nanosecond.
bool same_write(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An absent file reads as "<missing>", which can never equal a text the writer puts in.
std::string contents(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    char buf[128];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

TEST(WriteTextFileKept, RewritesOnlyWhatIsNoLongerThere)
{
    TempDir dir;
    const std::string path = dir.at("recorder_place");
    FileMark mark;
    ASSERT_EQ(write_text_file_kept(path.c_str(), "/media", mark), 0);
    EXPECT_EQ(contents(path), "/media");
    const struct stat first = look(path);
    // The 20 ms pause makes any rewrite show up as changed times.
    usleep(20000); // a rewrite would show in the times
    ASSERT_EQ(write_text_file_kept(path.c_str(), "/media", mark), 0);
    EXPECT_TRUE(same_write(first, look(path))) << "an intact file was written again";

    // Each spoil either removes the file or changes its content or inode: a different text, the
    // same length in other letters, the same text on a new inode by rename, or an empty file.
    const std::function<void()> spoil[] = {
        [&] { unlink(path.c_str()); },
        [&] { put(path, "/mnt"); },
        [&] { overwrite_in_place(path, "/MEDIA"); },
        [&] { replace_by_rename(path, "/media"); },
        [&] { put(path, ""); },
    };
    for (size_t i = 0; i < sizeof spoil / sizeof spoil[0]; i++) {
        SCOPED_TRACE(i);
        usleep(20000);
        spoil[i]();
        ASSERT_EQ(write_text_file_kept(path.c_str(), "/media", mark), 0);
        EXPECT_EQ(contents(path), "/media");
    }
    // A new text is always written.
    ASSERT_EQ(write_text_file_kept(path.c_str(), "/mnt", mark), 0);
    EXPECT_EQ(contents(path), "/mnt");
}

TEST(WriteTextFileKept, TouchedNameTellsWhenToLook)
{
    TempDir dir;
    const std::string path = dir.at("recorder_place");
    StateFiles files;
    FileMark mark;
    state_files_refresh(files);
    // A path never looked at before counts as touched.
    EXPECT_TRUE(state_file_touched(files, path.c_str())); // never looked at
    ASSERT_EQ(write_text_file_kept(path.c_str(), "/media", mark), 0);
    state_files_refresh(files);
    // Our own write is reported; the look finds the file as we left it.
    bool touched = state_file_touched(files, path.c_str());
    // Passing the touched flag to the writer makes it look at the file; since the file is as it
    // was left, the next pass reports it untouched.
    ASSERT_EQ(write_text_file_kept(path.c_str(), "/media", mark, touched), 0);
    state_files_refresh(files);
    EXPECT_FALSE(state_file_touched(files, path.c_str()));
    // Another process's write is reported as touched, and the writer then puts "/media" back.
    put(path, "/elsewhere");
    state_files_refresh(files);
    touched = state_file_touched(files, path.c_str());
    EXPECT_TRUE(touched);
    ASSERT_EQ(write_text_file_kept(path.c_str(), "/media", mark, touched), 0);
    EXPECT_EQ(contents(path), "/media");
}

} // namespace
