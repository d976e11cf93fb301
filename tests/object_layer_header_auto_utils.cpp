// binder_auto_utils.h must build as the only include of a source file. The
// checks below are the ownership shapes the handles promise.
#include <android/binder_auto_utils.h>

#include <type_traits>

static_assert(std::is_copy_constructible_v<ndk::SpAIBinder> &&
                      std::is_copy_assignable_v<ndk::SpAIBinder>,
              "SpAIBinder is copyable");
static_assert(!std::is_copy_constructible_v<ndk::ScopedAStatus> &&
                      !std::is_copy_assignable_v<ndk::ScopedAStatus> &&
                      std::is_nothrow_move_constructible_v<ndk::ScopedAStatus> &&
                      std::is_nothrow_move_assignable_v<ndk::ScopedAStatus>,
              "ScopedAStatus is move only");
static_assert(!std::is_copy_constructible_v<ndk::ScopedAParcel> &&
                      std::is_nothrow_move_constructible_v<ndk::ScopedAParcel>,
              "ScopedAParcel is move only");
static_assert(!std::is_copy_constructible_v<ndk::ScopedAIBinderWeak> &&
                      std::is_nothrow_move_constructible_v<ndk::ScopedAIBinderWeak>,
              "ScopedAIBinderWeak is move only");
// Adopting a raw pointer must be spelled out.
static_assert(!std::is_convertible_v<AIBinder*, ndk::SpAIBinder>,
              "SpAIBinder does not adopt implicitly");
static_assert(!std::is_convertible_v<AStatus*, ndk::ScopedAStatus>,
              "ScopedAStatus does not adopt implicitly");
