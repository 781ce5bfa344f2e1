// The host effect API as this project speaks it: the records, callbacks, suites,
// selectors and codes that pass between a compositing host and an effect module.
//
// This header is the ABI contract between the plug-ins under RQ_Effects/ and our
// host under host/: both sides include it (effect code by way of host_api.h,
// which takes the host SDK's headers instead in a build for the compositing
// host), so every record has one layout.  Names
// follow the host's own conventions (PF_ for the effect API, AEGP_ for the general
// plug-in API, SP for the suite broker) because the effects are written against
// those names; the declarations themselves are ours and hold only what the effects
// and our host use.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------
// Scalars
using A_long = int32_t;
using A_u_long = uint32_t;
using A_short = int16_t;
using A_u_short = uint16_t;
using A_char = char;
using A_u_char = uint8_t;
using A_Boolean = uint8_t;
using A_Err = A_long;
using A_FpLong = double;
using A_FpShort = float;

using PF_Err = A_long;
using PF_Boolean = A_Boolean;
using PF_FpLong = double;
using PF_FpShort = float;
using PF_ParamIndex = A_long;
using PF_ParamType = A_long;
using PF_ParamFlags = A_long;
using PF_Fixed = A_long;  // 16.16 fixed point
using PF_ModeFlags = A_long;
using PF_Quality = A_long;
using PF_PixelFormat = A_u_long;
using PF_Cmd = A_long;
using PF_TimeValue = A_long;
using PF_TimeScale = A_u_long;
using SPErr = A_long;

using PF_ProgPtr = struct PF_ProgressInfoOpaque*;  // the host's reference to one effect instance
using PF_Handle = void**;                          // *handle is the block while it lives
using AEGP_PluginID = A_long;
using AEGP_WorldH = struct AEGP_WorldOpaque*;
using AEGP_GlobalRefcon = void*;
using AEGP_WorldType = A_long;

// ---------------------------------------------------------------------------
// Codes
enum : PF_Err {
  // The numbers are the contract, not just the names: an effect module and the host may be built
  // apart, so a changed value would be misread without a compile error. Zero is success. The
  // smoothing tests expect 516 when a source or destination is smaller than its frame, with the
  // output untouched.
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517,
};

// Arrives as the first argument of the entry point and decides what the untyped `extra` points to:
// PF_PreRenderExtra for 23, PF_SmartRenderExtra for 24. The gaps in the numbering are part of the
// interface and must stay.
enum : PF_Cmd {
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_DO_DIALOG = 9,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
};

// Bits for PF_OutData::out_flags, combined with OR: PIX_INDEPENDENT with DEEP_COLOR_AWARE gives
// 0x400 + 0x2000000 = 0x2000400.
enum : A_long {
  PF_OutFlag_NONE = 0,
  PF_OutFlag_USE_OUTPUT_EXTENT = 1L << 6,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1L << 8,
  PF_OutFlag_I_EXPAND_BUFFER = 1L << 9,
  PF_OutFlag_PIX_INDEPENDENT = 1L << 10,
  PF_OutFlag_DEEP_COLOR_AWARE = 1L << 25,
};

// Bits for PF_OutData::out_flags2, a separate word that reuses bit positions of the first set.
// Both are A_long, so the compiler accepts a mix-up: SUPPORTS_SMART_RENDER put in out_flags would
// read as PIX_INDEPENDENT, since both are 1 << 10.
enum : A_long {
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1L << 0,
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1L << 3,
  PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS = 1L << 6,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 1L << 10,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 1L << 12,
};

// Tells which member of PF_ParamDefUnion is live: LAYER goes with ld, SLIDER with sd, FLOAT_SLIDER
// with fs_d, POPUP with pd, CHECKBOX with bd and COLOR with cd. The other types have no record in
// that union.
enum : PF_ParamType {
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_CUSTOM = 8,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_ARBITRARY_DATA = 11,
  PF_Param_PATH = 12,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14,
};

enum : PF_ParamFlags {
  PF_ParamFlag_NONE = 0,
  PF_ParamFlag_CANNOT_TIME_VARY = 1L << 1,
  PF_ParamFlag_CANNOT_INTERP = 1L << 2,
  PF_ParamFlag_COLLAPSE_TWIRLY = 1L << 5,
  // Same bit as COLLAPSE_TWIRLY (32), so a reader of the flags cannot tell which of the two names
  // was used.
  PF_ParamFlag_START_COLLAPSED = PF_ParamFlag_COLLAPSE_TWIRLY,
};

// Bits for PF_LayerDef::world_flags. One deep bit cannot separate three depths; PF_GetPixelFormat
// reports a distinct code for each.
enum : A_long {
  PF_WorldFlag_DEEP = 1L << 0,
  PF_WorldFlag_WRITEABLE = 1L << 1,
};

enum : PF_ModeFlags {
  PF_MF_Alpha_PREMUL = 0,
  PF_MF_Alpha_STRAIGHT = 1,
};

enum : PF_Quality {
  PF_Quality_LO = 0,
  PF_Quality_HI = 1,
};

// Four-character codes, stored so that the bytes in memory spell the code.
enum : PF_PixelFormat {
  // The lowest byte comes first in memory on a little-endian machine: 0x62677261 is stored as 61
  // 72 67 62, which reads a, r, g, b. On a big-endian machine the same constants would spell the
  // codes backwards.
  PF_PixelFormat_ARGB32 = 0x62677261u,   // "argb"
  PF_PixelFormat_ARGB64 = 0x36316561u,   // "ae16"
  PF_PixelFormat_ARGB128 = 0x32336561u,  // "ae32"
  PF_PixelFormat_INVALID = 0x66646162u,  // "badf"
};

// Plain ordinals, not bit counts: pass 2 for a 16-bit world, never 16.
enum : AEGP_WorldType {
  AEGP_WorldType_NONE = 0,
  AEGP_WorldType_8 = 1,
  AEGP_WorldType_16 = 2,
  AEGP_WorldType_32 = 3,
};

enum : A_long {
  PF_SampleEdgeBehav_ZERO = 0,
  PF_SampleEdgeBehav_REPLICATE = 1,
};

enum : A_long {
  PF_Stage_DEVELOP = 0,
  PF_Stage_ALPHA = 1,
  PF_Stage_BETA = 2,
  PF_Stage_RELEASE = 3,
};

// Buffer sizes that the host gives for texts the effect writes.
enum : A_long {
  // These lengths leave out the terminating zero. The arrays add one for it, so a name field has
  // 32 bytes and return_msg has 256.
  PF_MAX_EFFECT_NAME_LEN = 31,
  PF_MAX_EFFECT_PARAM_NAME_LEN = 31,
  PF_MAX_EFFECT_MSG_LEN = 255,
};

// Packs five fields into one number: version in bits 19 to 21, subversion in 15 to 18, bug version
// in 11 to 14, stage in 9 and 10, build in 0 to 8. PF_VERSION(1, 2, 0, 3, 5) is 524288 + 65536 + 0
// + 1536 + 5 = 591365. Each part is masked, so one that is too large wraps silently: version 8
// becomes 0 and build 512 becomes 0. Within the ranges, a later version is also a larger number.
#define PF_VERSION(VERS, SUBVERS, BUGVERS, STAGE, BUILD)                      \
  ((((VERS)&0x7) << 19) | (((SUBVERS)&0xF) << 15) | (((BUGVERS)&0xF) << 11) | \
   (((STAGE)&0x3) << 9) | ((BUILD)&0x1FF))

// ---------------------------------------------------------------------------
// Pixels, always in memory order alpha, red, green, blue.
struct PF_Pixel {
  A_u_char alpha, red, green, blue;
};
using PF_Pixel8 = PF_Pixel;
// Full scale is 32768, not 65535, so a channel at half strength is 16384. Code that scales by the
// range of the type would come out about twice too bright.
struct PF_Pixel16 {
  A_u_short alpha, red, green, blue;
};
// Full scale is 1.0, but values may lie above it: the smoothing tests expect a red over 1.0 to
// survive here where the integer depths hold it at full scale.
struct PF_PixelFloat {
  PF_FpShort alpha, red, green, blue;
};
using PF_Pixel32 = PF_PixelFloat;

// Right and bottom are exclusive, so width is right - left: the extent (3,3)-(8,8) in the
// smoothing tests is a 5x5 frame whose last pixel is (7,7).
struct PF_LRect {
  A_long left, top, right, bottom;
};
using PF_Rect = PF_LRect;
using PF_UnionableRect = PF_LRect;

// Convert to floating point before dividing. num is signed and den unsigned, so integer division
// turns num unsigned first: -1 over 2 would give 2147483647. A zero den must be ruled out by the
// reader.
struct PF_RationalScale {
  A_long num;
  A_u_long den;
};

// A world: pixels addressed by rowbytes from the top-left pixel.
struct PF_LayerDef {
  void* reserved0;
  void* reserved1;
  A_long world_flags;
  void* data;
  // Distance between rows in bytes, not pixels, and possibly more than width times pixel size.
  // Pixel (3,2) of a 16-bit world with rowbytes 64 starts at 2 * 64 + 3 * 8 = 152 bytes from data.
  // Widen before multiplying, as the product of two A_long values can overflow on large worlds.
  A_long rowbytes;
  A_long width;
  A_long height;
  // Nothing ties this rectangle to width and height, and it need not start at zero. One test gives
  // a 6x6 destination an extent of 8x8 and expects an error, so check it against the world before
  // using it to address pixels.
  PF_UnionableRect extent_hint;
  void* platform_ref;
  A_long reserved_long1;
  void* reserved_long4;
  PF_RationalScale pix_aspect_ratio;
  void* reserved_long2;
  A_long origin_x;
  A_long origin_y;
  A_long reserved_long3;
  A_long dephault;
};
using PF_EffectWorld = PF_LayerDef;

// ---------------------------------------------------------------------------
// Parameters
struct PF_FloatSliderDef {
  // Held as double while the limits and default are float. A decimal such as 0.1 differs between
  // the two, so an exact comparison of value with a limit can fail.
  PF_FpLong value;
  PF_FpLong phase;
  A_char value_desc[32];
  // The record does not enforce these limits on value. The smoothing tests feed 1000 and -50 to
  // sliders that run from 0 to 100 and expect the result of 100 and 0, so an effect clamps what it
  // reads.
  PF_FpShort valid_min, valid_max;
  PF_FpShort slider_min, slider_max;
  PF_FpShort dephault;
  A_short precision;
  A_short display_flags;
  A_long fs_flags;
  PF_FpShort curve_tolerance;
  PF_Boolean useExponent;
  PF_FpShort exponent;
};

struct PF_SliderDef {
  A_long value;
  A_char value_str[32];
  A_char value_desc[32];
  A_long valid_min, valid_max;
  A_long slider_min, slider_max;
  A_long dephault;
};

struct PF_PopupDef {
  A_long value;
  // Has to agree with the number of pieces in namesptr: "A|B|C" holds 3 choices with 2 separators.
  A_short num_choices;
  A_short dephault;
  union {
    A_long id;
    // Only the pointer is stored here, so the text has to outlive the uses of this record; a
    // string literal does.
    const A_char* namesptr;  // choices separated by '|'
  } u;
};

struct PF_CheckBoxDef {
  A_long value;
  PF_Boolean dephault;
  // This byte and the short after it fill offsets 5 to 7, which puts the union at offset 8, where
  // a 64-bit pointer must be aligned.
  A_char reserved;
  A_short reserved1;
  union {
    A_long id;
    const A_char* nameptr;  // label shown beside the box
  } u;
};

struct PF_ColorDef {
  // Eight bits per channel only. Effects that work in float get the colour through
  // PF_ColorParamSuite1 instead.
  PF_Pixel value;
  PF_Pixel dephault;
};

// All members share the same storage and nothing in the union records which was written; check
// param_type in the enclosing PF_ParamDef before reading one. The largest member sets the size, so
// growing it moves every later element of a PF_ParamDef array.
union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FloatSliderDef fs_d;
  PF_PopupDef pd;
  PF_CheckBoxDef bd;
  PF_ColorDef cd;
};

struct PF_ParamDef {
  // Both names share one A_long, so storing change_flags overwrites id. Read the one that fits the
  // stage of the conversation with the host.
  union {
    A_long id;  // disk id, saved in projects
    A_long change_flags;
  } uu;
  A_long ui_flags;
  A_short ui_width;
  A_short ui_height;
  PF_ParamType param_type;
  A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
  PF_ParamFlags flags;
  A_long unused;
  PF_ParamDefUnion u;
};
using PF_ParamList = PF_ParamDef**;

// ---------------------------------------------------------------------------
// Callbacks the host hands in PF_InData
struct PF_InteractCallbacks {
  // Times are counted in units of 1/time_scale second: what_time 48 at scale 24 is 2 seconds. The
  // caller supplies the record to fill, and hands the same record to checkin_param when finished
  // with it.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                           A_long time_step, A_u_long time_scale, PF_ParamDef* param);
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDef* def);
};

// sprintf and strcpy write only into the host's own text buffers (return_msg of
// PF_OutData, or a parameter's name field); the host bounds them by those sizes.
struct PF_ANSICallbacks {
  // No buffer size is passed, so the destination must be the start of one of those text fields,
  // not a pointer into its middle or a local array.
  A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
  A_char* (*strcpy)(A_char* dest, const A_char* src);
};

struct PF_UtilCallbacks {
  PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                 PF_Rect* dst_r);
  PF_ANSICallbacks ansi;
};

struct PF_SpecVersion {
  A_short major;
  A_short minor;
};

// The suite comes back as an untyped pointer, and the name and version alone say which struct to
// cast it to; a wrong pairing would call through the wrong slots. Release with the same name and
// version that were acquired.
struct SPBasicSuite {
  SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
  SPErr (*ReleaseSuite)(const char* name, A_long version);
};

struct PF_InData {
  // Embedded by value, whereas utils is a pointer: resizing PF_InteractCallbacks shifts every
  // field below it, while adding to PF_UtilCallbacks does not.
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  PF_Quality quality;
  PF_SpecVersion version;
  A_long serial_num;
  A_long appl_id;
  A_long num_params;
  A_long reserved;
  A_long what_cpu;
  A_long what_fpu;
  // This and the other time fields count units of 1/time_scale second, so a time_step of 1 at
  // scale 24 is one frame at 24 frames per second.
  A_long current_time;
  A_long time_step;
  A_long total_time;
  A_long local_time_step;
  A_u_long time_scale;
  A_long field;
  PF_Fixed shutter_angle;
  A_long width;
  A_long height;
  PF_Rect extent_hint;
  A_long output_origin_x;
  A_long output_origin_y;
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  A_long in_flags;
  PF_Handle global_data;
  PF_Handle sequence_data;
  PF_Handle frame_data;
  const SPBasicSuite* pica_basicP;
};

struct PF_OutData {
  // Built with PF_VERSION.
  A_u_long my_version;
  A_char name[PF_MAX_EFFECT_NAME_LEN + 1];
  PF_Handle global_data;
  A_long num_params;
  PF_Handle sequence_data;
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width;
  A_long height;
  A_long origin_x;
  A_long origin_y;
  A_long out_flags;
  A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
  A_long out_flags2;
};

// ---------------------------------------------------------------------------
// Smart render records
struct PF_RenderRequest {
  PF_LRect rect;
  A_long field;
  A_long channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
  // Fills the three bytes after the one-byte flag, so reserved starts at offset 28 and the record
  // is 44 bytes with no hidden padding.
  A_char unused[3];
  A_long reserved[4];
};

struct PF_CheckoutResult {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_RationalScale par;
  A_long solid;
  // Three bytes at offsets 44 to 46; the compiler adds one of padding so that ref_width lands on
  // 48.
  PF_Boolean reservedB[3];
  A_long ref_width;
  A_long ref_height;
  A_long reserved[6];
};

using PF_DeletePreRenderDataFunc = void (*)(void* pre_render_data);

struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  const void* gpu_data;
  A_long what_gpu;
  A_u_long device_index;
};

struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_Boolean reserved;
  A_short flags;
  // Carries the effect's own state from the pre-render call to the render call, where it reappears
  // as PF_SmartRenderInput::pre_render_data. The delete function receives nothing but this
  // pointer, so the block must hold all that its release needs, and the function must match the
  // way it was allocated.
  void* pre_render_data;
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
  // The effect picks checkout_idL here and later passes the same number to checkout_layer_pixels
  // to get the pixels. Layers checked out in one pre-render need different ids.
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                           const PF_RenderRequest* req, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_CheckoutResult* checkout_result);
};

struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  void* pre_render_data;
  const void* gpu_data;
  A_long what_gpu;
  A_u_long device_index;
};

struct PF_SmartRenderCallbacks {
  // Lends a world owned by the host, so the effect must not free it or keep the pointer after
  // checkin_layer_pixels for the same id.
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL,
                                  PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
};

// ---------------------------------------------------------------------------
// Suites, acquired by name and version through SPBasicSuite
#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
// Callers reach these functions by position, so the order of the members is as binding as their
// signatures; swapping two of the same type, such as unlock and dispose, would still compile.
struct PF_HandleSuite2 {
  PF_Handle (*host_new_handle)(A_u_long size);
  void* (*host_lock_handle)(PF_Handle h);
  void (*host_unlock_handle)(PF_Handle h);
  void (*host_dispose_handle)(PF_Handle h);
  A_u_long (*host_get_handle_size)(PF_Handle h);
};

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
struct PF_WorldSuite2 {
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);
};

#define kPFColorParamSuite "PF ColorParamSuite"
#define kPFColorParamSuiteVersion1 1
struct PF_ColorParamSuite1 {
  PF_Err (*PF_GetFloatingPointColorFromColorDef)(PF_ProgPtr effect_ref,
                                                 const PF_ParamDef* color_def,
                                                 PF_PixelFloat* fp_color);
};

#define kAEGPUtilitySuite "AEGP Utility Suite"
#define kAEGPUtilitySuiteVersion7 7
struct AEGP_UtilitySuite7 {
  A_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon global_refcon, const A_char* plugin_name,
                                 AEGP_PluginID* plugin_id);
};

#define kAEGPWorldSuite "AEGP World Suite"
#define kAEGPWorldSuiteVersion2 2
// A scratch world takes several calls: register through AEGP_UtilitySuite7 for a plugin id, make
// the world with AEGP_New, have AEGP_FillOutPFEffectWorld describe it as a PF_EffectWorld, work on
// that, then dispose of the handle. The filled-in record only refers to the handle's pixels, so it
// is dead once the handle is disposed of.
struct AEGP_WorldSuite2 {
  A_Err (*AEGP_New)(AEGP_PluginID plugin_id, AEGP_WorldType type, A_long width, A_long height,
                    AEGP_WorldH* world);
  A_Err (*AEGP_Dispose)(AEGP_WorldH world);
  A_Err (*AEGP_FillOutPFEffectWorld)(AEGP_WorldH world, PF_EffectWorld* effect_world);
  // Blurs in place, as there is a single world argument; copy the pixels first if the unblurred
  // ones are still needed. mode and quality are both A_long, so swapping them compiles.
  A_Err (*AEGP_FastBlur)(A_FpLong radius, PF_ModeFlags mode, PF_Quality quality,
                         PF_EffectWorld* world);
};

// Sampling parameter block; only src and the edge behaviour matter to our effects.
struct PF_SampPB {
  PF_Fixed x_radius;
  PF_Fixed y_radius;
  PF_Fixed area;
  PF_EffectWorld* src;
  // Takes one of the PF_SampleEdgeBehav codes, which decide what a sample beyond the border of src
  // yields.
  A_long samp_behave;
  A_long allow_asynch;
  A_long motion_blur;
  A_long comp_mode;
  PF_Pixel* mask0;
  A_u_char* fcm_table;
  A_u_char* fcm_denominator;
  A_long reserved[4];
};

#define kPFSampling8Suite "PF Sampling8 Suite"
#define kPFSampling16Suite "PF Sampling16 Suite"
#define kPFSamplingFloatSuite "PF SamplingFloat Suite"
#define kPFSamplingSuiteVersion1 1
// Coordinates are 16.16 fixed point: x = 2.25 is passed as 2.25 * 65536 = 147456. The signed
// 32-bit value ends just below 32768, so larger positions cannot be expressed.
struct PF_Sampling8Suite1 {
  PF_Err (*subpixel_sample)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                            PF_Pixel* dst_pixel);
};
struct PF_Sampling16Suite1 {
  PF_Err (*subpixel_sample16)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                              const PF_SampPB* params, PF_Pixel16* dst_pixel);
};
// Only the pixel type is float here; the coordinates stay 16.16, with the same steps of 1/65536
// and the same upper bound as in the integer suites.
struct PF_SamplingFloatSuite1 {
  PF_Err (*subpixel_sample_float)(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y,
                                  const PF_SampPB* params, PF_PixelFloat* dst_pixel);
};

// ---------------------------------------------------------------------------
// The one symbol every effect module exports.
using PF_EntryPointFunc = PF_Err (*)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                     PF_ParamDef* params[], PF_LayerDef* output, void* extra);

}  // extern "C"

// Four channels of 1, 2 and 4 bytes with no padding. This checks sizes only; the order alpha, red,
// green, blue has to be kept by hand, since swapping two channels leaves the sizes as they are.
static_assert(sizeof(PF_Pixel) == 4 && sizeof(PF_Pixel16) == 8 && sizeof(PF_PixelFloat) == 16,
              "pixel layouts are part of the ABI");
