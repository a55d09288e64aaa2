#pragma once

// Marks the SDK's public classes, functions and variables. The shared library is built with
// hidden visibility, so only what carries this macro is visible to a host program.
#if defined(VELORA_SDK_BUILDING)
#define VELORA_SDK_API __attribute__ ((visibility ("default")))
#else
#define VELORA_SDK_API
#endif
