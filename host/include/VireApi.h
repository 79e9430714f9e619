// Export marker for the functions and classes of the host runtime library.
#pragma once

#if defined(_WIN32)
#  if defined(VIRE_BUILDING_RUNTIME)
#    define VIRE_API __declspec(dllexport)
#  else
#    define VIRE_API __declspec(dllimport)
#  endif
#else
#  define VIRE_API __attribute__((visibility("default")))
#endif
