// Suite access for effect code: the per-command suite handler, the acquire and
// release helpers that report a missing suite to the user, and rectangle union.
#pragma once

#include <array>
#include <cstring>

#include "host_api.h"

// Acquires each suite on first use and keeps it; its destruction releases every
// suite it acquired.  A suite the host does not give, or a null basic suite, throws
// the integer PF_Err_BAD_CALLBACK_PARAM; the skeleton turns that into the command's
// result, so no exception ever leaves EntryPointFunc.
class AEGP_SuiteHandler {
 public:
  explicit AEGP_SuiteHandler(const SPBasicSuite* basic) : basic_(basic) {
    if (basic_ == nullptr) throw PF_Err{PF_Err_BAD_CALLBACK_PARAM};
  }
  ~AEGP_SuiteHandler() {
    for (Slot& s : slots_)
      if (s.suite != nullptr) basic_->ReleaseSuite(s.name, s.version);
  }
  AEGP_SuiteHandler(const AEGP_SuiteHandler&) = delete;
  AEGP_SuiteHandler& operator=(const AEGP_SuiteHandler&) = delete;

  const PF_HandleSuite2* HandleSuite2() { return Get<PF_HandleSuite2>(kHandle, kPFHandleSuite, 2); }
  const PF_WorldSuite2* WorldSuite2() { return Get<PF_WorldSuite2>(kPFWorld, kPFWorldSuite, 2); }
  const PF_ColorParamSuite1* ColorParamSuite1() {
    return Get<PF_ColorParamSuite1>(kColorParam, kPFColorParamSuite, 1);
  }
  const AEGP_UtilitySuite7* UtilitySuite7() {
    return Get<AEGP_UtilitySuite7>(kUtility, kAEGPUtilitySuite, 7);
  }
  const AEGP_WorldSuite2* AEGPWorldSuite2() {
    return Get<AEGP_WorldSuite2>(kAEGPWorld, kAEGPWorldSuite, 2);
  }
  const PF_Sampling8Suite1* Sampling8Suite1() {
    return Get<PF_Sampling8Suite1>(kSampling8, kPFSampling8Suite, 1);
  }
  const PF_Sampling16Suite1* Sampling16Suite1() {
    return Get<PF_Sampling16Suite1>(kSampling16, kPFSampling16Suite, 1);
  }
  const PF_SamplingFloatSuite1* SamplingFloatSuite1() {
    return Get<PF_SamplingFloatSuite1>(kSamplingFloat, kPFSamplingFloatSuite, 1);
  }

 private:
  enum Which {
    kHandle,
    kPFWorld,
    kColorParam,
    kUtility,
    kAEGPWorld,
    kSampling8,
    kSampling16,
    kSamplingFloat,
    kCount
  };
  struct Slot {
    const void* suite = nullptr;
    const char* name = nullptr;
    A_long version = 0;
  };

  template <class Suite>
  const Suite* Get(Which which, const char* name, A_long version) {
    Slot& s = slots_[which];
    if (s.suite == nullptr) {
      const void* suite = nullptr;
      if (basic_->AcquireSuite(name, version, &suite) != 0 || suite == nullptr)
        throw PF_Err{PF_Err_BAD_CALLBACK_PARAM};
      s = Slot{suite, name, version};
    }
    return static_cast<const Suite*>(s.suite);
  }

  const SPBasicSuite* basic_;
  std::array<Slot, kCount> slots_{};
};

// Acquire one suite without the handler; on failure the message goes to the user
// through return_msg with PF_OutFlag_DISPLAY_ERROR_MESSAGE, and the result is 516.
inline PF_Err AEFX_AcquireSuite(PF_InData* in_data, PF_OutData* out_data, const char* name,
                                A_long version, const char* error_msg, void** suite) {
  const void* got = nullptr;
  if (in_data->pica_basicP != nullptr &&
      in_data->pica_basicP->AcquireSuite(name, version, &got) == 0 && got != nullptr) {
    *suite = const_cast<void*>(got);
    return PF_Err_NONE;
  }
  *suite = nullptr;
  if (error_msg != nullptr && out_data != nullptr) {
    // The message is data, never a format.
    in_data->utils->ansi.sprintf(out_data->return_msg, "%s", error_msg);
    out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

inline PF_Err AEFX_ReleaseSuite(PF_InData* in_data, PF_OutData* out_data, const char* name,
                                A_long version, const char* error_msg) {
  if (in_data->pica_basicP != nullptr && in_data->pica_basicP->ReleaseSuite(name, version) == 0)
    return PF_Err_NONE;
  if (error_msg != nullptr && out_data != nullptr) {
    in_data->utils->ansi.sprintf(out_data->return_msg, "%s", error_msg);
    out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

inline bool IsEmptyRect(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

// dst becomes the smallest rectangle holding both; an empty dst takes src, an
// empty src leaves dst alone.
inline void UnionLRect(const PF_LRect* src, PF_LRect* dst) {
  if (IsEmptyRect(*dst)) {
    *dst = *src;
  } else if (!IsEmptyRect(*src)) {
    if (src->left < dst->left) dst->left = src->left;
    if (src->top < dst->top) dst->top = src->top;
    if (src->right > dst->right) dst->right = src->right;
    if (src->bottom > dst->bottom) dst->bottom = src->bottom;
  }
}
