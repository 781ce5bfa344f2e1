// Work worlds: temporary host worlds of the render's depth, owned for one call of
// one render routine and disposed of by the destructor on every path.
#pragma once

#include <cstring>

#include "ae_api.h"
#include "pixels.h"
#include "suites.h"

namespace rq {

class WorkWorld {
 public:
  // Registers under the effect's match name (anew in every routine call), creates a
  // w x h world of the given type and describes it as a PF_EffectWorld.  ok() tells
  // whether all of that worked; a routine that gets no world must end with error()
  // instead of writing through it.
  WorkWorld(AEGP_SuiteHandler& suites, const char* match_name, AEGP_WorldType type, A_long w,
            A_long h)
      : suite_(suites.AEGPWorldSuite2()) {
    std::memset(&world_, 0, sizeof world_);
    AEGP_PluginID id = 0;
    suites.UtilitySuite7()->AEGP_RegisterWithAEGP(nullptr, match_name, &id);
    if (w <= 0 || h <= 0) return;
    if (suite_->AEGP_New(id, type, w, h, &handle_) != 0) handle_ = nullptr;
    if (handle_ == nullptr) return;
    if (suite_->AEGP_FillOutPFEffectWorld(handle_, &world_) != 0 || world_.data == nullptr)
      std::memset(&world_, 0, sizeof world_);
  }
  ~WorkWorld() {
    if (handle_ != nullptr) suite_->AEGP_Dispose(handle_);
  }
  WorkWorld(const WorkWorld&) = delete;
  WorkWorld& operator=(const WorkWorld&) = delete;

  bool ok() const { return world_.data != nullptr; }
  PF_Err error() const { return ok() ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY; }
  PF_EffectWorld& world() { return world_; }
  PF_EffectWorld* get() { return &world_; }

  // Clears all rowbytes x height bytes.
  void Clear() {
    if (ok())
      std::memset(world_.data, 0,
                  static_cast<size_t>(world_.rowbytes) * static_cast<size_t>(world_.height));
  }
  void FastBlur(double radius, PF_ModeFlags mode, PF_Quality quality) {
    if (ok()) suite_->AEGP_FastBlur(radius, mode, quality, &world_);
  }

 private:
  const AEGP_WorldSuite2* suite_;
  AEGP_WorldH handle_ = nullptr;
  PF_EffectWorld world_;
};

// A work world of the depth D.
template <class D>
class TypedWorkWorld : public WorkWorld {
 public:
  TypedWorkWorld(AEGP_SuiteHandler& suites, const char* match_name, A_long w, A_long h)
      : WorkWorld(suites, match_name, D::kWorldType, w, h) {}
  WorldView<typename D::Pixel> view() { return WorldView<typename D::Pixel>(world()); }
};

}  // namespace rq
