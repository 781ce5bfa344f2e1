// Whole-or-nothing output files and the interrupt clean-up of their temporaries.
#include "atomic_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "image_io.h"

namespace rqfx {
namespace fs = std::filesystem;

namespace {

// One listed temporary.  The handler may read a slot while another thread changes
// it, so every field is an atomic and `state` carries a generation: the handler
// copies the fields between two loads of `state` and uses the copy only when both
// loads agree and say the slot is armed.
struct Slot {
  static constexpr uint64_t kFree = 0, kBusy = 1, kArmed = 2;
  std::atomic<uint64_t> state{0};  // generation << 2 | kFree, kBusy or kArmed
  std::atomic<int> dir_fd{-1};
  std::atomic<uint64_t> name[TemporaryFiles::kNameBytes / 8] = {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

Slot g_slots[TemporaryFiles::kSlots];

uint64_t NextState(uint64_t state, uint64_t kind) { return ((state >> 2) + 1) << 2 | kind; }

void HandleInterrupt(int sig) {
  const int saved = errno;
  TemporaryFiles::UnlinkAll();
  errno = saved;
  // The handler was reset to the default on entry (SA_RESETHAND): the signal, held
  // while this runs, ends the process as soon as the handler returns.
  ::raise(sig);
}

std::string ErrnoText(int err) { return std::strerror(err); }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A short random name for a temporary: ".rqfx-" and ten letters or digits.
std::string TempName() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint32_t> counter{0};
  unsigned char bytes[10];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet: the name only has to be unlikely to exist, and O_EXCL makes
    // a clash a retry, never a shared file.
    uint64_t v = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                 (uint64_t{counter.fetch_add(1)} << 32) ^ reinterpret_cast<uintptr_t>(&bytes);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string name = ".rqfx-";
  for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
  return name;
}

}  // namespace

void InstallInterruptCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = HandleInterrupt;
      sigemptyset(&sa.sa_mask);
      // No clean-up runs twice at once: the other signals wait for this one.
      sigaddset(&sa.sa_mask, SIGINT);
      sigaddset(&sa.sa_mask, SIGTERM);
      sigaddset(&sa.sa_mask, SIGHUP);
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

int TemporaryFiles::Add(int dir_fd, const char* name) {
  const size_t len = std::strlen(name);
  if (len >= kNameBytes) return -1;
  uint64_t words[kNameBytes / 8] = {};
  std::memcpy(words, name, len);
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    uint64_t st = s.state.load(std::memory_order_relaxed);
    if ((st & 3) != Slot::kFree) continue;
    if (!s.state.compare_exchange_strong(st, NextState(st, Slot::kBusy), std::memory_order_acquire))
      continue;
    s.dir_fd.store(dir_fd, std::memory_order_relaxed);
    for (size_t w = 0; w < kNameBytes / 8; ++w)
      s.name[w].store(words[w], std::memory_order_relaxed);
    s.state.store(NextState(NextState(st, Slot::kBusy), Slot::kArmed), std::memory_order_release);
    return i;
  }
  return -1;
}

void TemporaryFiles::Remove(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  Slot& s = g_slots[slot];
  const uint64_t st = s.state.load(std::memory_order_relaxed);
  s.state.store(NextState(st, Slot::kBusy), std::memory_order_release);
  s.dir_fd.store(-1, std::memory_order_relaxed);
  s.state.store(NextState(NextState(st, Slot::kBusy), Slot::kFree), std::memory_order_release);
}

void TemporaryFiles::UnlinkAll() {
  for (Slot& s : g_slots) {
    const uint64_t before = s.state.load(std::memory_order_acquire);
    if ((before & 3) != Slot::kArmed) continue;
    // Acquire loads keep the second look at the state after them (a fence would
    // do the same, but ThreadSanitizer cannot follow fences).
    const int dir_fd = s.dir_fd.load(std::memory_order_acquire);
    uint64_t words[kNameBytes / 8];
    for (size_t w = 0; w < kNameBytes / 8; ++w)
      words[w] = s.name[w].load(std::memory_order_acquire);
    if (s.state.load(std::memory_order_relaxed) != before) continue;  // changed meanwhile
    char name[kNameBytes];
    std::memcpy(name, words, sizeof name);
    name[kNameBytes - 1] = '\0';
    ::unlinkat(dir_fd, name, 0);
  }
}

int TemporaryFiles::Count() {
  int n = 0;
  for (const Slot& s : g_slots) n += (s.state.load(std::memory_order_acquire) & 3) == Slot::kArmed;
  return n;
}

std::string ResolveOutputPath(const std::string& path) {
  fs::path p(path);
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || st.type() != fs::file_type::symlink) return p.string();
    if (hops == 40) throw ImageError("cannot write " + Quoted(path) + ": too many symbolic links");
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) throw ImageError("cannot write " + Quoted(path) + ": " + ec.message());
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
}

AtomicOutput::AtomicOutput(const std::string& path) : path_(path) {
  target_ = ResolveOutputPath(path);
  const fs::path target(target_);
  target_name_ = target.filename().string();
  if (target_name_.empty() || target_name_ == "." || target_name_ == "..")
    throw ImageError("output " + Quoted(path) + " names no file");
  const std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0 && errno == EACCES)  // a folder we may write but not list
    dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0)
    throw ImageError("cannot write " + Quoted(path) + ": folder " + Quoted(dir) + ": " +
                     ErrnoText(errno));

  // The mode the new file gets: the old file's, or what a new file gets.
  mode_t mode;
  struct stat old {};
  if (::fstatat(dir_fd_, target_name_.c_str(), &old, 0) == 0) {
    if (!S_ISREG(old.st_mode)) {
      Discard();
      throw ImageError("cannot write " + Quoted(path) + ": it exists and is not a regular file");
    }
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_name_ = TempName();
    // Listed before it exists, so no moment passes with an unlisted file; a name
    // that turns out to be taken is unlisted again before the next try.
    slot_ = TemporaryFiles::Add(dir_fd_, temp_name_.c_str());
    if (slot_ < 0) {
      Discard();
      throw ImageError("cannot write " + Quoted(path) + ": too many outputs open at once");
    }
    fd_ = ::openat(dir_fd_, temp_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int err = errno;
      TemporaryFiles::Remove(slot_);
      slot_ = -1;
      if (err != EEXIST) {
        Discard();
        throw ImageError("cannot write " + Quoted(path) + ": " + ErrnoText(err));
      }
    }
  }
  if (fd_ < 0) {
    Discard();
    throw ImageError("cannot write " + Quoted(path) + ": no free temporary name");
  }
  if (::fchmod(fd_, mode) != 0) Fail(errno);
}

AtomicOutput::~AtomicOutput() { Discard(); }

void AtomicOutput::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_ && slot_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  if (slot_ >= 0) TemporaryFiles::Remove(slot_);
  slot_ = -1;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

void AtomicOutput::Fail(int err) {
  if (error_.empty()) error_ = ErrnoText(err);
}

bool AtomicOutput::WriteAt(const void* data, size_t size, int64_t offset) {
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      return false;
    }
    if (n == 0) {
      Fail(ENOSPC);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

size_t AtomicOutput::ReadAt(void* data, size_t size, int64_t offset) {
  if (fd_ < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int64_t AtomicOutput::Size() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void AtomicOutput::Commit() {
  const auto fail = [&](const std::string& why) {
    Discard();
    throw ImageError("cannot write " + Quoted(path_) + ": " + why);
  };
  if (fd_ < 0) fail(error_.empty() ? "the file is closed" : error_);
  if (!error_.empty()) fail(error_);
  // Data a full or failing disk could not take shows here at the latest.
  if (::fsync(fd_) != 0) fail(ErrnoText(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(ErrnoText(errno));
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0)
    fail(ErrnoText(errno));
  committed_ = true;
  // The rename itself reaches the disk with the folder; the file is in place
  // whatever this says, so its result is not an error of the write.
  ::fsync(dir_fd_);
  Discard();
}

}  // namespace rqfx
