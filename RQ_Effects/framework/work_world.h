// Work worlds: temporary host worlds of the render's depth, owned for one call of
// one render routine and disposed of by the destructor on every path.
#pragma once

#include <cstddef>
#include <cstring>

#include "host_api.h"
#include "pixels.h"

namespace rq {

// A part of a world as a world record of its own: the record copied whole, so
// that whatever the host keeps in it stays (our host knows a world's depth from
// its record), with data at the part's first pixel, the part's size and an extent
// hint covering it.  The part lies inside the world.
inline PF_EffectWorld SubWorld(const PF_EffectWorld& world, size_t pixel_size, A_long left,
                               A_long top, A_long width, A_long height) {
  PF_EffectWorld part = world;
  part.data = static_cast<char*>(world.data) + static_cast<std::ptrdiff_t>(top) * world.rowbytes +
              static_cast<std::ptrdiff_t>(left) * static_cast<std::ptrdiff_t>(pixel_size);
  part.width = width;
  part.height = height;
  part.extent_hint = PF_LRect{0, 0, width, height};
  return part;
}
template <class Pixel>
PF_EffectWorld SubWorld(const PF_EffectWorld& world, A_long left, A_long top, A_long width,
                        A_long height) {
  return SubWorld(world, sizeof(Pixel), left, top, width, height);
}

class WorkWorld {
 public:
  // Registers under the effect's match name (anew in every routine call), creates a
  // w x h world of the given type and describes it as a PF_EffectWorld.  ok() tells
  // whether all of that worked; a routine that gets no world must end with error()
  // instead of writing through it.
  WorkWorld(AEGP_SuiteHandler& suites, const char* match_name, AEGP_WorldType type, A_long w,
            A_long h)
      : suite_(suites.AEGPWorldSuite2()),
        pixel_size_(type == AEGP_WorldType_8    ? 4
                    : type == AEGP_WorldType_16 ? 8
                                                : 16) {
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
  // Blurs the part [left, right) x [top, bottom) of the world as a world of its
  // own (its border is the part's edge).
  void FastBlur(double radius, PF_ModeFlags mode, PF_Quality quality, const PF_LRect& part) {
    if (!ok()) return;
    PF_EffectWorld view = SubWorld(world_, pixel_size_, part.left, part.top, part.right - part.left,
                                   part.bottom - part.top);
    suite_->AEGP_FastBlur(radius, mode, quality, &view);
  }

 private:
  const AEGP_WorldSuite2* suite_;
  size_t pixel_size_;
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
