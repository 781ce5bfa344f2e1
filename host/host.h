// Our host: loads one effect module and plays the compositing host's part for it,
// faithfully enough that every command, callback and suite the effects rely on is
// exercised for real.  Used by the rqfx command and by every test.
//
// One Host drives one loaded module.  It owns the parameter table the module
// defined in PARAMS_SETUP and the current values, and renders one frame at a time
// through the plain path (8 and 16 bits) or the smart path (8, 16, float).  After
// each frame it reports handles and worlds the module left behind.  Tests attach
// a Probe (probe.h) to see and fail any call, and drive commands one by one
// through the protected interface.
//
// Each callback finds its host from its own arguments, as a real host's do: the
// effect reference, the handle, or the world record (a world's depth and maker
// travel in the record itself, see WorldTag).  The few suite functions whose
// arguments name no host (host_new_handle, AcquireSuite and ReleaseSuite,
// RegisterWithAEGP, AEGP_New, sprintf and strcpy) belong to the command that the
// calling thread is running; called outside any command they still work, with
// nothing recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../RQ_Effects/framework/ae_api.h"
#include "probe.h"

namespace rqhost {

enum class Depth { k8 = 8, k16 = 16, k32 = 32 };
enum class RenderPath { kSmart, kPlain };

inline size_t PixelSize(Depth d) { return d == Depth::k8 ? 4 : d == Depth::k16 ? 8 : 16; }
inline AEGP_WorldType WorldTypeOf(Depth d) {
  return d == Depth::k8    ? AEGP_WorldType_8
         : d == Depth::k16 ? AEGP_WorldType_16
                           : AEGP_WorldType_32;
}
inline PF_PixelFormat PixelFormatOf(Depth d) {
  return d == Depth::k8    ? PF_PixelFormat_ARGB32
         : d == Depth::k16 ? PF_PixelFormat_ARGB64
                           : PF_PixelFormat_ARGB128;
}

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host's own field of a world record (reserved0 points at it): the world's
// depth, and for a work world the host that made it.  Copies of a record, and
// parts of a world described by copies (rq::SubWorld), carry it along, so the
// host needs nothing beyond a record to know the world.  A record the host did
// not make has none, and callbacks refuse it.
struct WorldTag {
  static constexpr uint32_t kMagic = 0x52515754;  // "RQWT"
  uint32_t magic;
  Depth depth;
  const void* maker;  // the Host::Impl of a work world's host; null otherwise
};
const WorldTag* TagOf(const PF_EffectWorld& world);

// A world whose pixels the host owns.  Rows are padded (rowbytes is always larger
// than width x pixel size) and the padding is filled with a marker, so stride
// mistakes show.  The extent hint defaults to the whole world.
class World {
 public:
  World() = default;
  World(Depth depth, A_long width, A_long height, A_long pad_pixels = 3);
  World(World&&) noexcept;
  World& operator=(World&&) noexcept;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();

  Depth depth() const { return depth_; }
  A_long width() const { return def_.width; }
  A_long height() const { return def_.height; }
  A_long rowbytes() const { return def_.rowbytes; }
  PF_EffectWorld& def() { return def_; }
  const PF_EffectWorld& def() const { return def_; }
  void set_extent_hint(const PF_LRect& r) { def_.extent_hint = r; }

  template <class Pixel>
  Pixel& at(A_long x, A_long y) {
    return *reinterpret_cast<Pixel*>(static_cast<char*>(def_.data) +
                                     static_cast<std::ptrdiff_t>(y) * def_.rowbytes +
                                     static_cast<std::ptrdiff_t>(x) * sizeof(Pixel));
  }
  template <class Pixel>
  const Pixel& at(A_long x, A_long y) const {
    return const_cast<World*>(this)->at<Pixel>(x, y);
  }
  char* row_bytes(A_long y) {
    return static_cast<char*>(def_.data) + static_cast<std::ptrdiff_t>(y) * def_.rowbytes;
  }
  const char* row_bytes(A_long y) const { return const_cast<World*>(this)->row_bytes(y); }

  // Equal pixel bytes over width x height (padding ignored).
  bool SamePixels(const World& other) const;
  // True when every row's padding still holds the marker.
  bool PaddingIntact() const;
  World Clone() const;
  void Fill(const void* pixel);  // every pixel set to *pixel (of this depth)

 private:
  void Release();
  Depth depth_ = Depth::k8;
  PF_EffectWorld def_{};
  char* storage_ = nullptr;
};

// What the module left behind at the end of a frame.
struct LeakReport {
  int handles = 0;         // handles not disposed
  int locked_handles = 0;  // handles still locked
  int worlds = 0;          // AEGP worlds not disposed
  int suites = 0;          // suites acquired and not released
  int layers = 0;          // layer pixels checked out and not checked in
  bool any() const { return handles || worlds || suites || layers; }
  std::string ToString() const;
};

// One key of an animated parameter: its value from `time` on (in the host's time
// units, 1/time_scale seconds).  Between two keys sliders and colours move linearly
// (whole-number sliders and 8-bit colour channels round to nearest); popups and
// checkboxes hold a key's value until the next key.  Before the first key and after
// the last their values hold.
struct ParamKey {
  A_long time = 0;
  double number = 0;  // float slider, slider, popup or checkbox value
  PF_Pixel color{};   // colour value
  PF_PixelFloat float_color{};
  bool has_float_color = false;  // otherwise the float colour is color / 255
};

// A parameter as the module defined it; strings the definition pointed to are
// copied so the table outlives nothing it should not.
struct ParamEntry {
  PF_ParamDef def{};             // as defined (defaults)
  PF_ParamDef value{};           // current value, handed to the module
  std::string choices;           // popup choices "a|b"
  std::string label;             // checkbox label
  std::string group;             // name of the enclosing group (raw bytes), empty at top level
  PF_PixelFloat float_color{};   // the float form of a colour parameter
  bool has_float_color = false;  // set explicitly; otherwise derived from the 8-bit value
  std::vector<ParamKey> keys;    // animated when not empty, by ascending time
};

class Host {
 public:
  // `probe` (tests) sees every call of the module; it must outlive the host.
  explicit Host(const std::string& module_path, Probe* probe = nullptr);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs ABOUT, GLOBAL_SETUP and PARAMS_SETUP; throws HostError when one fails.
  void Setup();

  // The set-up commands one by one.
  PF_Err About(std::string* text);
  PF_Err GlobalSetup();
  PF_Err ParamsSetup();

  const std::string& module_path() const { return module_path_; }
  const std::string& about() const { return about_; }
  A_u_long version() const { return out_.my_version; }
  A_long out_flags() const { return out_.out_flags; }
  A_long out_flags2() const { return out_.out_flags2; }
  A_long num_params() const { return out_.num_params; }
  std::string match_name() const;  // first line of the About text

  // Index 0 is the input layer.
  std::vector<ParamEntry>& params() { return params_; }
  const std::vector<ParamEntry>& params() const { return params_; }
  // The setters give a parameter one value for all times (dropping its keys).
  void SetFloat(int index, double v);
  void SetInt(int index, A_long v);      // slider, popup, checkbox
  void SetColor(int index, PF_Pixel c);  // float form follows as c / 255
  void SetFloatColor(int index, PF_PixelFloat c);
  // Animates a parameter (keys sorted here; two keys at one time throw HostError).
  void SetKeys(int index, std::vector<ParamKey> keys);
  void ResetToDefaults();
  // The value of a parameter at `time` in units of 1/time_scale seconds (0: the
  // host's scale), and the float form of a colour there: what checkout_param hands
  // out for that time.
  PF_ParamDef ValueAt(int index, A_long time, A_u_long time_scale,
                      PF_PixelFloat* float_color = nullptr) const;

  // The time of the frame the next Render draws: in_data's current_time becomes
  // frame x time_step (time_step and time_scale stay as set: 1/24 s a frame).
  void SetFrame(A_long frame) { in_.current_time = FrameTime(frame); }
  A_long FrameTime(A_long frame) const { return frame * in_.time_step; }

  // Renders one frame: output gets the effect of input.  The output's extent hint
  // is the one handed to the module.  Returns the module's error; message() then
  // holds return_msg.
  PF_Err Render(World& input, World& output, RenderPath path);

  const std::string& message() const { return message_; }
  LeakReport Leaks() const;

  struct Impl;

 protected:
  // For tests that drive the module command by command.
  PF_Err Command(PF_Cmd cmd, PF_LayerDef* output = nullptr, void* extra = nullptr);
  // Makes worlds the current frame's input and output for commands driven through
  // Command() (Render does this itself).  nullptr unbinds.
  void BindFrame(World* input, World* output);
  // Runs f as a call from within a command of this host would run.
  void RunInCommand(const std::function<void()>& f);
  PF_OutData& out_data() { return out_; }
  PF_InData& in_data() { return in_; }
  // The host API version reported in in_data->version.
  void SetApiVersion(A_short major, A_short minor);

 private:
  std::string module_path_;
  void* module_ = nullptr;
  PF_EntryPointFunc entry_ = nullptr;
  PF_InData in_{};
  PF_OutData out_{};
  std::string about_;
  std::string message_;
  std::vector<ParamEntry> params_;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

// The host's smart-render callback tables, for tests that build their own extra
// records and drive PF_Cmd_SMART_PRE_RENDER / PF_Cmd_SMART_RENDER through Command().
PF_PreRenderCallbacks* PreRenderCallbacks();
PF_SmartRenderCallbacks* SmartRenderCallbacks();

// Shift-JIS (code page 932) <-> UTF-8, for parameter names.  Bytes that do not
// convert come out as U+FFFD (or '?' the other way).
std::string ShiftJisToUtf8(const std::string& sjis);
std::string Utf8ToShiftJis(const std::string& utf8);

// The host's fast blur on a world of the given depth; also what AEGP_FastBlur runs.
PF_Err FastBlur(PF_EffectWorld& world, Depth depth, double radius, PF_ModeFlags mode,
                PF_Quality quality);

// The host's sub-pixel samplers: exact at integer positions, bilinear between,
// zero outside the world.
PF_Err SubpixelSample8(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel* out);
PF_Err SubpixelSample16(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel16* out);
PF_Err SubpixelSampleFloat(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out);

// The threads the host's own work (frame-sized copies and clears, the fast blur)
// may use.  n >= 1 fixes the count (the blur then uses exactly that many);
// n <= 0 restores the default: the environment variable RQHOST_THREADS when it
// holds a positive number, otherwise the processors this process may run on
// (its CPU affinity), the blur taking fewer for small worlds.  No result depends
// on the count.  FixedHostThreads() is the count fixed by SetHostThreads, or 0.
void SetHostThreads(int n);
int HostThreads();
int FixedHostThreads();

// The host's copy of a rectangle between two worlds of one depth: a plain copy on
// the calling thread, or, with `threaded`, frame-sized copies spread over a few
// threads (what the copy callback does).
void CopyRect(const PF_EffectWorld& src, PF_EffectWorld& dst, const PF_Rect& src_r,
              const PF_Rect& dst_r, size_t pixel_size, bool threaded = false);

}  // namespace rqhost
