// libpng's errors and warnings, kept per thread (see the header).
#include "codec_messages.h"

#include <dlfcn.h>
#include <png.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <utility>

namespace rqfx {
namespace {

// A plain buffer: the error handler leaves by longjmp, so it holds nothing that
// needs destroying.
thread_local char t_error[256];
std::atomic<bool> g_captured{false};

void KeepError(png_const_charp message) {
  std::snprintf(t_error, sizeof t_error, "%s", message ? message : "");
}

// As libpng's default handler does after printing: back to the caller's setjmp.
[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  KeepError(message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// A caller's own error handler may only record the message and return, and libpng
// then runs its default handler, which prints.  Such a handler is called through a
// trampoline that leaves by longjmp when it returns.  A trampoline serves one
// handler function (the image library has one or two); the slots are taken once
// and never given back, so the handlers in use never change under a caller.
constexpr int kSlots = 8;
std::array<std::atomic<png_error_ptr>, kSlots> g_handlers{};

template <int N>
[[noreturn]] void Trampoline(png_structp png, png_const_charp message) {
  KeepError(message);
  if (const png_error_ptr handler = g_handlers[N].load(std::memory_order_acquire))
    handler(png, message);  // records the message, or leaves by longjmp itself
  png_longjmp(png, 1);
}

template <int... N>
constexpr std::array<png_error_ptr, kSlots> MakeTrampolines(std::integer_sequence<int, N...>) {
  return {&Trampoline<N>...};
}
constexpr std::array<png_error_ptr, kSlots> kTrampolines =
    MakeTrampolines(std::make_integer_sequence<int, kSlots>{});

png_error_ptr QuietError(png_error_ptr handler) {
  if (!handler) return OnError;
  for (int i = 0; i < kSlots; ++i) {
    if (kTrampolines[i] == handler) return handler;  // ours already
    png_error_ptr expected = nullptr;
    if (g_handlers[i].compare_exchange_strong(expected, handler, std::memory_order_acq_rel) ||
        expected == handler)
      return kTrampolines[i];
  }
  return handler;  // more handlers than slots: theirs as they are
}

png_error_ptr QuietWarning(png_error_ptr handler) { return handler ? handler : OnWarning; }

// libpng's own definition, the next one after ours.
template <class Fn>
Fn Next(const char* name) {
  void* f = ::dlvsym(RTLD_NEXT, name, "PNG16_0");
  if (!f) f = ::dlsym(RTLD_NEXT, name);
  return reinterpret_cast<Fn>(f);
}

using CreateFn = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);

png_structp Create(CreateFn next, png_const_charp version, png_voidp error_ptr,
                   png_error_ptr error_fn, png_error_ptr warn_fn) {
  if (!next) return nullptr;  // libpng not loaded: the caller reports a failure
  g_captured.store(true, std::memory_order_relaxed);
  return next(version, error_ptr, QuietError(error_fn), QuietWarning(warn_fn));
}

}  // namespace

std::string TakeCodecError() {
  std::string s = t_error;
  t_error[0] = '\0';
  return s;
}

bool CodecMessagesCaptured() { return g_captured.load(std::memory_order_relaxed); }

}  // namespace rqfx

extern "C" {

png_structp png_create_read_struct(png_const_charp version, png_voidp error_ptr,
                                   png_error_ptr error_fn, png_error_ptr warn_fn) {
  static const auto next = rqfx::Next<rqfx::CreateFn>("png_create_read_struct");
  return rqfx::Create(next, version, error_ptr, error_fn, warn_fn);
}

png_structp png_create_write_struct(png_const_charp version, png_voidp error_ptr,
                                    png_error_ptr error_fn, png_error_ptr warn_fn) {
  static const auto next = rqfx::Next<rqfx::CreateFn>("png_create_write_struct");
  return rqfx::Create(next, version, error_ptr, error_fn, warn_fn);
}

void png_set_error_fn(png_structrp png, png_voidp error_ptr, png_error_ptr error_fn,
                      png_error_ptr warn_fn) {
  using SetFn = void (*)(png_structrp, png_voidp, png_error_ptr, png_error_ptr);
  static const auto next = rqfx::Next<SetFn>("png_set_error_fn");
  if (next) next(png, error_ptr, rqfx::QuietError(error_fn), rqfx::QuietWarning(warn_fn));
}

}  // extern "C"
