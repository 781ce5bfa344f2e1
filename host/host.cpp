// The host side of the effect API: module loading, the command sequence, every
// callback and suite the effects use, and the bookkeeping that lets tests see what
// a module left behind.
#include "host.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace rqhost {

// ---------------------------------------------------------------------------
// Bookkeeping.  Every handle and work world records the host that made it; each
// host keeps its own, so a callback finds everything from its arguments.

struct HandleRec {
  void* block = nullptr;  // must stay the first member: a PF_Handle points here
  // The size as asked for, not as allocated: a request for 0 bytes still gets a one-byte block,
  // while HandleSize answers 0.
  size_t size = 0;
  // Locks minus unlocks, never below zero; Leaks() counts a handle as locked while this is above
  // zero. It is kept up just for handles that have an owner.
  int locks = 0;
  // Null when the handle was made outside any command. Such a handle is in no table, reaches no
  // probe, and lives until DisposeHandle frees it.
  Host::Impl* owner = nullptr;
};

// An AEGP_WorldH is the address of this record, and the world's reserved0 points at the tag inside
// it. The record must therefore keep its address for life, which is why the table holds it through
// a unique_ptr.
struct AegpWorldRec {
  WorldTag tag{WorldTag::kMagic, Depth::k8, nullptr};
  World world;
  Host::Impl* owner = nullptr;
};

struct Host::Impl {
  Host* host = nullptr;
  Probe* probe = nullptr;
  // Points into the host's own out_, so TextBound can recognise the message buffer by comparing
  // addresses.
  const char* return_msg = nullptr;  // the host's out_data.return_msg
  // Set by BindFrame and not owned. It is null between frames, and the layer callbacks then refuse
  // to hand out pixels.
  World* input = nullptr;            // the frame being rendered
  World* output = nullptr;
  std::mutex mutex;  // the records below, from whichever thread the module calls
  // Keyed by the record's own address, which is also the PF_Handle the module holds, so a lookup
  // needs no conversion beyond a cast.
  std::unordered_map<HandleRec*, std::unique_ptr<HandleRec>> handles;
  std::unordered_map<AegpWorldRec*, std::unique_ptr<AegpWorldRec>> worlds;
  // An entry stays after its count returns to 0, and goes negative when a suite is released more
  // often than it was acquired. Leaks() skips the zeros.
  std::map<std::string, int> suites;    // acquired minus released, by name
  int layers_out = 0;                   // pixel checkouts not checked in
  // The innermost group is last. HostAddParam pushes and pops it, and ParamsSetup clears it so
  // that a repeated set-up starts at top level.
  std::vector<std::string> groups;      // open group names while defining
  std::vector<std::string> registered;  // AEGP registrations by name
  // The float form of each colour checked out during the current command, at the
  // time it was checked out: what the colour suite answers for that parameter.
  std::unordered_map<A_long, PF_PixelFloat> checked_out_float;

  // Asks the probe about a call; 0 lets it go ahead.
  PF_Err Enter(const CallInfo& call) const { return probe ? probe->Enter(call) : PF_Err_NONE; }
};

namespace {

// The command the calling thread is running, for the calls whose arguments name
// no host.
thread_local Host::Impl* t_command = nullptr;

// Names the host for the calling thread while it lives and puts the previous one back on
// destruction, also when an exception passes through. Saving the previous value lets one host's
// command run inside another's.
class CommandScope {
 public:
  explicit CommandScope(Host::Impl* impl) : prev_(t_command) { t_command = impl; }
  ~CommandScope() { t_command = prev_; }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  Host::Impl* prev_;
};

// With no host there is no probe to ask, so the call goes ahead.
PF_Err Enter(const Host::Impl* impl, const CallInfo& call) {
  return impl != nullptr ? impl->Enter(call) : PF_Err_NONE;
}

Host::Impl* ImplOf(PF_ProgPtr ref) { return reinterpret_cast<Host::Impl*>(ref); }

// The host of a world: its maker (a work world), else the running command's.
Host::Impl* HostOf(const WorldTag* tag) {
  // The maker wins over the running command: a work world used while another host's command runs
  // is still reported to the host that made it. Frame worlds carry no maker and fall through to
  // the thread's command, which may be null.
  if (tag != nullptr && tag->maker != nullptr)
    return const_cast<Host::Impl*>(static_cast<const Host::Impl*>(tag->maker));
  return t_command;
}

// ---------------------------------------------------------------------------
// Util callbacks

// Texts go only into return_msg or a parameter name field; each is bounded by its
// buffer's size so nothing is ever written past it.  Without a command to tell
// return_msg by, the smaller bound holds.
size_t TextBound(const char* dst) {
  // The match is on the exact start of return_msg. A pointer further into that buffer gets the
  // smaller bound.
  if (t_command != nullptr && dst == t_command->return_msg) return PF_MAX_EFFECT_MSG_LEN + 1;
  return PF_MAX_EFFECT_PARAM_NAME_LEN + 1;
}

A_long HostSprintf(A_char* buffer, const A_char* format, ...) {
  if (Enter(t_command, CallInfo{Call::kSprintf}) != PF_Err_NONE) return 0;
  va_list ap;
  va_start(ap, format);
  // vsnprintf always terminates within the bound but returns the length the whole text would have
  // had, so the result can be larger than what was stored.
  int n = std::vsnprintf(buffer, TextBound(buffer), format, ap);
  va_end(ap);
  return n;
}

A_char* HostStrcpy(A_char* dest, const A_char* src) {
  if (Enter(t_command, CallInfo{Call::kStrcpy}) != PF_Err_NONE) return dest;
  size_t bound = TextBound(dest);
  size_t n = std::strlen(src);
  // Leaves room for the terminator: a text of exactly PF_MAX_EFFECT_PARAM_NAME_LEN characters fits
  // a name field whole, and one character more is cut.
  if (n >= bound) n = bound - 1;
  std::memcpy(dest, src, n);
  dest[n] = '\0';
  return dest;
}

PF_Err HostCopy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                PF_Rect* dst_r) {
  if (PF_Err err = Enter(ImplOf(ref), CallInfo{Call::kCopy})) return err;
  if (src == nullptr || dst == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const WorldTag* ts = TagOf(*src);
  const WorldTag* td = TagOf(*dst);
  // One pixel size serves both sides of the copy, so worlds of different depths are refused, as
  // are records without a host tag.
  if (ts == nullptr || td == nullptr || ts->depth != td->depth) return PF_Err_BAD_CALLBACK_PARAM;
  // A null rectangle stands for the whole world, decided separately for source and destination.
  PF_Rect whole_s{0, 0, src->width, src->height};
  PF_Rect whole_d{0, 0, dst->width, dst->height};
  CopyRect(*src, *dst, src_r ? *src_r : whole_s, dst_r ? *dst_r : whole_d, PixelSize(ts->depth),
           /*threaded=*/true);
  return PF_Err_NONE;
}

PF_UtilCallbacks g_utils = {HostCopy, {HostSprintf, HostStrcpy}};

// ---------------------------------------------------------------------------
// Interact callbacks

PF_Err HostAddParam(PF_ProgPtr ref, PF_ParamIndex, PF_ParamDef* def) {
  Host::Impl* impl = ImplOf(ref);
  // The probe is asked before the arguments are checked, here and in most callbacks, so a test
  // also sees calls that are then refused. An error from the probe ends the call with nothing
  // added.
  if (PF_Err err = impl->Enter(CallInfo{Call::kAddParam})) return err;
  if (def == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  Host& host = *impl->host;
  ParamEntry e;
  e.def = *def;
  // The strings are copied because the definition only points at memory of the module, which need
  // not outlast this call.
  if (def->param_type == PF_Param_POPUP && def->u.pd.u.namesptr != nullptr)
    e.choices = def->u.pd.u.namesptr;
  if (def->param_type == PF_Param_CHECKBOX && def->u.bd.u.nameptr != nullptr)
    e.label = def->u.bd.u.nameptr;
  // Forces an end on the name before it is used as a C string below, where a group start pushes it
  // onto the stack.
  e.def.name[PF_MAX_EFFECT_PARAM_NAME_LEN] = '\0';
  // A group's start and end both belong to the enclosing group: the end pops before it reads the
  // stack, the start reads before it pushes. For start "A", slider, end at top level, the recorded
  // groups are "", "A" and "".
  if (def->param_type == PF_Param_GROUP_END) {
    if (!impl->groups.empty()) impl->groups.pop_back();
    e.group = impl->groups.empty() ? "" : impl->groups.back();
  } else {
    e.group = impl->groups.empty() ? "" : impl->groups.back();
    if (def->param_type == PF_Param_GROUP_START) impl->groups.push_back(e.def.name);
  }
  e.value = e.def;
  host.params().push_back(std::move(e));
  // The host's own copies of the strings back the definition from now on.
  ParamEntry& back = host.params().back();
  if (back.def.param_type == PF_Param_POPUP) back.def.u.pd.u.namesptr = back.choices.c_str();
  if (back.def.param_type == PF_Param_CHECKBOX) back.def.u.bd.u.nameptr = back.label.c_str();
  back.value = back.def;
  return PF_Err_NONE;
}

PF_Err HostCheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long,
                         A_u_long time_scale, PF_ParamDef* param) {
  Host::Impl* impl = ImplOf(ref);
  CallInfo call{Call::kCheckoutParam};
  // The index goes into the call record before it is range-checked, so the probe can pick out one
  // parameter to fail.
  call.index = index;
  if (PF_Err err = impl->Enter(call)) return err;
  Host& host = *impl->host;
  if (param == nullptr || index < 0 || index >= static_cast<PF_ParamIndex>(host.params().size()))
    return PF_Err_INVALID_INDEX;
  // The value at the time asked, and the float form of a colour there, which the
  // colour suite hands out for this parameter until the command ends.
  PF_PixelFloat float_color{};
  *param = host.ValueAt(index, time, time_scale, &float_color);
  // Keyed by parameter index; FloatColor looks it up by the definition's uu.id. A second checkout
  // of the same colour at another time replaces the first.
  if (param->param_type == PF_Param_COLOR) impl->checked_out_float[index] = float_color;
  // The table's layer entry holds no pixels, so the frame bound for this render is put in after
  // the value is fetched.
  if (index == 0 && impl->input != nullptr) param->u.ld = impl->input->def();
  return PF_Err_NONE;
}

PF_Err HostCheckinParam(PF_ProgPtr ref, PF_ParamDef*) {
  return ImplOf(ref)->Enter(CallInfo{Call::kCheckinParam});
}

// ---------------------------------------------------------------------------
// Suites

PF_Handle NewHandle(A_u_long size) {
  // A size names no host, so the handle goes to the command this thread is running. On a thread
  // without one it is made with no owner.
  Host::Impl* impl = t_command;
  if (Enter(impl, CallInfo{Call::kNewHandle}) != PF_Err_NONE) return nullptr;
  auto rec = std::make_unique<HandleRec>();
  // At least one byte is allocated, so a zero-size handle still has a real block. The nothrow form
  // turns a failed allocation into a null handle instead of an exception passing into the module.
  rec->block = ::operator new(std::max<size_t>(size, 1), std::nothrow);
  if (rec->block == nullptr) return nullptr;
  // Fresh blocks hold a pattern, not zeros, so reads of unwritten fields show.
  std::memset(rec->block, 0xCD, std::max<size_t>(size, 1));
  rec->size = size;
  rec->owner = impl;
  HandleRec* raw = rec.release();
  if (impl != nullptr) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->handles.emplace(raw, std::unique_ptr<HandleRec>(raw));
  }
  // The handle is the address of the block field. Dereferencing it gives the module its block, and
  // because that field is at offset 0, RecOf can cast the same address back to the record.
  return &raw->block;
}

HandleRec* RecOf(PF_Handle h) { return reinterpret_cast<HandleRec*>(h); }

void* LockHandle(PF_Handle h) {
  HandleRec* rec = RecOf(h);
  // A lock the probe refuses returns null and is not counted, so the module owes no unlock for it.
  if (rec == nullptr || Enter(rec->owner, CallInfo{Call::kLockHandle}) != PF_Err_NONE)
    return nullptr;
  if (rec->owner == nullptr) return rec->block;
  std::lock_guard<std::mutex> lock(rec->owner->mutex);
  ++rec->locks;
  return rec->block;
}

void UnlockHandle(PF_Handle h) {
  HandleRec* rec = RecOf(h);
  if (rec == nullptr) return;
  (void)Enter(rec->owner, CallInfo{Call::kUnlockHandle});
  if (rec->owner == nullptr) return;
  std::lock_guard<std::mutex> lock(rec->owner->mutex);
  // An unlock without a matching lock is ignored, so it cannot cancel a later lock.
  if (rec->locks > 0) --rec->locks;
}

void DisposeHandle(PF_Handle h) {
  HandleRec* rec = RecOf(h);
  if (rec == nullptr) return;
  (void)Enter(rec->owner, CallInfo{Call::kDisposeHandle});
  // Declared outside the lock's scope so that the record survives its removal from the table. The
  // block is then freed after the mutex is released.
  std::unique_ptr<HandleRec> doomed;
  if (Host::Impl* owner = rec->owner; owner != nullptr) {
    std::lock_guard<std::mutex> lock(owner->mutex);
    auto it = owner->handles.find(rec);
    if (it == owner->handles.end()) return;  // disposed already
    doomed = std::move(it->second);
    owner->handles.erase(it);
  } else {
    doomed.reset(rec);
  }
  ::operator delete(doomed->block);
}

A_u_long HandleSize(PF_Handle h) {
  HandleRec* rec = RecOf(h);
  // Null handles and calls the probe refuses both answer 0, the same as a handle made with size 0.
  if (rec == nullptr || Enter(rec->owner, CallInfo{Call::kHandleSize}) != PF_Err_NONE) return 0;
  return static_cast<A_u_long>(rec->size);
}

PF_HandleSuite2 g_handle_suite = {NewHandle, LockHandle, UnlockHandle, DisposeHandle, HandleSize};

PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  if (world == nullptr || format == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const WorldTag* tag = TagOf(*world);
  const Host::Impl* impl = HostOf(tag);
  // Asked before the tag is checked, so the probe also hears of calls on worlds the host did not
  // make.
  if (PF_Err err = Enter(impl, CallInfo{Call::kGetPixelFormat})) return err;
  if (tag == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *format = PixelFormatOf(tag->depth);
  // The probe may answer a different format from the true one, which lets a test show the module a
  // format it does not expect.
  if (impl != nullptr && impl->probe != nullptr) *format = impl->probe->Format(*format);
  return PF_Err_NONE;
}

PF_WorldSuite2 g_pf_world_suite = {GetPixelFormat};

PF_Err FloatColor(PF_ProgPtr ref, const PF_ParamDef* def, PF_PixelFloat* out) {
  Host::Impl* impl = ImplOf(ref);
  if (PF_Err err = impl->Enter(CallInfo{Call::kFloatColor})) return err;
  if (def == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  Host& host = *impl->host;
  // The definition's id is taken as the parameter's index in the host's table. The colour is then
  // looked for in three places: the form stored at checkout, the explicit float colour of the
  // parameter, and last the 8-bit value.
  const A_long index = def->uu.id;
  if (auto it = impl->checked_out_float.find(index); it != impl->checked_out_float.end()) {
    *out = it->second;
    return PF_Err_NONE;
  }
  // Index 0 is the input layer and has no colour, so it is left out along with indices beyond the
  // table.
  if (index > 0 && index < static_cast<A_long>(host.params().size()) &&
      host.params()[index].has_float_color) {
    *out = host.params()[index].float_color;
    return PF_Err_NONE;
  }
  // Each channel is divided by 255, so 255 becomes 1.0 and 51 becomes 0.2. The definition passed
  // in is read here, not the host's table.
  const PF_Pixel c = def->u.cd.value;
  *out = PF_PixelFloat{c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
  return PF_Err_NONE;
}

PF_ColorParamSuite1 g_color_suite = {FloatColor};

A_Err RegisterWithAEGP(AEGP_GlobalRefcon, const A_char* name, AEGP_PluginID* id) {
  Host::Impl* impl = t_command;
  if (PF_Err err = Enter(impl, CallInfo{Call::kRegister})) return err;
  // One counter for the whole process: ids start at 1 and differ between modules and hosts. Being
  // atomic, it needs no host mutex, which would not exist outside a command.
  static std::atomic<AEGP_PluginID> next{1};
  if (impl != nullptr && name != nullptr) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->registered.emplace_back(name);
  }
  if (id != nullptr) *id = next++;
  return PF_Err_NONE;
}

AEGP_UtilitySuite7 g_utility_suite = {RegisterWithAEGP};

A_Err AegpNew(AEGP_PluginID, AEGP_WorldType type, A_long w, A_long h, AEGP_WorldH* out) {
  if (out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *out = nullptr;
  // As with handles, the arguments name no host, so the running command becomes the owner, or
  // nobody does.
  Host::Impl* impl = t_command;
  if (PF_Err err = Enter(impl, CallInfo{Call::kNewWorld})) return err;
  Depth d;
  switch (type) {
    case AEGP_WorldType_8:
      d = Depth::k8;
      break;
    case AEGP_WorldType_16:
      d = Depth::k16;
      break;
    case AEGP_WorldType_32:
      d = Depth::k32;
      break;
    default:
      return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Empty and negative sizes are refused before any record is made; the output handle is null by
  // then.
  if (w <= 0 || h <= 0) return PF_Err_BAD_CALLBACK_PARAM;
  AegpWorldRec* raw = nullptr;
  // An allocation failure becomes an error code here, so that bad_alloc does not pass through the
  // module that called.
  try {
    auto rec = std::make_unique<AegpWorldRec>();
    rec->world = World(d, w, h);
    rec->owner = impl;
    rec->tag = WorldTag{WorldTag::kMagic, d, impl};
    // Points the record at this tag, which names the maker, so HostOf can find the host from any
    // copy of the record. It has to follow the assignment of the world above, which replaces the
    // whole definition.
    rec->world.def().reserved0 = &rec->tag;
    // Taken before rec is moved into the table, since the handle is made from it afterwards.
    // Moving the unique_ptr does not move the record.
    raw = rec.get();
    if (impl != nullptr) {
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->worlds.emplace(raw, std::move(rec));
    } else {
      // With no host to keep it, the record is let go and lives until AegpDispose deletes it.
      rec.release();
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  *out = reinterpret_cast<AEGP_WorldH>(raw);
  return PF_Err_NONE;
}

AegpWorldRec* RecOf(AEGP_WorldH world) {
  auto* rec = reinterpret_cast<AegpWorldRec*>(world);
  // Null and records without the mark give null, which the callers turn into an error.
  return rec != nullptr && rec->tag.magic == WorldTag::kMagic ? rec : nullptr;
}

A_Err AegpDispose(AEGP_WorldH world) {
  AegpWorldRec* rec = RecOf(world);
  if (rec == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The probe's error is kept and returned at the end, but the world is disposed of all the same.
  // A test that fails this call therefore does not cause a leak by doing so.
  const PF_Err err = Enter(rec->owner, CallInfo{Call::kDisposeWorld});
  std::unique_ptr<AegpWorldRec> doomed;
  if (Host::Impl* owner = rec->owner; owner != nullptr) {
    std::lock_guard<std::mutex> lock(owner->mutex);
    auto it = owner->worlds.find(rec);
    if (it == owner->worlds.end()) return PF_Err_BAD_CALLBACK_PARAM;
    doomed = std::move(it->second);
    owner->worlds.erase(it);
  } else {
    doomed.reset(rec);
  }
  return err;
}

A_Err AegpFillOut(AEGP_WorldH world, PF_EffectWorld* out) {
  AegpWorldRec* rec = RecOf(world);
  if (rec == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // What follows copies the record, not the pixels: the copy points at the work world's own memory
  // and may be used only until that world is disposed of. It carries reserved0 along, so the other
  // callbacks recognise it.
  if (PF_Err err = Enter(rec->owner, CallInfo{Call::kFillOutWorld})) return err;
  *out = rec->world.def();
  return PF_Err_NONE;
}

A_Err AegpFastBlur(A_FpLong radius, PF_ModeFlags mode, PF_Quality quality, PF_EffectWorld* world) {
  if (world == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const WorldTag* tag = TagOf(*world);
  // The call record is filled in before the probe is asked, so a test can see the radius, mode,
  // quality and size of each blur, even one it then fails.
  CallInfo call{Call::kFastBlur};
  call.radius = radius;
  call.mode = mode;
  call.quality = quality;
  call.width = world->width;
  call.height = world->height;
  if (PF_Err err = Enter(HostOf(tag), call)) return err;
  if (tag == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  return FastBlur(*world, tag->depth, radius, mode, quality);
}

AEGP_WorldSuite2 g_aegp_world_suite = {AegpNew, AegpDispose, AegpFillOut, AegpFastBlur};

// Whole-pixel positions (what scrolling asks for) are answered here directly;
// the samplers give exactly the pixel there, or zero outside the world.
template <class P>
bool WholePixel(const PF_EffectWorld& s, PF_Fixed x, PF_Fixed y, P* out) {
  // Positions are 16.16 fixed point, and or-ing the two tests both fractions at once. 0x00030000
  // is whole pixel 3; 0x00038000 is 3.5 and goes to the sub-pixel sampler.
  if (((x | y) & 0xFFFF) != 0) return false;
  // The shift keeps the sign, so -65536 becomes -1 and counts as outside the world instead of
  // wrapping to a large index.
  const A_long ix = x >> 16, iy = y >> 16;
  if (s.data == nullptr || ix < 0 || iy < 0 || ix >= s.width || iy >= s.height) {
    *out = P{};
  } else {
    *out = reinterpret_cast<const P*>(static_cast<const char*>(s.data) +
                                      static_cast<std::ptrdiff_t>(iy) * s.rowbytes)[ix];
  }
  return true;
}

// The sub-pixel sampler is a template argument, so each suite entry calls its own sampler directly
// and not through a pointer at run time.
template <class P, PF_Err (*kSubpixel)(const PF_EffectWorld&, PF_Fixed, PF_Fixed, P*)>
PF_Err Sample(PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* pb, P* out) {
  if (pb == nullptr || pb->src == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  if (WholePixel(*pb->src, x, y, out)) return PF_Err_NONE;
  return kSubpixel(*pb->src, x, y, out);
}

// The samplers are called once per pixel (Scroll fetches every pixel through
// them), so a host without a probe hands out samplers that do not look for one:
// even that one load and test per call showed in Scroll's time.  A probed host's
// samplers report each call first.
template <class P, Call kCall, PF_Err (*kSubpixel)(const PF_EffectWorld&, PF_Fixed, PF_Fixed, P*)>
PF_Err ProbedSample(PF_ProgPtr ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* pb, P* out) {
  // Uses the effect reference to find the host, so it works on whatever thread the module samples
  // from, where the thread's command may be unset.
  if (PF_Err err = Enter(ImplOf(ref), CallInfo{kCall})) return err;
  return Sample<P, kSubpixel>(ref, x, y, pb, out);
}

PF_Sampling8Suite1 g_samp8 = {Sample<PF_Pixel, SubpixelSample8>};
PF_Sampling16Suite1 g_samp16 = {Sample<PF_Pixel16, SubpixelSample16>};
PF_SamplingFloatSuite1 g_sampf = {Sample<PF_PixelFloat, SubpixelSampleFloat>};
PF_Sampling8Suite1 g_probed_samp8 = {ProbedSample<PF_Pixel, Call::kSample8, SubpixelSample8>};
PF_Sampling16Suite1 g_probed_samp16 = {ProbedSample<PF_Pixel16, Call::kSample16, SubpixelSample16>};
PF_SamplingFloatSuite1 g_probed_sampf = {
    ProbedSample<PF_PixelFloat, Call::kSampleFloat, SubpixelSampleFloat>};

// Both pointers of an entry must be tables of the same type, because the module casts whichever it
// gets to the type the name and version stand for. Suites without a separate probed form list one
// table twice.
struct SuiteEntry {
  const char* name;
  A_long version;
  const void* suite;
  const void* probed;  // what a probed host hands out instead
};
const SuiteEntry kSuites[] = {
    {kPFHandleSuite, 2, &g_handle_suite, &g_handle_suite},
    {kPFWorldSuite, 2, &g_pf_world_suite, &g_pf_world_suite},
    {kPFColorParamSuite, 1, &g_color_suite, &g_color_suite},
    {kAEGPUtilitySuite, 7, &g_utility_suite, &g_utility_suite},
    {kAEGPWorldSuite, 2, &g_aegp_world_suite, &g_aegp_world_suite},
    {kPFSampling8Suite, 1, &g_samp8, &g_probed_samp8},
    {kPFSampling16Suite, 1, &g_samp16, &g_probed_samp16},
    {kPFSamplingFloatSuite, 1, &g_sampf, &g_probed_sampf},
};

constexpr SPErr kSuiteNotFound = 0x534E4644;  // 'SNFD'

SPErr AcquireSuite(const char* name, A_long version, const void** suite) {
  if (suite == nullptr || name == nullptr) return kSuiteNotFound;
  *suite = nullptr;
  Host::Impl* impl = t_command;
  CallInfo call{Call::kAcquireSuite};
  call.suite = name;
  // A refusal by the probe looks to the module just like a suite the host does not have, which
  // lets tests walk its missing-suite paths.
  if (Enter(impl, call) != PF_Err_NONE) return kSuiteNotFound;
  for (const SuiteEntry& e : kSuites)
    if (std::strcmp(e.name, name) == 0 && e.version == version) {
      *suite = impl != nullptr && impl->probe != nullptr ? e.probed : e.suite;
      if (impl != nullptr) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        // Only a successful acquisition is counted. The map copies the name into its key, so the
        // module's string need not last.
        ++impl->suites[name];
      }
      return 0;
    }
  return kSuiteNotFound;
}

SPErr ReleaseSuite(const char* name, A_long) {
  Host::Impl* impl = t_command;
  if (impl == nullptr || name == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // The count goes down before the probe is asked, so a release that a test makes fail does not
    // show up as a leak. Counting is by name alone; the version is ignored.
    --impl->suites[name];
  }
  CallInfo call{Call::kReleaseSuite};
  call.suite = name;
  return impl->Enter(call) != PF_Err_NONE ? kSuiteNotFound : 0;
}

const SPBasicSuite g_basic = {AcquireSuite, ReleaseSuite};

// ---------------------------------------------------------------------------
// Smart render callbacks

PF_Err CheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long, const PF_RenderRequest* req,
                     A_long, A_long, A_u_long, PF_CheckoutResult* result) {
  Host::Impl* impl = ImplOf(ref);
  if (PF_Err err = impl->Enter(CallInfo{Call::kCheckoutLayer})) return err;
  // Only the input layer can be checked out, and only while a frame is bound.
  if (index != 0 || req == nullptr || result == nullptr || impl->input == nullptr)
    return PF_Err_BAD_CALLBACK_PARAM;
  // The input delivers what was asked of it, within its own bounds.
  const PF_LRect bounds{0, 0, impl->input->width(), impl->input->height()};
  PF_LRect r = req->rect;
  // Intersects the request with the input. For a 100 x 80 input, a request of left -10, top -10,
  // right 50, bottom 200 gives 0, 0, 50, 80.
  r.left = std::max(r.left, bounds.left);
  r.top = std::max(r.top, bounds.top);
  r.right = std::min(r.right, bounds.right);
  r.bottom = std::min(r.bottom, bounds.bottom);
  // A request that misses the input ends with its edges crossed, for instance left 120 and right
  // 100. It is answered with an all-zero rectangle, not an error.
  if (r.left >= r.right || r.top >= r.bottom) r = PF_LRect{0, 0, 0, 0};
  result->result_rect = r;
  // The whole input, whatever was asked, so the module can tell how much more it could request.
  result->max_result_rect = bounds;
  result->par = PF_RationalScale{1, 1};
  result->ref_width = bounds.right;
  result->ref_height = bounds.bottom;
  return PF_Err_NONE;
}

PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long, PF_EffectWorld** pixels) {
  Host::Impl* impl = ImplOf(ref);
  if (pixels == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *pixels = nullptr;
  if (PF_Err err = impl->Enter(CallInfo{Call::kCheckoutLayerPixels})) return err;
  if (impl->input == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *pixels = &impl->input->def();
  // Counted only when pixels are really handed out. The module gets the host's own world record
  // here, not a copy.
  ++impl->layers_out;
  return PF_Err_NONE;
}

PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long) {
  Host::Impl* impl = ImplOf(ref);
  // Lowered before the probe is asked, so a check-in that a test makes fail still counts as done.
  if (impl->layers_out > 0) --impl->layers_out;
  return impl->Enter(CallInfo{Call::kCheckinLayerPixels});
}

// Output checkouts are not counted: the smart-render callbacks have no matching check-in for them.
PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** out) {
  Host::Impl* impl = ImplOf(ref);
  if (out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *out = nullptr;
  if (PF_Err err = impl->Enter(CallInfo{Call::kCheckoutOutput})) return err;
  if (impl->output == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *out = &impl->output->def();
  return PF_Err_NONE;
}

PF_PreRenderCallbacks g_pre_cb = {CheckoutLayer};
PF_SmartRenderCallbacks g_smart_cb = {CheckoutLayerPixels, CheckinLayerPixels, CheckoutOutput};

}  // namespace

// ---------------------------------------------------------------------------
// Host

PF_PreRenderCallbacks* PreRenderCallbacks() { return &g_pre_cb; }
PF_SmartRenderCallbacks* SmartRenderCallbacks() { return &g_smart_cb; }

std::string LeakReport::ToString() const {
  std::ostringstream s;
  s << "handles " << handles << " (locked " << locked_handles << "), worlds " << worlds
    << ", suites " << suites << ", layers " << layers;
  return s.str();
}

Host::Host(const std::string& module_path, Probe* probe)
    : module_path_(module_path), impl_(std::make_unique<Impl>()) {
  // The records hold raw pointers back into this object, which is one reason a Host can be neither
  // copied nor moved.
  impl_->host = this;
  impl_->probe = probe;
  impl_->return_msg = out_.return_msg;
  // RTLD_NOW resolves every symbol here, so a module with a missing one fails to load instead of
  // stopping in the middle of a command. RTLD_LOCAL keeps its symbols out of the lookups of
  // modules loaded later.
  module_ = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    const char* e = dlerror();
    throw HostError("cannot load effect module " + module_path + ": " + (e ? e : "unknown error"));
  }
  entry_ = reinterpret_cast<PF_EntryPointFunc>(dlsym(module_, "EntryPointFunc"));
  if (entry_ == nullptr) {
    // The destructor does not run when a constructor throws, so the module has to be closed by
    // hand here.
    dlclose(module_);
    module_ = nullptr;
    throw HostError(module_path + " is not an effect module (no EntryPointFunc)");
  }
  in_.inter = PF_InteractCallbacks{HostCheckoutParam, HostCheckinParam, HostAddParam};
  in_.utils = &g_utils;
  // The module passes this reference back with its callbacks, and ImplOf casts it back to the
  // records.
  in_.effect_ref = reinterpret_cast<PF_ProgPtr>(impl_.get());
  in_.quality = PF_Quality_HI;
  in_.version = PF_SpecVersion{13, 28};
  in_.current_time = 0;
  in_.time_step = 1;
  in_.local_time_step = 1;
  in_.total_time = 1;
  // With a time step of 1, one frame lasts 1/24 second, so SetFrame(48) draws the frame at 2
  // seconds.
  in_.time_scale = 24;
  in_.downsample_x = in_.downsample_y = in_.pixel_aspect_ratio = PF_RationalScale{1, 1};
  in_.pica_basicP = &g_basic;
}

Host::~Host() {
  // Whatever the module left behind goes with the host's records, so tests that
  // report a leak do not also leak.
  for (auto& [rec, owned] : impl_->handles) ::operator delete(owned->block);
  if (module_ != nullptr) dlclose(module_);
}

// Every command goes through here. It names this host for the thread, builds a fresh parameter
// array for the current time, and calls the module's entry point. The array is local, so the
// module may use its pointers only until the command returns.
PF_Err Host::Command(PF_Cmd cmd, PF_LayerDef* output, void* extra) {
  CommandScope scope(impl_.get());
  if (impl_->probe != nullptr) impl_->probe->Command(cmd);
  // Float colours belong to one command. Left in place, they would answer for a colour at the time
  // of an earlier checkout.
  impl_->checked_out_float.clear();
  // The parameter array holds the values at the current time.
  std::vector<PF_ParamDef> values;
  values.reserve(params_.size() + 1);
  for (size_t i = 0; i < params_.size(); ++i)
    values.push_back(ValueAt(static_cast<int>(i), in_.current_time, in_.time_scale));
  // Before ParamsSetup the table is empty, but the module still gets a slot 0 for the layer.
  if (values.empty()) values.push_back(PF_ParamDef{});
  values[0].param_type = PF_Param_LAYER;
  if (impl_->input != nullptr) values[0].u.ld = impl_->input->def();
  // The pointers are collected only once the values are complete, because a vector that grows
  // moves its elements.
  std::vector<PF_ParamDef*> ptrs;
  for (PF_ParamDef& v : values) ptrs.push_back(&v);
  in_.num_params = static_cast<A_long>(ptrs.size());
  return entry_(cmd, &in_, &out_, ptrs.data(), output, extra);
}

void Host::RunInCommand(const std::function<void()>& f) {
  CommandScope scope(impl_.get());
  f();
}

PF_Err Host::About(std::string* text) {
  // The message is cleared first so that a module that writes none does not leave an earlier
  // command's text to be taken as its About text.
  std::memset(out_.return_msg, 0, sizeof out_.return_msg);
  PF_Err err = Command(PF_Cmd_ABOUT);
  about_ = out_.return_msg;
  if (text != nullptr) *text = about_;
  return err;
}

PF_Err Host::GlobalSetup() { return Command(PF_Cmd_GLOBAL_SETUP); }

PF_Err Host::ParamsSetup() {
  params_.clear();
  impl_->groups.clear();
  // Index 0: the input layer.
  ParamEntry layer;
  layer.def.param_type = PF_Param_LAYER;
  layer.value = layer.def;
  // The layer has to be in the table before the command runs, so that the first parameter the
  // module adds gets index 1.
  params_.push_back(layer);
  return Command(PF_Cmd_PARAMS_SETUP);
}

void Host::Setup() {
  // Throws, so the first failing step ends the set-up and the later commands are not sent.
  auto fail = [&](const char* what, PF_Err err) {
    throw HostError(std::string(what) + " failed with error " + std::to_string(err) + " in " +
                    module_path_);
  };
  if (PF_Err err = About(nullptr)) fail("ABOUT", err);
  if (PF_Err err = GlobalSetup()) fail("GLOBAL_SETUP", err);
  if (PF_Err err = ParamsSetup()) fail("PARAMS_SETUP", err);
}

std::string Host::match_name() const {
  // Without a line break the position is npos and the whole text is the name; "Scroll\r\nMore"
  // gives "Scroll".
  auto pos = about_.find_first_of("\r\n");
  return about_.substr(0, pos);
}

void Host::SetFloat(int index, double v) {
  // An index outside the table throws std::out_of_range, here and in the other setters.
  ParamEntry& e = params_.at(index);
  e.value.u.fs_d.value = v;
  e.keys.clear();
}
void Host::SetInt(int index, A_long v) {
  ParamEntry& e = params_.at(index);
  e.keys.clear();
  switch (e.def.param_type) {
    case PF_Param_SLIDER:
      e.value.u.sd.value = v;
      break;
    case PF_Param_POPUP:
      e.value.u.pd.value = v;
      break;
    case PF_Param_CHECKBOX:
      e.value.u.bd.value = v;
      break;
    case PF_Param_FLOAT_SLIDER:
      e.value.u.fs_d.value = v;
      break;
    default:
      throw HostError("parameter " + std::to_string(index) + " takes no number");
  }
}
void Host::SetColor(int index, PF_Pixel c) {
  ParamEntry& e = params_.at(index);
  e.value.u.cd.value = c;
  // Drops any explicit float colour, which would otherwise still be handed out in place of the new
  // 8-bit value.
  e.has_float_color = false;
  e.keys.clear();
}
void Host::SetFloatColor(int index, PF_PixelFloat c) {
  ParamEntry& e = params_.at(index);
  // Only the float form changes; the 8-bit value of the parameter stays as it was.
  e.float_color = c;
  e.has_float_color = true;
  e.keys.clear();
}
void Host::ResetToDefaults() {
  for (ParamEntry& e : params_) {
    e.value = e.def;
    e.has_float_color = false;
    e.keys.clear();
  }
}
void Host::SetApiVersion(A_short major, A_short minor) {
  in_.version = PF_SpecVersion{major, minor};
}

void Host::BindFrame(World* input, World* output) {
  impl_->input = input;
  impl_->output = output;
  // Unbinding with nullptr clears the two pointers only. The size and extent hint in in_data keep
  // the last frame's values.
  if (input != nullptr) {
    in_.width = input->width();
    in_.height = input->height();
  }
  if (output != nullptr) in_.extent_hint = output->def().extent_hint;
}

PF_Err Host::Render(World& input, World& output, RenderPath path) {
  // Texts of an earlier frame are cleared first, so message() afterwards holds only what this
  // render wrote.
  message_.clear();
  std::memset(out_.return_msg, 0, sizeof out_.return_msg);
  if (input.depth() != output.depth()) throw HostError("input and output depths differ");
  BindFrame(&input, &output);
  // Unbinds the worlds on every way out, the exception below included. The caller owns them, and
  // the host must not keep pointers to them after the call.
  struct Unbind {
    Host* h;
    ~Unbind() { h->BindFrame(nullptr, nullptr); }
  } unbind{this};

  PF_Err err = PF_Err_NONE;
  if (path == RenderPath::kPlain) {
    if (input.depth() == Depth::k32) throw HostError("the plain render path has no float worlds");
    err = Command(PF_Cmd_RENDER, &output.def());
  } else {
    PF_PreRenderInput pin{};
    // Asks for just the output's extent hint, the same area the plain path passes through in_data.
    pin.output_request.rect = output.def().extent_hint;
    pin.output_request.channel_mask = 0xF;
    pin.bitdepth = static_cast<A_short>(input.depth() == Depth::k8    ? 8
                                        : input.depth() == Depth::k16 ? 16
                                                                      : 32);
    PF_PreRenderOutput pout{};
    PF_PreRenderExtra pre{&pin, &pout, &g_pre_cb};
    err = Command(PF_Cmd_SMART_PRE_RENDER, nullptr, &pre);
    // The render is sent only when the pre-render succeeded. It gets the same request and depth,
    // plus whatever data the pre-render left for it.
    if (err == PF_Err_NONE) {
      PF_SmartRenderInput sin{};
      sin.output_request = pin.output_request;
      sin.bitdepth = pin.bitdepth;
      sin.pre_render_data = pout.pre_render_data;
      PF_SmartRenderExtra smart{&sin, &g_smart_cb};
      err = Command(PF_Cmd_SMART_RENDER, nullptr, &smart);
    }
    // The host is done with the frame's pre-render data.
    if (pout.delete_pre_render_data_func != nullptr && pout.pre_render_data != nullptr) {
      // Command has already ended its own scope, so a new one is opened. Suites the module
      // acquires or releases while freeing its data would otherwise go unrecorded.
      CommandScope scope(impl_.get());
      pout.delete_pre_render_data_func(pout.pre_render_data);
    }
  }
  message_ = out_.return_msg;
  return err;
}

LeakReport Host::Leaks() const {
  LeakReport r;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& [rec, owned] : impl_->handles) {
    ++r.handles;
    // Locked handles are a subset of the handles counted above, which is why LeakReport::any()
    // need not look at them.
    if (owned->locks > 0) ++r.locked_handles;
  }
  r.worlds = static_cast<int>(impl_->worlds.size());
  for (const auto& [name, n] : impl_->suites)
    if (n != 0) r.suites += n;
  r.layers = impl_->layers_out;
  return r;
}

}  // namespace rqhost
