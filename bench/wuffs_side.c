// gif_bench's wuffs side: every frame of a GIF decoded by wuffs's GIF decoder
// into one buffer of palette indices, the fastest way wuffs offers (its own
// benchmarks decode the same way). Built only when the configure step is
// given a wuffs release file with -DQXGIF_WUFFS_SOURCE=.../wuffs-v0.4.c, which
// this file includes as its implementation; no wuffs code is kept here.
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
#include QXGIF_WUFFS_FILE

#include "bench/wuffs_side.h"

// One decoder for every call: the benchmark runs on one thread, and wuffs
// initializes it again for each GIF, as a host that keeps one would.
static wuffs_gif__decoder decoder;

int64_t QxWuffsDecodeAll(const uint8_t* gif, size_t size, uint8_t* buffer, size_t bufferBytes,
                         uint8_t* work, size_t workBytes, const uint8_t** indices) {
    wuffs_base__status status =
        wuffs_gif__decoder__initialize(&decoder, sizeof decoder, WUFFS_VERSION,
                                       WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED);
    if (status.repr != NULL) return -1;
    // The bytes are only read; wuffs's reader type is not const.
    wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader((uint8_t*)gif, size, true);
    wuffs_base__image_config imageConfig;
    status = wuffs_gif__decoder__decode_image_config(&decoder, &imageConfig, &source);
    if (status.repr != NULL) return -1;
    const uint32_t width = wuffs_base__pixel_config__width(&imageConfig.pixcfg);
    const uint32_t height = wuffs_base__pixel_config__height(&imageConfig.pixcfg);
    if ((uint64_t)width * height + QX_WUFFS_PALETTE_BYTES > bufferBytes) return -1;
    if (wuffs_gif__decoder__workbuf_len(&decoder).max_incl > workBytes) return -1;
    wuffs_base__pixel_config__set(&imageConfig.pixcfg,
                                  WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY,
                                  WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
    wuffs_base__pixel_buffer pixels;
    status = wuffs_base__pixel_buffer__set_from_slice(
        &pixels, &imageConfig.pixcfg, wuffs_base__make_slice_u8(buffer, bufferBytes));
    if (status.repr != NULL) return -1;
    *indices = wuffs_base__pixel_buffer__plane(&pixels, 0).ptr;

    int64_t decoded = 0;
    for (;;) {
        wuffs_base__frame_config frameConfig;
        status = wuffs_gif__decoder__decode_frame_config(&decoder, &frameConfig, &source);
        if (status.repr == wuffs_base__note__end_of_data) break;
        if (status.repr != NULL) return -1;
        status = wuffs_gif__decoder__decode_frame(&decoder, &pixels, &source,
                                                  WUFFS_BASE__PIXEL_BLEND__SRC,
                                                  wuffs_base__make_slice_u8(work, workBytes), NULL);
        if (status.repr != NULL) return -1;
        wuffs_base__rect_ie_u32 bounds = wuffs_base__frame_config__bounds(&frameConfig);
        decoded += (int64_t)wuffs_base__rect_ie_u32__width(&bounds) *
                   wuffs_base__rect_ie_u32__height(&bounds);
    }
    return decoded;
}

// Every frame composited as a viewer shows it, the way wuffs's own example
// player does: the screen starts transparent, each frame is blended over it
// (or written over it where wuffs says so), and before the next frame the
// screen is cleared or put back in the frame's bounds as its disposal says.
int64_t QxWuffsComposeAll(const uint8_t* gif, size_t size, uint8_t* screen, size_t screenBytes,
                          uint8_t* previous, uint8_t* work, size_t workBytes) {
    wuffs_base__status status =
        wuffs_gif__decoder__initialize(&decoder, sizeof decoder, WUFFS_VERSION,
                                       WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED);
    if (status.repr != NULL) return -1;
    wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader((uint8_t*)gif, size, true);
    wuffs_base__image_config imageConfig;
    status = wuffs_gif__decoder__decode_image_config(&decoder, &imageConfig, &source);
    if (status.repr != NULL) return -1;
    const uint32_t width = wuffs_base__pixel_config__width(&imageConfig.pixcfg);
    const uint32_t height = wuffs_base__pixel_config__height(&imageConfig.pixcfg);
    const size_t stride = (size_t)width * 4;
    if (stride * height > screenBytes) return -1;
    if (wuffs_gif__decoder__workbuf_len(&decoder).max_incl > workBytes) return -1;
    wuffs_base__pixel_config__set(&imageConfig.pixcfg, WUFFS_BASE__PIXEL_FORMAT__BGRA_NONPREMUL,
                                  WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
    wuffs_base__pixel_buffer pixels;
    status = wuffs_base__pixel_buffer__set_from_slice(
        &pixels, &imageConfig.pixcfg, wuffs_base__make_slice_u8(screen, stride * height));
    if (status.repr != NULL) return -1;
    memset(screen, 0, stride * height);

    int64_t frames = 0;
    for (;;) {
        wuffs_base__frame_config frameConfig;
        status = wuffs_gif__decoder__decode_frame_config(&decoder, &frameConfig, &source);
        if (status.repr == wuffs_base__note__end_of_data) break;
        if (status.repr != NULL) return -1;
        wuffs_base__rect_ie_u32 bounds = wuffs_base__frame_config__bounds(&frameConfig);
        const wuffs_base__animation_disposal disposal =
            wuffs_base__frame_config__disposal(&frameConfig);
        if (disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_PREVIOUS) {
            memcpy(previous, screen, stride * height);
        }
        status = wuffs_gif__decoder__decode_frame(
            &decoder, &pixels, &source,
            wuffs_base__frame_config__overwrite_instead_of_blend(&frameConfig)
                ? WUFFS_BASE__PIXEL_BLEND__SRC
                : WUFFS_BASE__PIXEL_BLEND__SRC_OVER,
            wuffs_base__make_slice_u8(work, workBytes), NULL);
        if (status.repr != NULL) return -1;
        ++frames;  // the screen now shows this frame
        for (uint32_t y = bounds.min_incl_y; y < bounds.max_excl_y; ++y) {
            uint8_t* row = screen + y * stride + (size_t)bounds.min_incl_x * 4;
            const size_t bytes = (size_t)(bounds.max_excl_x - bounds.min_incl_x) * 4;
            if (disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_BACKGROUND) {
                memset(row, 0, bytes);
            } else if (disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_PREVIOUS) {
                memcpy(row, previous + (row - screen), bytes);
            }
        }
    }
    return frames;
}
