// Output files that appear whole or not at all, and the clean-up of their
// temporaries when the process is interrupted.
//
// An AtomicOutput writes into a temporary file beside the target and renames it
// over the target only when every write, the flush to disk and the close have
// succeeded; on any failure, or when it is destroyed uncommitted, the temporary is
// removed and the target is untouched.  Many may be open at once, on any threads
// (one per frame being written).
//
// Replacing a file keeps its permission bits.  A target that is a symbolic link is
// written through: the file the link leads to is replaced and the link stays.  The
// new file is a new inode, so other hard links to the old file keep the old
// contents.  Temporary names are short and fixed in length (".rqfx-" and ten
// random characters), so any legal target name works.
//
// Every open temporary is listed in a process-wide table.  InstallInterruptCleanup
// makes SIGINT, SIGTERM and SIGHUP remove the listed files before the process ends
// by the signal as it would have without the handler.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rqfx {

// Installs the handlers once; later calls do nothing.  A signal that is ignored
// when this is called (nohup, a background job) stays ignored.
void InstallInterruptCleanup();

// The process-wide table of temporaries an interrupt removes.  Entries name a file
// by a directory descriptor and a short name, so the table holds no long paths and
// the signal handler only loads atomics and calls unlinkat.
class TemporaryFiles {
 public:
  static constexpr int kSlots = 256;
  static constexpr size_t kNameBytes = 32;  // name and its terminating zero

  // Lists the file; returns the slot, or -1 when the table is full or the name too
  // long.  The directory descriptor must stay open until Remove.
  static int Add(int dir_fd, const char* name);
  static void Remove(int slot);
  // Unlinks every listed file (async-signal-safe; what the handler runs).
  static void UnlinkAll();
  // Files listed now (for tests).
  static int Count();
};

// The file name that `path` finally refers to: symbolic links followed (relative
// ones from their own folder), up to 40 of them.  A path that does not exist, or a
// link whose end does not exist, gives the name that opening it for writing would
// create.  Throws ImageError for a loop of links.
std::string ResolveOutputPath(const std::string& path);

class AtomicOutput {
 public:
  // Creates the temporary in the folder of the target (after following links).
  // Throws ImageError (naming `path`) when the folder cannot be opened or written,
  // or the target exists and is not a regular file.
  explicit AtomicOutput(const std::string& path);
  ~AtomicOutput();  // removes the temporary unless committed
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // Writes at an offset; false (with error() set) on failure.  Short writes and
  // EINTR are retried.
  bool WriteAt(const void* data, size_t size, int64_t offset);
  size_t ReadAt(void* data, size_t size, int64_t offset);
  int64_t Size() const;

  // Flushes the file to disk, closes it and renames it over the target.  Throws
  // ImageError (naming the target) when any step fails or a write failed before.
  void Commit();

  const std::string& path() const { return path_; }      // as given
  const std::string& target() const { return target_; }  // after following links
  const std::string& temp_name() const { return temp_name_; }
  // The first failure (errno text), empty while all went well.
  const std::string& error() const { return error_; }

 private:
  void Fail(int err);
  void Discard();
  std::string path_, target_, target_name_, temp_name_, error_;
  int dir_fd_ = -1;
  int fd_ = -1;
  int slot_ = -1;
  bool committed_ = false;
};

}  // namespace rqfx
