// Export marker for the functions and classes of the host runtime library (nothing to mark
// when it is linked as a static library, VIRE_STATIC).
#pragma once

#if defined(VIRE_STATIC)
#  define VIRE_API
#elif defined(_WIN32)
#  if defined(VIRE_BUILDING_RUNTIME)
#    define VIRE_API __declspec(dllexport)
#  else
#    define VIRE_API __declspec(dllimport)
#  endif
#else
#  define VIRE_API __attribute__((visibility("default")))
#endif
