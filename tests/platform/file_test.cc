// Files and folders through the platform layer, checked against the real
// file system in a temporary folder.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace morrow::platform {
namespace {

using testsupport::TempDir;

// Masks with 0777 so callers compare plain permission bits such as 0600, with no file-type bits. A
// failed stat is recorded as a test failure and then yields 0 from the zeroed struct.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The names in a folder.
std::vector<std::string> namesIn(const std::string& dir) {
  auto names = listDir(dir);
  EXPECT_TRUE(names) << names.error().Text();
  // A listing failure is recorded as a test failure and yields an empty list, so the caller's
  // comparison fails instead of reading an absent value.
  return names ? *names : std::vector<std::string>();
}

// A save over an existing file replaces both its text and its mode. Entries already standing at
// name.json.tmp are not taken as the temporary file: the saves succeed and those entries are left
// as they were.
TEST(WriteFileAtomic, ReplacesWholeOwnerOnlyAndLeavesNothingElse) {
  TempDir dir;
  std::string path = dir / "a.json";
  ASSERT_FALSE(writeFileAtomic(path, "first"));
  // Owner-only even under a umask that would take the owner's write bit.
  mode_t old = ::umask(0277);
  Error err = writeFileAtomic(path, "second");
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(dir.Read("a.json"), "second");
  EXPECT_EQ(modeOf(path), 0600u);
  // Leftovers of an older program (a folder, a file, a link under the old
  // shared temporary name) are neither used nor in the way.
  ASSERT_FALSE(makeDirs(dir / "b.json.tmp"));
  dir.Write("c.json.tmp", "stale");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "d.json.tmp").c_str()), 0);
  for (const char* name : {"b.json", "c.json", "d.json"}) {
    ASSERT_FALSE(writeFileAtomic(dir / name, name)) << name;
    EXPECT_EQ(dir.Read(name), name);
  }
  EXPECT_FALSE(dir.Exists("target"));
  // The stale file keeps its text, so the save neither reused nor removed it.
  EXPECT_EQ(dir.Read("c.json.tmp"), "stale");
  // listDir returns names sorted (see the ListDir test). The expected list holds the three saved
  // files and the three leftovers, and no temporary file of the saves.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a.json", "b.json", "b.json.tmp", "c.json",
                                                         "c.json.tmp", "d.json", "d.json.tmp"}));
}

TEST(WriteFileAtomic, AFailedSaveLeavesThePreviousFileAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir / "a.json";
  ASSERT_FALSE(writeFileAtomic(path, "keep"));

  // The write step fails: the file would outgrow the size limit.
  {
    // With a size limit of 8 bytes, the 64-byte write fails with "file too large". The error names
    // the temporary file, so the failure came before the rename and a.json keeps "keep".
    testsupport::FileSizeLimit limit(8);
    Error err = writeFileAtomic(path, std::string(64, 'x'));
    ASSERT_TRUE(err);
    // The temporary name is the target plus ".tmp-" and a suffix the test does not fix, so only
    // the prefix is checked.
    EXPECT_TRUE(err.Text().starts_with("write " + path + ".tmp-")) << err.Text();
    EXPECT_TRUE(err.Text().ends_with(": file too large")) << err.Text();
  }
  EXPECT_EQ(dir.Read("a.json"), "keep");
  // The partly written temporary file is gone: only a.json is left.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});

  // The rename fails: a folder stands at the name.
  ASSERT_FALSE(makeDirs(dir / "b.json/inside"));
  Error err = writeFileAtomic(dir / "b.json", "lost");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("rename " + (dir / "b.json") + ".tmp-")) << err.Text();
  // The rename error names both the temporary source and the destination, separated by a space.
  EXPECT_TRUE(err.Text().ends_with(" " + (dir / "b.json") + ": is a directory")) << err.Text();
  // The temporary file of the failed rename has been removed as well; b.json here is the folder.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a.json", "b.json"}));

  // The temporary file cannot be made: no folder.
  err = writeFileAtomic(dir / "none/c.json", "lost");
  ASSERT_TRUE(err);
  // The missing parent folder is classed as ErrNotExist, so callers can test the kind instead of
  // the text.
  EXPECT_TRUE(err.Is(core::ErrNotExist)) << err.Text();
}

// Three forked processes and four threads each save 60 times to one path while a reader thread
// keeps reading it. Any read that fails or returns text that is not exactly one writer's full text
// counts as torn.
TEST(WriteFileAtomic, SavesAtOnceNeverTearTheFileNorLeaveTemporaryFiles) {
  TempDir dir;
  const std::string path = dir / "config.json";
  // Each writer always saves its own text: its letter, as many times as its
  // own length. A torn file mixes two texts or stops short.
  auto textOf = [](int writer) { return std::string(30'000 + 7'000 * writer, char('a' + writer)); };
  // Finds the writer from the first letter and compares against that writer's full text; an empty
  // read counts as torn.
  auto whole = [&](const std::string& s) {
    return !s.empty() && s[0] >= 'a' && s[0] <= 'z' && s == textOf(s[0] - 'a');
  };
  // The first save comes before the reader starts, because a read of a missing file fails and
  // would be counted as torn.
  ASSERT_FALSE(writeFileAtomic(path, textOf(0)));

  constexpr int kProcesses = 3, kThreads = 4, kSaves = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before any thread starts, so each child is a copy of a process with
    // a single thread.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      // A child reports failed saves only through its exit code, since its gtest results stay in
      // its own process. _exit skips atexit handlers and the copied test framework's teardown.
      for (int i = 0; i < kSaves; ++i) failed += writeFileAtomic(path, textOf(1 + p)) ? 1 : 0;
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::atomic<bool> writing{true};
  std::atomic<int> failed{0}, torn{0}, reads{0};
  std::thread reader([&] {
    while (writing) {
      auto got = readFile(path);
      if (!got || !whole(*got)) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Threads use writer numbers 4 to 7 (1 + kProcesses + t), so their texts differ from the
    // children's 1 to 3 and from the first save's 0.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i)
        if (writeFileAtomic(path, textOf(1 + kProcesses + t))) ++failed;
    });
  }
  for (auto& w : writers) w.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's saves failed";
  }
  // The reader is stopped only after every thread and child has finished, so it reads throughout
  // all the saves.
  writing = false;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  auto final = readFile(path);
  ASSERT_TRUE(final);
  EXPECT_TRUE(whole(*final));
  // After 420 saves (7 writers × 60), only the target remains and no temporary file is left.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(ReadFile, ReadsWholeAndNamesAMissingFile) {
  TempDir dir;
  // One 'y' at offset 123456 in 200000 bytes, so a read that repeats, skips or stops short of a
  // chunk no longer matches.
  std::string big(200'000, 'x');
  big[123'456] = 'y';
  dir.Write("big", big);
  EXPECT_EQ(readFile(dir / "big").value(), big);
  dir.Write("empty", "");
  EXPECT_EQ(readFile(dir / "empty").value(), "");

  auto missing = readFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrNotExist));
  // Error texts follow the form "operation path: reason".
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none") + ": no such file or directory");
}

TEST(MakeDirs, MakesParentsOwnerOnlyAndRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_FALSE(makeDirs(dir / "a/b/c"));
  ASSERT_FALSE(makeDirs(dir / "a/b/c"));  // existing: no error
  // An intermediate folder made on the way is owner-only too, not just the last one.
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  dir.Write("f", "x");
  Error err = makeDirs(dir / "f/g");
  ASSERT_TRUE(err);
  // The error names "f", the component that is not a folder, rather than the full path f/g.
  EXPECT_EQ(err.Text(), "mkdir " + (dir / "f") + ": not a directory");
}

TEST(File, ReadsWritesAndReadsAtOffsets) {
  TempDir dir;
  std::string path = dir / "f";
  auto f = File::Create(path, 0640);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->path(), path);
  ASSERT_FALSE(f->Write("hello, "));
  ASSERT_FALSE(f->Write("world"));
  ASSERT_FALSE(f->Sync());
  // Only the owner bits are checked, because the group bits asked for by 0640 depend on the umask.
  EXPECT_EQ(modeOf(path) & 0700, 0600u);

  // ReadAt: full reads, short at the end, nothing past it, and the current
  // position stays where the writes left it.
  struct Case {
    int64_t off;
    size_t len;
    std::string want;
  } cases[] = {
      {0, 5, "hello"}, {7, 5, "world"}, {7, 100, "world"}, {12, 4, ""}, {50, 4, ""}, {3, 0, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.len, '\0');
    auto n = f->ReadAt(buf, c.off);
    ASSERT_TRUE(n) << n.error().Text();
    // Only the first *n bytes count, because buf may still hold zeros past them.
    EXPECT_EQ(buf.substr(0, *n), c.want) << c.off << "+" << c.len;
  }
  char one[4];
  // The writes left the position at 12, and none of the ReadAt calls moved it, so Read gets 0
  // bytes.
  EXPECT_EQ(f->Read(one).value(), 0u);  // still at the end

  ASSERT_FALSE(f->Seek(7));
  std::string buf(3, '\0');
  ASSERT_EQ(f->Read(buf).value(), 3u);
  EXPECT_EQ(buf, "wor");
  // Only 2 bytes remain from offset 10. buf's third byte still holds 'r' from the last read, so
  // only the first 2 are compared.
  ASSERT_EQ(f->Read(buf).value(), 2u);
  EXPECT_EQ(buf.substr(0, 2), "ld");

  auto info = f->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 12);
  EXPECT_TRUE(info->isRegular);
  EXPECT_FALSE(info->isDir);

  ASSERT_FALSE(f->Close());
  ASSERT_FALSE(f->Close());  // a second Close does nothing
  // After Close, reads and writes fail with a bad descriptor, and their error texts still carry
  // the path.
  EXPECT_EQ(f->Read(buf).error().Text(), "read " + path + ": bad file descriptor");
  EXPECT_EQ(f->Write("x").Text(), "write " + path + ": bad file descriptor");

  // Create truncates an existing file.
  auto again = File::Create(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Info()->size, 0);
}

TEST(File, CreateNewMakesOnlyANewFile) {
  TempDir dir;
  auto f = File::CreateNew(dir / "new", 0640);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_FALSE(f->Write("x"));
  EXPECT_EQ(modeOf(dir / "new") & 0700, 0600u);

  dir.Write("file", "kept");
  ASSERT_FALSE(makeDirs(dir / "folder"));
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* name : {"new", "file", "folder", "link", "dangling"}) {
    auto again = File::CreateNew(dir / name);
    ASSERT_FALSE(again) << name;
    EXPECT_TRUE(again.error().Is(core::ErrExist)) << name;
    EXPECT_EQ(again.error().Text(), "open " + (dir / name) + ": file exists");
  }
  // The regular file was not truncated by the refused CreateNew.
  EXPECT_EQ(dir.Read("file"), "kept");
  EXPECT_FALSE(dir.Exists("none"));
}

TEST(File, OpenIsReadOnlyAndNamesAMissingFile) {
  TempDir dir;
  dir.Write("f", "abc");
  auto f = File::Open(dir / "f", File::Access::Sequential);
  ASSERT_TRUE(f);
  std::string buf(8, '\0');
  EXPECT_EQ(f->Read(buf).value(), 3u);
  // Open gives a read-only file, so Write returns an error.
  EXPECT_TRUE(f->Write("x"));

  auto missing = File::Open(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none") + ": no such file or directory");

  File none;
  EXPECT_EQ(none.path(), "");
  // A default-constructed File has no path, so its error text has no path after the operation.
  // Close on it is not an error.
  EXPECT_EQ(none.Read(buf).error().Text(), "read: bad file descriptor");
  EXPECT_FALSE(none.Close());

  File moved = std::move(*f);
  EXPECT_EQ(moved.path(), dir / "f");
  // The moved-to File keeps the path and the open descriptor: a ReadAt at offset 1 of "abc" reads
  // 2 bytes.
  EXPECT_EQ(moved.ReadAt(buf, 1).value(), 2u);
}

TEST(File, OpenRefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  // With no writer ever attached, an open that waited for one would hang the test. The FIFO and
  // /dev/null must be refused as not regular files.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer ever comes
  ASSERT_FALSE(makeDirs(dir / "folder"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir / "fifo", "open " + (dir / "fifo") + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {dir / "folder", "open " + (dir / "folder") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto f = File::Open(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().Text(), c.want);
    auto whole = readFile(c.path);
    ASSERT_FALSE(whole) << c.path;
    // readFile refuses the same three paths with the same texts as File::Open.
    EXPECT_EQ(whole.error().Text(), c.want);
  }
}

TEST(File, AppendsKeepWhatWasThereAndLandWhole) {
  TempDir dir;
  dir.Write("log", "old\n");
  auto a = File::OpenAppend(dir / "log");
  auto b = File::OpenAppend(dir / "log");
  ASSERT_TRUE(a && b);
  std::vector<std::thread> writers;
  for (File* f : {&*a, &*b}) {
    writers.emplace_back([f, tag = f == &*a ? 'a' : 'b'] {
      // Each line is 100 tag letters plus a newline, 101 bytes. A failed ASSERT here only leaves
      // this thread's lambda.
      for (int i = 0; i < 200; i++) ASSERT_FALSE(f->Write(std::string(100, tag) + "\n"));
    });
  }
  for (auto& t : writers) t.join();
  std::string text = dir.Read("log");
  ASSERT_TRUE(text.starts_with("old\n"));
  // 4 bytes of "old\n" plus 2 writers × 200 lines × 101 bytes = 40404 bytes. The loop below then
  // needs every 101-byte slot from offset 4 to be one whole line, so no append was split or
  // written over another.
  ASSERT_EQ(text.size(), 4u + 400 * 101);
  for (size_t pos = 4; pos < text.size(); pos += 101) {
    std::string line = text.substr(pos, 101);
    EXPECT_TRUE(line == std::string(100, 'a') + "\n" || line == std::string(100, 'b') + "\n") << pos;
  }

  // A new file is owner-only.
  ASSERT_TRUE(File::OpenAppend(dir / "new.log"));
  // The full 0777 bits are checked: a file made by OpenAppend is exactly 0600.
  EXPECT_EQ(modeOf(dir / "new.log"), 0600u);
}

TEST(FileInfo, SizeTimeKindAndIdentity) {
  TempDir dir;
  dir.Write("f", "12345");
  // A known modification time, with nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);

  auto info = fileInfo(dir / "f");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->size, 5);
  // modTime is in nanoseconds: 1700000000 × 10^9 + 123456789 = 1700000000123456789.
  EXPECT_EQ(info->modTime, 1'700'000'000'123'456'789);
  EXPECT_TRUE(info->isRegular);
  EXPECT_FALSE(info->isDir);

  auto folder = fileInfo(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isDir);
  EXPECT_FALSE(folder->isRegular);

  // The same file under another name keeps its id; another file has another.
  auto opened = File::Open(dir / "f");
  ASSERT_TRUE(opened);
  ASSERT_FALSE(renameFile(dir / "f", dir / "g"));
  EXPECT_EQ(fileInfo(dir / "g")->id, info->id);
  EXPECT_EQ(opened->Info()->id, info->id);
  dir.Write("f", "12345");
  // The old file still exists as "g", so the new "f" cannot share its id.
  EXPECT_NE(fileInfo(dir / "f")->id, info->id);

  auto missing = fileInfo(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "stat " + (dir / "none") + ": no such file or directory");
}

TEST(ListDir, NamesInOrderWithoutDotEntries) {
  TempDir dir;
  for (const char* name : {"b.patch", "a", "c d", ".hidden"}) dir.Write(std::string("x/") + name, "");
  ASSERT_FALSE(makeDirs(dir / "x/sub"));
  auto names = listDir(dir / "x");
  ASSERT_TRUE(names) << names.error().Text();
  // Names are sorted bytewise, so ".hidden" ('.' sorts below letters) comes first and the space in
  // "c d" is kept. The sub folder is listed, while "." and ".." are not.
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "b.patch", "c d", "sub"}));

  ASSERT_FALSE(makeDirs(dir / "empty"));
  EXPECT_TRUE(listDir(dir / "empty").value().empty());

  struct Case {
    std::string path, want;
  } failures[] = {
      {dir / "none", "open " + (dir / "none") + ": no such file or directory"},
      {dir / "x/a", "open " + (dir / "x/a") + ": not a directory"},
  };
  for (const auto& c : failures) {
    auto r = listDir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(SyncDir, FlushesAFolderAndNamesWhatIsNotOne) {
  TempDir dir;
  // Syncing the folder itself succeeds; a file or a missing path fails at the open step.
  EXPECT_FALSE(syncDir(dir.path()));
  dir.Write("f", "x");
  EXPECT_EQ(syncDir(dir / "f").Text(), "open " + (dir / "f") + ": not a directory");
  Error missing = syncDir(dir / "none");
  EXPECT_TRUE(missing.Is(core::ErrNotExist));
  EXPECT_EQ(missing.Text(), "open " + (dir / "none") + ": no such file or directory");
}

TEST(RenameAndRemove, ReplaceInOneStepAndNameTheirFailures) {
  TempDir dir;
  dir.Write("new", "new");
  dir.Write("old", "old");
  ASSERT_FALSE(renameFile(dir / "new", dir / "old"));
  EXPECT_EQ(dir.Read("old"), "new");
  EXPECT_FALSE(dir.Exists("new"));
  // The source is already gone, so the second rename fails. Its error names both paths.
  Error err = renameFile(dir / "new", dir / "old");
  EXPECT_TRUE(err.Is(core::ErrNotExist));
  EXPECT_EQ(err.Text(), "rename " + (dir / "new") + " " + (dir / "old") + ": no such file or directory");

  ASSERT_FALSE(remove(dir / "old"));
  EXPECT_FALSE(dir.Exists("old"));
  err = remove(dir / "old");
  EXPECT_TRUE(err.Is(core::ErrNotExist));
  EXPECT_EQ(err.Text(), "remove " + (dir / "old") + ": no such file or directory");

  // A folder is not removed, even an empty one.
  ASSERT_FALSE(makeDirs(dir / "folder"));
  err = remove(dir / "folder");
  ASSERT_TRUE(err);
  // Removing a folder fails with an error other than ErrNotExist, and the folder stays.
  EXPECT_FALSE(err.Is(core::ErrNotExist));
  EXPECT_TRUE(dir.Exists("folder"));
}

}  // namespace
}  // namespace morrow::platform
