#pragma once

// Include first wherever RapidJSON is used, so that every translation unit sees the same
// configuration. SSE2 is part of every x86-64 processor and speeds up white space skipping
// and string scanning.
#if defined(__SSE2__) || defined(_M_X64)
#ifndef RAPIDJSON_SSE2
#define RAPIDJSON_SSE2
#endif
#endif

#include <rapidjson/document.h>
