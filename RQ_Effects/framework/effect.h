// The effect skeleton: one implementation of the six host commands that every
// effect module shares.  An effect supplies only its constants, its parameter
// table and one render template over its depth traits (the shape is spelled out
// below, "What an effect supplies"); the skeleton makes the render routines
// Iterate8/16/32 from the template, and RQ_EFFECT_ENTRY_POINT(Effect) the
// module's one exported symbol.
//
// Rules every effect obeys
//  1. Reads: the source world, the ParamInfo record, and the host's answers to the
//     calls it makes.  Writes: the destination world and its own work worlds and
//     scratch buffers, nothing else.  The source is never written.
//  2. Area: w x h of the destination's extent hint, counted from the first pixel of
//     each world (the extent hint's left/top are not added); rows by rowbytes, each
//     world with its own stride (WorldView).
//  3. Worlds hold straight (unassociated) colour; colours match on red, green and
//     blue only (SameRGB / ColorMatcher; float through the four-decimal ColorKey).
//  4. Suites come from one AEGP_SuiteHandler per command or routine, built on
//     in_data->pica_basicP; work worlds come from WorkWorld (RAII), never raw.
//  5. Errors are returned as PF_Err, never thrown by effect code.  A missing suite
//     throws 516 out of the handler and the skeleton returns it; std::bad_alloc
//     becomes PF_Err_OUT_OF_MEMORY.  A work world that cannot be made ends the
//     routine with its error().  No exception crosses EntryPointFunc.
//  6. Everything acquired is released before the routine returns (RAII owners).
//  7. No mutable state outlives a command, except the tables the effect's own
//     design keeps for the life of the module, and those are built thread-safely.
//  8. The parameter table below is the only description of the parameters: the
//     host learns it through PARAMS_SETUP, and ParamInfo is filled by the table's
//     store functions in both render paths, so the two cannot drift apart.
//  9. One render template, Render<T>, serves the three depths; what differs per
//     depth lives in the traits T (Traits8/16/32).  Threads come from the
//     parallel-rows helper (parallel.h), vector code follows simd.h: every path
//     gives the same bits, and every path beyond the portable one is chosen at
//     build time for the target (an arm64 build has only the portable one).
// 10. The host API comes through host_api.h alone and by the API's own names (PF_,
//     AEGP_, SP), so the same sources build against our declarations or the host
//     SDK's; nothing from host/ is used.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "host_api.h"
#include "pixels.h"
#include "work_world.h"

namespace rq {

inline constexpr A_u_long kEffectVersion = PF_VERSION(3, 0, 0, PF_Stage_DEVELOP, 1);
inline constexpr A_long kEffectOutFlags = PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_PIX_INDEPENDENT |
                                          PF_OutFlag_I_EXPAND_BUFFER | PF_OutFlag_USE_OUTPUT_EXTENT;
inline constexpr A_long kEffectOutFlags2 =
    PF_OutFlag2_FLOAT_COLOR_AWARE | PF_OutFlag2_SUPPORTS_SMART_RENDER |
    PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS | PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
    PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS;
static_assert(kEffectVersion == 0x00180001u);
static_assert(kEffectOutFlags == 0x02000640);
static_assert(kEffectOutFlags2 == 0x1449);

inline constexpr const char* kNotice = "Copyright (c) RQ_Effects developers.";

// ---------------------------------------------------------------------------
// A parameter value on its way into ParamInfo.  In the smart path a colour
// parameter also has a float form, asked of the host; the plain path has none
// (it never renders float), and float_color() then leaves its target alone.
class ParamValue {
 public:
  ParamValue(const PF_ParamDef& def, PF_ProgPtr effect_ref, const PF_ColorParamSuite1* colors)
      : def_(def), effect_ref_(effect_ref), colors_(colors) {}

  double float_value() const { return def_.u.fs_d.value; }
  A_long slider() const { return def_.u.sd.value; }
  A_long popup() const { return def_.u.pd.value; }
  bool checkbox() const { return def_.u.bd.value != 0; }
  A_long checkbox_value() const { return def_.u.bd.value; }
  PF_Pixel color() const { return def_.u.cd.value; }
  bool has_float_color() const { return colors_ != nullptr; }
  void float_color(PF_PixelFloat* out) const {
    if (colors_ != nullptr) colors_->PF_GetFloatingPointColorFromColorDef(effect_ref_, &def_, out);
  }
  // The common colour rule: the 8-bit value, its CONV16 and (smart path) the
  // host's float form.
  void color(PF_Pixel* c8, PF_Pixel16* c16, PF_PixelFloat* cf) const {
    *c8 = color();
    *c16 = CONV16(*c8);
    float_color(cf);
  }
  const PF_ParamDef& def() const { return def_; }

  // The value into a field by the field's type: a checkbox's state into a bool;
  // otherwise the float slider's number, or the slider's, popup's (choices count
  // from 1) or checkbox's integer.
  template <class T>
  void To(T& out) const {
    if constexpr (std::is_same_v<T, bool>)
      out = checkbox();
    else if (def_.param_type == PF_Param_FLOAT_SLIDER)
      out = static_cast<T>(float_value());
    else
      out = static_cast<T>(def_.param_type == PF_Param_SLIDER  ? slider()
                           : def_.param_type == PF_Param_POPUP ? popup()
                                                               : checkbox_value());
  }

 private:
  const PF_ParamDef& def_;
  PF_ProgPtr effect_ref_;
  const PF_ColorParamSuite1* colors_;
};

// ---------------------------------------------------------------------------
// One row of an effect's parameter table.  `name` is the Shift-JIS byte string as
// stored; when `name_arg` is not negative, `name` is a "%d" pattern formatted with
// it at definition time.  `store` (null for parameters the render does not read)
// moves the value into ParamInfo; `slot` is handed to it so one function can serve
// a run of repeated parameters.
template <class Info>
struct ParamSpec {
  PF_ParamType type = PF_Param_GROUP_END;
  const char* name = "";
  int name_arg = -1;
  double dflt = 0;
  double valid_min = 0, valid_max = 0, slider_min = 0, slider_max = 0;
  A_short precision = 0;
  A_short display_flags = 0;
  A_short num_choices = 0;
  const char* choices = nullptr;  // popup: "a|b|c"
  const char* label = nullptr;    // checkbox
  PF_Pixel color{};               // colour default (alpha, red, green, blue)
  PF_ParamFlags flags = 0;
  void (*store)(Info&, const ParamValue&, int slot) = nullptr;
  int slot = 0;
};

template <class Info>
using StoreFn = void (*)(Info&, const ParamValue&, int);

// The store functions of the table rows: Store<&ParamInfo::field> puts the value
// into the field (ParamValue::To), or, for an array field, into its element
// `slot`; StoreColor<&c8, &c16, &cf> puts a colour into its 8-bit, CONV16 and
// float fields (ParamValue::color), array fields by `slot` alike.
template <class M>
struct FieldOf;
template <class C, class T>
struct FieldOf<T C::*> {
  using Info = C;
  using Type = T;
};
template <auto Field>
auto& FieldAt(typename FieldOf<decltype(Field)>::Info& info, int slot) {
  if constexpr (std::is_array_v<typename FieldOf<decltype(Field)>::Type>)
    return (info.*Field)[slot];
  else
    return info.*Field;
}
template <auto Field>
void Store(typename FieldOf<decltype(Field)>::Info& info, const ParamValue& v, int slot) {
  v.To(FieldAt<Field>(info, slot));
}
template <auto C8, auto C16, auto CF>
void StoreColor(typename FieldOf<decltype(C8)>::Info& info, const ParamValue& v, int slot) {
  v.color(&FieldAt<C8>(info, slot), &FieldAt<C16>(info, slot), &FieldAt<CF>(info, slot));
}

template <class Info>
constexpr ParamSpec<Info> FloatSlider(const char* name, double vmin, double vmax, double smin,
                                      double smax, double dflt, A_short precision,
                                      StoreFn<Info> store = nullptr, int slot = 0,
                                      A_short display_flags = 0) {
  ParamSpec<Info> p;
  p.type = PF_Param_FLOAT_SLIDER;
  p.name = name;
  p.valid_min = vmin, p.valid_max = vmax, p.slider_min = smin, p.slider_max = smax;
  p.dflt = dflt;
  p.precision = precision;
  p.display_flags = display_flags;
  p.store = store;
  p.slot = slot;
  return p;
}
template <class Info>
constexpr ParamSpec<Info> Slider(const char* name, A_long vmin, A_long vmax, A_long smin,
                                 A_long smax, A_long dflt, StoreFn<Info> store = nullptr,
                                 int slot = 0) {
  ParamSpec<Info> p;
  p.type = PF_Param_SLIDER;
  p.name = name;
  p.valid_min = vmin, p.valid_max = vmax, p.slider_min = smin, p.slider_max = smax;
  p.dflt = dflt;
  p.store = store;
  p.slot = slot;
  return p;
}
template <class Info>
constexpr ParamSpec<Info> Popup(const char* name, A_short num_choices, A_short dflt,
                                const char* choices, StoreFn<Info> store = nullptr, int slot = 0) {
  ParamSpec<Info> p;
  p.type = PF_Param_POPUP;
  p.name = name;
  p.num_choices = num_choices;
  p.dflt = dflt;
  p.choices = choices;
  p.store = store;
  p.slot = slot;
  return p;
}
template <class Info>
constexpr ParamSpec<Info> Checkbox(const char* name, const char* label, bool dflt,
                                   StoreFn<Info> store = nullptr, int slot = 0) {
  ParamSpec<Info> p;
  p.type = PF_Param_CHECKBOX;
  p.name = name;
  p.label = label;
  p.dflt = dflt ? 1 : 0;
  p.store = store;
  p.slot = slot;
  return p;
}
template <class Info>
constexpr ParamSpec<Info> Color(const char* name, PF_Pixel dflt, StoreFn<Info> store = nullptr,
                                int slot = 0) {
  ParamSpec<Info> p;
  p.type = PF_Param_COLOR;
  p.name = name;
  p.color = dflt;
  p.store = store;
  p.slot = slot;
  return p;
}
template <class Info>
constexpr ParamSpec<Info> GroupStart(const char* name) {
  ParamSpec<Info> p;
  p.type = PF_Param_GROUP_START;
  p.name = name;
  p.flags = PF_ParamFlag_START_COLLAPSED;
  return p;
}
template <class Info>
constexpr ParamSpec<Info> GroupEnd() {
  ParamSpec<Info> p;
  p.type = PF_Param_GROUP_END;
  p.name = nullptr;
  return p;
}
// Gives a row a "%d" name formatted with `arg`.
template <class Info>
constexpr ParamSpec<Info> Numbered(ParamSpec<Info> p, int arg) {
  p.name_arg = arg;
  return p;
}

// ---------------------------------------------------------------------------
// What an effect supplies (RQ_Blur is the smallest).  Its header, shared by
// main.cpp and render.cpp, holds in the effect's namespace
//
//   struct ParamInfo { ... };                          // plain data
//   RQ_DECLARE_EFFECT(ParamInfo, "RQ_Name_01_");
//
// which declares kMatchName, the depth traits Traits8/16/32, the render template
// Render<T> over them, and Identity (what the skeleton needs besides the table).
// Identity's match name, version and flags are what PF_Cmd_ABOUT and
// PF_Cmd_GLOBAL_SETUP answer, and the build writes the effect's resource
// description for the host from the same constants (pipl_gen.cpp).
// render.cpp defines the three traits types (each deriving from Depth8, Depth16
// or Depth32 in pixels.h) and the render template
//
//   template <class T>
//   PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst,
//                 const ParamInfo& info) { ... }
//   RQ_INSTANTIATE_RENDER(ParamInfo)
//
// and main.cpp the parameter table, completing the description:
//
//   struct Name : name::Identity {
//     static constexpr auto kParams = std::array{...};  // ParamSpec<ParamInfo> rows
//   };
//   RQ_EFFECT_ENTRY_POINT(name::Name)
//
// The skeleton's Iterate8, Iterate16 and Iterate32 (one signature: in_data,
// progress base, progress final, source, destination, ParamInfo*) are Render's
// instantiations for Traits8, Traits16 and Traits32; they find Render in the
// namespace of ParamInfo.  The progress arguments are not passed on: no render
// depends on them.

// The three depth traits types of an effect, and its record with them.
template <class T8, class T16, class T32>
struct Depths {
  using Traits8 = T8;
  using Traits16 = T16;
  using Traits32 = T32;
};
template <class Info, class D>
struct RecordAndDepths {
  using ParamInfo = Info;
  using Depths = D;
};

#define RQ_DECLARE_EFFECT(Info, MatchName)                                                   \
  inline constexpr const char* kMatchName = MatchName;                                       \
  struct Traits8;                                                                            \
  struct Traits16;                                                                           \
  struct Traits32;                                                                           \
  template <class T>                                                                         \
  PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const Info& info);   \
  struct Identity : ::rq::RecordAndDepths<Info, ::rq::Depths<Traits8, Traits16, Traits32>> { \
    static constexpr const char* kMatchName = MatchName;                                     \
    static constexpr A_u_long kVersion = ::rq::kEffectVersion;                               \
    static constexpr A_long kOutFlags = ::rq::kEffectOutFlags;                               \
    static constexpr A_long kOutFlags2 = ::rq::kEffectOutFlags2;                             \
  }

#define RQ_INSTANTIATE_RENDER(Info)                                                      \
  template PF_Err Render<Traits8>(PF_InData*, PF_LayerDef*, PF_LayerDef*, const Info&);  \
  template PF_Err Render<Traits16>(PF_InData*, PF_LayerDef*, PF_LayerDef*, const Info&); \
  template PF_Err Render<Traits32>(PF_InData*, PF_LayerDef*, PF_LayerDef*, const Info&);

template <class E>
concept EffectDefinition = requires {
  typename E::ParamInfo;
  typename E::Depths::Traits8;
  typename E::Depths::Traits16;
  typename E::Depths::Traits32;
  { E::kMatchName } -> std::convertible_to<const char*>;
  { E::kVersion } -> std::convertible_to<A_u_long>;
  { E::kOutFlags } -> std::convertible_to<A_long>;
  { E::kOutFlags2 } -> std::convertible_to<A_long>;
  E::kParams.size();
};

namespace skeleton {

// Runs a clean-up when the scope ends, by any path.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The pre-render handle's block: the record, and the host's disposer so that the
// deletion callback the host calls with only the handle can give it back.
template <class Info>
struct PreRenderBlock {
  Info info;
  void (*dispose)(PF_Handle);
};

template <class Info>
void DeletePreRenderData(void* data) {
  auto h = static_cast<PF_Handle>(data);
  if (h == nullptr || *h == nullptr) return;
  auto* block = static_cast<PreRenderBlock<Info>*>(*h);
  if (block->dispose != nullptr) block->dispose(h);
}

// The depth routines: Render's instantiation for the depth's traits, with the
// routine's full signature.
template <class E, class T>
PF_Err Iterate(PF_InData* in_data, int64_t /*base*/, int64_t /*final*/, PF_LayerDef* src,
               PF_LayerDef* dst, typename E::ParamInfo* info) {
  return Render<T>(in_data, src, dst, std::as_const(*info));
}
template <class E>
struct Routines {
  static constexpr auto Iterate8 = &Iterate<E, typename E::Depths::Traits8>;
  static constexpr auto Iterate16 = &Iterate<E, typename E::Depths::Traits16>;
  static constexpr auto Iterate32 = &Iterate<E, typename E::Depths::Traits32>;
};

template <class Info>
void DefineParam(const ParamSpec<Info>& spec, A_long index, PF_ParamDef* def, PF_InData* in) {
  std::memset(def, 0, sizeof *def);
  def->param_type = spec.type;
  def->uu.id = index;
  def->flags = spec.flags;
  if (spec.name != nullptr) {
    if (spec.name_arg >= 0) {
      char buf[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
      std::snprintf(buf, sizeof buf, spec.name, spec.name_arg);
      in->utils->ansi.strcpy(def->name, buf);
    } else {
      in->utils->ansi.strcpy(def->name, spec.name);
    }
  }
  switch (spec.type) {
    case PF_Param_FLOAT_SLIDER: {
      PF_FloatSliderDef& f = def->u.fs_d;
      f.value = spec.dflt;
      f.dephault = static_cast<PF_FpShort>(spec.dflt);
      f.valid_min = static_cast<PF_FpShort>(spec.valid_min);
      f.valid_max = static_cast<PF_FpShort>(spec.valid_max);
      f.slider_min = static_cast<PF_FpShort>(spec.slider_min);
      f.slider_max = static_cast<PF_FpShort>(spec.slider_max);
      f.precision = spec.precision;
      f.display_flags = spec.display_flags;
      f.curve_tolerance = 0.05f;
      break;
    }
    case PF_Param_SLIDER: {
      PF_SliderDef& s = def->u.sd;
      s.value = s.dephault = static_cast<A_long>(spec.dflt);
      s.valid_min = static_cast<A_long>(spec.valid_min);
      s.valid_max = static_cast<A_long>(spec.valid_max);
      s.slider_min = static_cast<A_long>(spec.slider_min);
      s.slider_max = static_cast<A_long>(spec.slider_max);
      break;
    }
    case PF_Param_POPUP:
      def->u.pd.value = static_cast<A_long>(spec.dflt);
      def->u.pd.dephault = static_cast<A_short>(spec.dflt);
      def->u.pd.num_choices = spec.num_choices;
      def->u.pd.u.namesptr = spec.choices;
      break;
    case PF_Param_CHECKBOX:
      def->u.bd.value = static_cast<A_long>(spec.dflt);
      def->u.bd.dephault = static_cast<PF_Boolean>(spec.dflt != 0);
      def->u.bd.u.nameptr = spec.label;
      break;
    case PF_Param_COLOR:
      def->u.cd.value = def->u.cd.dephault = spec.color;
      break;
    default:
      break;
  }
}

template <class E>
PF_Err ParamsSetup(PF_InData* in, PF_OutData* out) {
  PF_ParamDef def;
  A_long index = 1;
  for (const auto& spec : E::kParams) {
    DefineParam(spec, index, &def, in);
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
    ++index;
  }
  out->num_params = static_cast<A_long>(E::kParams.size()) + 1;
  return PF_Err_NONE;
}

template <class E>
PF_Err PlainRender(PF_InData* in, PF_ParamDef* params[], PF_LayerDef* output) {
  using Info = typename E::ParamInfo;
  AEGP_SuiteHandler suites(in->pica_basicP);
  const bool deep = (output->world_flags & PF_WorldFlag_DEEP) != 0;
  auto info = std::make_unique<Info>();  // cleared
  A_long index = 1;
  for (const auto& spec : E::kParams) {
    if (spec.store != nullptr)
      spec.store(*info, ParamValue(*params[index], in->effect_ref, nullptr), spec.slot);
    ++index;
  }
  const int64_t lines = output->extent_hint.bottom - output->extent_hint.top;
  PF_LayerDef* src = &params[0]->u.ld;
  return deep ? Routines<E>::Iterate16(in, 0, lines, src, output, info.get())
              : Routines<E>::Iterate8(in, 0, lines, src, output, info.get());
}

template <class E>
PF_Err SmartPreRender(PF_InData* in, PF_PreRenderExtra* extra) {
  using Info = typename E::ParamInfo;
  using Block = PreRenderBlock<Info>;
  PF_RenderRequest req = extra->input->output_request;
  AEGP_SuiteHandler suites(in->pica_basicP);
  const PF_HandleSuite2* hs = suites.HandleSuite2();
  PF_Handle h = hs->host_new_handle(sizeof(Block));
  if (h == nullptr) return PF_Err_OUT_OF_MEMORY;
  auto* block = static_cast<Block*>(hs->host_lock_handle(h));
  if (block == nullptr) {
    // An unlockable handle would leave the frame unrendered with no error.
    hs->host_dispose_handle(h);
    return PF_Err_OUT_OF_MEMORY;
  }
  new (block) Block{Info{}, hs->host_dispose_handle};
  extra->output->pre_render_data = h;
  extra->output->delete_pre_render_data_func = &DeletePreRenderData<Info>;
  ScopeExit unlock([&] { hs->host_unlock_handle(h); });

  PF_Err err = PF_Err_NONE;
  const PF_ColorParamSuite1* colors = nullptr;
  A_long index = 1;
  for (const auto& spec : E::kParams) {
    if (spec.store != nullptr) {
      if (spec.type == PF_Param_COLOR && colors == nullptr) colors = suites.ColorParamSuite1();
      PF_ParamDef def;
      std::memset(&def, 0, sizeof def);
      err = in->inter.checkout_param(in->effect_ref, index, in->current_time, in->time_step,
                                     in->time_scale, &def);
      if (err != PF_Err_NONE) break;
      spec.store(block->info, ParamValue(def, in->effect_ref, colors), spec.slot);
    }
    ++index;
  }

  PF_CheckoutResult result;
  std::memset(&result, 0, sizeof result);
  if (err == PF_Err_NONE)
    err = extra->cb->checkout_layer(in->effect_ref, 0, 0, &req, in->current_time, in->time_step,
                                    in->time_scale, &result);
  UnionLRect(&result.result_rect, &extra->output->result_rect);
  UnionLRect(&result.max_result_rect, &extra->output->max_result_rect);
  return err;
}

template <class E>
PF_Err SmartRender(PF_InData* in, PF_OutData* out, PF_SmartRenderExtra* extra) {
  using Block = PreRenderBlock<typename E::ParamInfo>;
  AEGP_SuiteHandler suites(in->pica_basicP);
  const PF_HandleSuite2* hs = suites.HandleSuite2();
  auto h = static_cast<PF_Handle>(extra->input->pre_render_data);
  auto* block = h != nullptr ? static_cast<Block*>(hs->host_lock_handle(h)) : nullptr;
  // Without the record there is nothing to render from; say so rather than
  // return success with an untouched output.
  if (block == nullptr) return PF_Err_OUT_OF_MEMORY;
  ScopeExit unlock([&] { hs->host_unlock_handle(h); });

  // The input is checked in on every path from here on, thrown ones included; its
  // error counts only when nothing failed before.
  PF_Err err = PF_Err_NONE;
  PF_EffectWorld* input = nullptr;
  PF_EffectWorld* output = nullptr;
  {
    ScopeExit checkin([&] {
      PF_Err e = extra->cb->checkin_layer_pixels(in->effect_ref, 0);
      if (err == PF_Err_NONE) err = e;
    });
    err = extra->cb->checkout_layer_pixels(in->effect_ref, 0, &input);
    if (err == PF_Err_NONE) err = extra->cb->checkout_output(in->effect_ref, &output);
    if (err == PF_Err_NONE && (input == nullptr || output == nullptr))
      err = PF_Err_BAD_CALLBACK_PARAM;
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    void* world_suite = nullptr;
    if (err == PF_Err_NONE)
      err = AEFX_AcquireSuite(in, out, kPFWorldSuite, 2, "Couldn't load suite.", &world_suite);
    ScopeExit release([&] {
      if (world_suite == nullptr) return;
      PF_Err e = AEFX_ReleaseSuite(in, out, kPFWorldSuite, 2, "Couldn't release suite.");
      if (err == PF_Err_NONE) err = e;
    });
    if (err == PF_Err_NONE)
      err = static_cast<PF_WorldSuite2*>(world_suite)->PF_GetPixelFormat(input, &format);
    if (err == PF_Err_NONE) {
      const int64_t lines = output->height;
      switch (format) {
        case PF_PixelFormat_ARGB32:
          err = Routines<E>::Iterate8(in, 0, lines, input, output, &block->info);
          break;
        case PF_PixelFormat_ARGB64:
          err = Routines<E>::Iterate16(in, 0, lines, input, output, &block->info);
          break;
        case PF_PixelFormat_ARGB128:
          err = Routines<E>::Iterate32(in, 0, lines, input, output, &block->info);
          break;
        default:
          err = PF_Err_BAD_CALLBACK_PARAM;
          break;
      }
    }
  }
  return err;
}

template <class E>
PF_Err Dispatch(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                PF_LayerDef* output, void* extra) noexcept {
  static_assert(EffectDefinition<E>);
  try {
    switch (cmd) {
      case PF_Cmd_ABOUT:
        in->utils->ansi.sprintf(out->return_msg, "%s\r\n%s", E::kMatchName, kNotice);
        return PF_Err_NONE;
      case PF_Cmd_GLOBAL_SETUP:
        out->my_version = E::kVersion;
        out->out_flags = E::kOutFlags;
        out->out_flags2 = E::kOutFlags2;
        return PF_Err_NONE;
      case PF_Cmd_PARAMS_SETUP:
        return ParamsSetup<E>(in, out);
      case PF_Cmd_RENDER:
        return PlainRender<E>(in, params, output);
      case PF_Cmd_SMART_PRE_RENDER:
        return SmartPreRender<E>(in, static_cast<PF_PreRenderExtra*>(extra));
      case PF_Cmd_SMART_RENDER:
        return SmartRender<E>(in, out, static_cast<PF_SmartRenderExtra*>(extra));
      default:
        return PF_Err_NONE;
    }
  } catch (PF_Err err) {
    return err;
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

}  // namespace skeleton
}  // namespace rq

// The module's only exported symbol.
#define RQ_EFFECT_ENTRY_POINT(EffectType)                                                       \
  extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(                      \
      PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],              \
      PF_LayerDef* output, void* extra) {                                                       \
    return ::rq::skeleton::Dispatch<EffectType>(cmd, in_data, out_data, params, output, extra); \
  }
