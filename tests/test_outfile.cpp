// The tool's output files: written complete or not at all, with write
// errors injected by pointing the open stream at /dev/full mid-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <string>

#include "outfile.h"
#include "support/test_support.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every name in `folder`, hidden ones (temporary files) included.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ContentWriter Text(const std::string& text) {
  return [text](FILE* f, std::string&) { return fputs(text.c_str(), f) >= 0; };
}

// Writes `head`, lets the stream's descriptor point at /dev/full and writes
// 100 KB more: the writes, or the flush behind them, fail with ENOSPC.
ContentWriter FailingAfter(const std::string& head) {
  return [head](FILE* f, std::string&) {
    fputs(head.c_str(), f);
    fflush(f);
    int full = open("/dev/full", O_WRONLY);
    EXPECT_GE(full, 0);
    EXPECT_GE(dup2(full, fileno(f)), 0);
    close(full);
    std::string tail(100000, 'x');
    fwrite(tail.data(), 1, tail.size(), f);
    return true;  // the writer does not notice; the flush and close must
  };
}

TEST(OutputFile, WritesCompleteFilesWithTheModeOfANewFile) {
  peaklet_test::TempFolder temp;
  const std::string path = temp.path() + "regions.txt";
  mode_t old_mask = umask(027);
  std::string error;
  EXPECT_TRUE(WriteFileAtomically(path, Text("1\n2 3\n"), error)) << error;
  umask(old_mask);
  EXPECT_EQ(ReadText(path), "1\n2 3\n");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(Names(temp.path()), std::set<std::string>{"regions.txt"});
}

TEST(OutputFile, ReplacesAFileKeepingItsModeAndLinks) {
  peaklet_test::TempFolder temp;
  const std::string path = temp.path() + "old.txt", link = temp.path() + "link.txt";
  WriteText(path, "old content that is longer than the new one\n");
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  std::string error;
  EXPECT_TRUE(WriteFileAtomically(link, Text("new\n"), error)) << error;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(ReadText(path), "new\n");
  EXPECT_EQ(ModeOf(path), 0604u);
  EXPECT_EQ(Names(temp.path()), (std::set<std::string>{"link.txt", "old.txt"}));
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link to a file that does not exist yet stays a link: the file it names
// is created beside the link's target, through a chain of links too; a loop
// of links is an error, before and when writing.
TEST(OutputFile, LinksToNothingYetCreateTheFileTheyName) {
  peaklet_test::TempFolder temp;
  const std::string& t = temp.path();
  std::filesystem::create_directory(t + "sub");
  ASSERT_EQ(symlink("sub/target.txt", (t + "dangling").c_str()), 0);
  ASSERT_EQ(symlink("dangling", (t + "chain").c_str()), 0);
  ASSERT_EQ(symlink((t + "sub/absolute.txt").c_str(), (t + "absolute").c_str()), 0);
  std::string error;
  EXPECT_TRUE(PrepareOutputFolders({t + "dangling", t + "chain", t + "absolute"}, error)) << error;
  EXPECT_TRUE(WriteFileAtomically(t + "chain", Text("through two links\n"), error)) << error;
  EXPECT_TRUE(WriteFileAtomically(t + "absolute", Text("absolute\n"), error)) << error;
  EXPECT_TRUE(IsLink(t + "dangling") && IsLink(t + "chain") && IsLink(t + "absolute"));
  EXPECT_EQ(ReadText(t + "sub/target.txt"), "through two links\n");
  EXPECT_EQ(ReadText(t + "sub/absolute.txt"), "absolute\n");
  EXPECT_EQ(Names(t + "sub"), (std::set<std::string>{"absolute.txt", "target.txt"}));

  ASSERT_EQ(symlink("loop2", (t + "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (t + "loop2").c_str()), 0);
  EXPECT_FALSE(PrepareOutputFolders({t + "loop1"}, error));
  EXPECT_EQ(error, "cannot write '" + t + "loop1': " + strerror(ELOOP));
  EXPECT_FALSE(WriteFileAtomically(t + "loop1", Text("x"), error));
  EXPECT_EQ(error, strerror(ELOOP));
  // A link into a folder that does not exist: refused before anything is
  // written (a shell's redirection fails there too).
  ASSERT_EQ(symlink("none/x.txt", (t + "nowhere").c_str()), 0);
  EXPECT_FALSE(PrepareOutputFolders({t + "nowhere"}, error));
  EXPECT_EQ(error, "cannot write into the folder '" + t + "none' for '" + t +
                       "nowhere': " + strerror(ENOENT));
  EXPECT_TRUE(IsLink(t + "loop1") && IsLink(t + "nowhere"));
  EXPECT_FALSE(std::filesystem::exists(t + "none"));
}

// The file a link names is checked before anything is written: a link in a
// folder anyone may write to, to a file only its owner may write, is refused
// for another user (here "nobody", when the test runs as root).
TEST(OutputFile, ALinkIsCheckedOnTheFileItNames) {
  peaklet_test::TempFolder temp;
  const std::string& t = temp.path();
  ASSERT_EQ(chmod(t.c_str(), 0777), 0);
  WriteText(t + "kept.txt", "kept\n");
  ASSERT_EQ(chmod((t + "kept.txt").c_str(), 0444), 0);
  ASSERT_EQ(symlink("kept.txt", (t + "link.txt").c_str()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(5);
    std::string error;
    const bool prepared = PrepareOutputFolders({t + "link.txt"}, error);
    _exit(prepared ? 3 : error == "cannot write '" + t + "link.txt': " + strerror(EACCES) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not refused, 4: another message, 5: no other user";
  EXPECT_EQ(ReadText(t + "kept.txt"), "kept\n");
}

// SIGINT and SIGTERM while a file is written remove its temporary file and
// end the process by the signal.
TEST(OutputFileDeathTest, SignalsRemoveTheTemporaryFile) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int number : {SIGINT, SIGTERM}) {
    peaklet_test::TempFolder temp;
    const std::string path = temp.path() + "regions.txt";
    auto signalled = [number](FILE* f, std::string&) {
      fputs("half of it", f);
      fflush(f);
      kill(getpid(), number);
      for (;;) pause();  // the signal ends the process
      return true;
    };
    EXPECT_EXIT(
        {
          RemoveTemporaryFilesOnSignals();
          std::string error;
          WriteFileAtomically(path, signalled, error);
        },
        ::testing::KilledBySignal(number), "");
    EXPECT_TRUE(Names(temp.path()).empty()) << "signal " << number;
  }
}

TEST(OutputFile, FailedWritesLeaveNoTraceAndTheOldFileIntact) {
  peaklet_test::TempFolder temp;
  const std::string fresh = temp.path() + "fresh.txt", old = temp.path() + "old.txt";
  WriteText(old, "the previous result\n");
  std::string error;
  EXPECT_FALSE(WriteFileAtomically(fresh, FailingAfter("half of it"), error));
  EXPECT_EQ(error, strerror(ENOSPC));
  EXPECT_FALSE(WriteFileAtomically(old, FailingAfter("half of it"), error));
  EXPECT_EQ(ReadText(old), "the previous result\n");
  // A writer that gives up: its reason is reported, and nothing remains.
  error.clear();
  auto refuse = [](FILE* f, std::string& e) {
    fputs("partial", f);
    e = "the ellipse of region 3 is not finite";
    return false;
  };
  EXPECT_FALSE(WriteFileAtomically(fresh, refuse, error));
  EXPECT_EQ(error, "the ellipse of region 3 is not finite");
  // A writer that runs out of memory half-way: a failure like the others.
  error.clear();
  auto exhausted = [](FILE* f, std::string&) -> bool {
    fputs("partial", f);
    throw std::bad_alloc();
  };
  EXPECT_FALSE(WriteFileAtomically(fresh, exhausted, error));
  EXPECT_FALSE(WriteFileAtomically(old, exhausted, error));
  EXPECT_EQ(error, "out of memory");
  EXPECT_EQ(ReadText(old), "the previous result\n");
  EXPECT_EQ(Names(temp.path()), std::set<std::string>{"old.txt"});
}

TEST(OutputFile, DevicesAreWrittenDirectlyAndFoldersRefused) {
  peaklet_test::TempFolder temp;
  std::string error;
  EXPECT_TRUE(WriteFileAtomically("/dev/null", Text("gone\n"), error)) << error;
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
  EXPECT_FALSE(WriteFileAtomically("/dev/full", Text(std::string(10000, 'x')), error));
  EXPECT_EQ(error, strerror(ENOSPC));
  EXPECT_FALSE(WriteFileAtomically(temp.path(), Text("x"), error));
  EXPECT_EQ(error, strerror(EISDIR));
  EXPECT_FALSE(WriteFileAtomically(temp.path() + "missing/x.txt", Text("x"), error));
  EXPECT_EQ(error, strerror(ENOENT));
  EXPECT_TRUE(Names(temp.path()).empty());
}

TEST(OutputFile, FoldersAreMadeBeforehandOrTheRunIsRefused) {
  peaklet_test::TempFolder temp;
  const std::string& t = temp.path();
  std::string error;
  EXPECT_TRUE(
      PrepareOutputFolders({t + "a/b/c/x.txt", t + "a/y.png", "/dev/null", "plain.txt"}, error))
      << error;
  EXPECT_TRUE(std::filesystem::is_directory(t + "a/b/c"));
  WriteText(t + "file", "");
  EXPECT_FALSE(PrepareOutputFolders({t + "ok/x.txt", t + "file/sub/x.txt"}, error));
  EXPECT_EQ(error, "cannot create the folder '" + t + "file' for '" + t +
                       "file/sub/x.txt': " + strerror(ENOTDIR));
  EXPECT_FALSE(PrepareOutputFolders({t + "a"}, error));
  EXPECT_EQ(error, "cannot write '" + t + "a': " + strerror(EISDIR));
}

}  // namespace
