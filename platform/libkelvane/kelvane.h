/* Maximum capture resolution of each capture mode of a video source.
 *
 * Stand-in for the platform's capture resolution library. The real library asks the video
 * driver; this one reads the key file "/etc/kelvane/capture-modes.conf" when it exists (one group
 * per capture mode, "[mode1]", "[mode2]", ..., with the integer keys "width" and "height") and
 * otherwise knows the camera's two modes: 1 = 1920x1080 and 2 = 1280x720. Only source 0 exists.
 */
#ifndef KELVANE_H
#define KELVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the capture modes. Returns 0, or -1 when the mode file exists but cannot be read. Every
 * successful call is paired with libs_kelvane_free(). */
int libs_kelvane_init(void);

/* Releases what libs_kelvane_init() loaded. */
void libs_kelvane_free(void);

/* Writes the largest visible resolution of `capture_mode` of `source` to `width` and `height`.
 * Returns 0, or -1 when the library is not initialised or the mode or source does not exist. */
int get_max_resolution_non_hidden_r(int* width, int* height, int capture_mode, int source);

/* Replaces the path of the mode file (null restores the default); for tests of callers. */
void libs_kelvane_set_mode_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif
