/* The one export macro of the public headers. */
#ifndef KESTRUNE_EXPORT_H
#define KESTRUNE_EXPORT_H

#if defined(KESTRUNE_STATIC)
#define KESTRUNE_API
#elif defined(_WIN32)
#if defined(KESTRUNE_BUILDING)
#define KESTRUNE_API __declspec(dllexport)
#else
#define KESTRUNE_API __declspec(dllimport)
#endif
#else
#define KESTRUNE_API __attribute__((visibility("default")))
#endif

#endif
