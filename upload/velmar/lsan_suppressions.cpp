// GLib keeps its first quark block, allocated in its library constructor, when GStreamer's many
// quarks make it grow: a deliberate one-time leak that the leak checker must not count. GLib has no
// frame pointers, so allocation stacks are unwound the slow way to see the constructor frame.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
