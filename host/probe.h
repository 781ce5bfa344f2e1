// The host's probe: what a test attaches to a Host to see, and to fail, every
// call a module makes into it.  rqfx attaches none; the host then runs without
// any of this.
//
// Every callback and suite function reports itself to the probe before it
// answers (Enter).  A non-zero result makes that call fail the way the call can:
//   - calls that return an error code return the probe's code and do nothing
//     else (add_param, checkout_param, checkout_layer, checkout_layer_pixels,
//     checkout_output, copy, PF_GetPixelFormat, the float colour, RegisterWithAEGP,
//     AEGP_New, AEGP_FillOutPFEffectWorld, AEGP_FastBlur, the samplers);
//   - calls that give back something give nothing: host_new_handle and
//     host_lock_handle a null pointer, host_get_handle_size 0, AcquireSuite no
//     suite, sprintf and strcpy write nothing;
//   - calls that give something back to the host (checkin_param,
//     checkin_layer_pixels, ReleaseSuite, AEGP_Dispose) still take it back and
//     then report the error; host_unlock_handle and host_dispose_handle, which
//     report nothing, ignore it.
#pragma once

#include "../RQ_Effects/framework/ae_api.h"

namespace rqhost {

enum class Call {
  kAddParam,
  kCheckoutParam,
  kCheckinParam,
  kCopy,
  kSprintf,
  kStrcpy,
  kCheckoutLayer,
  kCheckoutLayerPixels,
  kCheckinLayerPixels,
  kCheckoutOutput,
  kAcquireSuite,
  kReleaseSuite,
  kNewHandle,
  kLockHandle,
  kUnlockHandle,
  kDisposeHandle,
  kHandleSize,
  kGetPixelFormat,
  kFloatColor,
  kRegister,
  kNewWorld,
  kDisposeWorld,
  kFillOutWorld,
  kFastBlur,
  kSample8,
  kSample16,
  kSampleFloat,
};

// One call as the host received it.  Fields that do not apply to the call are 0.
struct CallInfo {
  Call call;
  const char* suite = nullptr;  // AcquireSuite, ReleaseSuite: the suite's name
  A_long index = 0;             // checkout_param: the parameter's index
  double radius = 0;            // AEGP_FastBlur: its arguments and the world's size
  PF_ModeFlags mode = 0;
  PF_Quality quality = 0;
  A_long width = 0, height = 0;
};

class Probe {
 public:
  virtual ~Probe() = default;
  // A command begins (before the module sees it).
  virtual void Command(PF_Cmd) {}
  // A call is about to be answered; non-zero makes it fail (see above).  May be
  // called from any thread the module calls from.
  virtual PF_Err Enter(const CallInfo&) { return PF_Err_NONE; }
  // The pixel format PF_GetPixelFormat reports for a world of this format.
  virtual PF_PixelFormat Format(PF_PixelFormat actual) { return actual; }
};

}  // namespace rqhost
