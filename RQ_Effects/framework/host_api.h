// The host API as the framework and every effect reach it: the one header they
// include for it.
//
// By default the declarations are ours (ae_api.h), shared with our host under
// host/, which the tests and rqfx run the modules in.  A build for the compositing
// host itself is given the path of the host SDK's headers (CMake
// -DRQ_HOST_SDK_DIR=..., which defines RQ_HOST_SDK) and compiles against the
// SDK's own declarations instead; the effect sources use only the API's own names
// (PF_, AEGP_, SP), so they build either way unchanged.
//
// Utility code.  The SDK's utility sources and ours share names
// (AEGP_SuiteHandler, AEFX_AcquireSuite, AEFX_ReleaseSuite, UnionLRect); ours
// (suites.h) is chosen, in both builds, and the SDK's utility headers are not
// included: the framework relies on its handler throwing the integer
// PF_Err_BAD_CALLBACK_PARAM for a missing suite and on the union rules in
// suites.h, and one implementation means one behaviour in our host and in theirs.
#pragma once

#if defined(RQ_HOST_SDK)
#include "AEConfig.h"
#include "AE_Effect.h"
#include "AE_EffectCB.h"
#include "AE_EffectCBSuites.h"
#include "AE_EffectSuites.h"
#include "AE_GeneralPlug.h"
#include "AE_Macros.h"
#include "SPBasic.h"
#else
#include "ae_api.h"
#endif

#include "suites.h"
