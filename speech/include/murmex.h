/* libmurmex: speech recognition on ggml, behind a flat C interface. */
#ifndef MURMEX_H
#define MURMEX_H

#if defined(MURMEX_BUILDING)
#define MURMEX_API __attribute__((visibility("default")))
#else
#define MURMEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, a static text. */
MURMEX_API const char * murmex_version(void);

#ifdef __cplusplus
}
#endif

#endif
