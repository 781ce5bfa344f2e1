// An effect module that sets up like any other and fails every render with
// PF_Err_BAD_CALLBACK_PARAM and a return message: the rqfx tests use it to see how
// a plug-in error is reported.  Not a product; built only with the tests.
#include "ae_api.h"

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(
    PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef**, PF_LayerDef*, void*) {
  switch (cmd) {
    case PF_Cmd_ABOUT:
      in_data->utils->ansi.sprintf(out_data->return_msg, "%s\r\n%s", "RQ_Failing_01_",
                                   "Fails every render.");
      return PF_Err_NONE;
    case PF_Cmd_GLOBAL_SETUP:
      out_data->my_version = 0x00180001;
      return PF_Err_NONE;
    case PF_Cmd_PARAMS_SETUP:
      out_data->num_params = 1;
      return PF_Err_NONE;
    case PF_Cmd_RENDER:
    case PF_Cmd_SMART_PRE_RENDER:
      in_data->utils->ansi.sprintf(out_data->return_msg, "%s", "Couldn't load suite.");
      return PF_Err_BAD_CALLBACK_PARAM;
    default:
      return PF_Err_NONE;
  }
}
