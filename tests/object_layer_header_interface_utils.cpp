// binder_interface_utils.h must build as the only include of a source file.
#include <android/binder_interface_utils.h>

#include <type_traits>

static_assert(std::has_virtual_destructor_v<ndk::SharedRefBase>,
              "owners delete interface objects through SharedRefBase");
static_assert(!std::is_copy_constructible_v<ndk::SharedRefBase>,
              "an interface object has one identity and one control block");
static_assert(std::is_abstract_v<ndk::ICInterface>, "ICInterface is only a base");
